# Where an installed tree puts things. Every path is relative to the prefix,
# so that `cmake --install --prefix P` and the Debian package lay out the
# same tree under any P.

# Debian's layout under every prefix, not only under /usr: libraries in
# lib/<triplet>, which its loader and pkg-config search under /usr/local too.
if(CMAKE_LIBRARY_ARCHITECTURE AND EXISTS /etc/debian_version
   AND (NOT CMAKE_INSTALL_LIBDIR OR CMAKE_INSTALL_LIBDIR STREQUAL "lib"))
  set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH "Object code libraries" FORCE)
endif()
include(GNUInstallDirs)

# Every module of the server process in one folder: the server, the filter
# modules it loads beside itself or through the registry, the host objects.
set(KVO_MODULE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/kvo)

# The machine's registry, used when a user has no registry of their own and
# KVO_REGISTRY names none. Outside the prefix: it is the machine's state.
set(KVO_SYSTEM_REGISTRY /var/lib/kvo/registry CACHE STRING "The machine-wide registry file")

# Run paths relative to the binary, so that the tree can move: the tools
# find the platform library in the library folder, the modules one up.
file(RELATIVE_PATH KVO_BIN_TO_LIB /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${CMAKE_INSTALL_LIBDIR})
file(RELATIVE_PATH KVO_MODULE_TO_LIB /prefix/${KVO_MODULE_INSTALL_DIR} /prefix/${CMAKE_INSTALL_LIBDIR})
set(CMAKE_INSTALL_RPATH "$ORIGIN/${KVO_BIN_TO_LIB}")
string(REGEX REPLACE "/$" "" KVO_MODULE_TO_LIB "${KVO_MODULE_TO_LIB}")
set(KVO_MODULE_INSTALL_RPATH "$ORIGIN/${KVO_MODULE_TO_LIB}")
# pkg-config files find the prefix from where they lie.
file(RELATIVE_PATH KVO_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" KVO_PC_TO_PREFIX "${KVO_PC_TO_PREFIX}")
