# The Debian package, made by CPack from the build tree as it is (`cpack
# --config build/CPackConfig.cmake`): the installed tree under /usr, plus what
# only a system install has, the service and its settings, and the maintainer
# scripts that register the modules into the machine's registry.
set(KVO_PACKAGE_NAME kvomp3transcoder)
set(KVO_PACKAGE_PREFIX /usr)
set(KVO_PACKAGE_BINDIR ${KVO_PACKAGE_PREFIX}/${CMAKE_INSTALL_BINDIR})
set(KVO_PACKAGE_DIR ${CMAKE_BINARY_DIR}/packaging)
set(KVO_PACKAGING_SOURCE ${CMAKE_SOURCE_DIR}/packaging)

# For every install: the manual pages and the licence.
foreach(page kvohost kvoregsvr kvotone)
  file(COPY ${KVO_PACKAGING_SOURCE}/man/${page}.1 DESTINATION ${KVO_PACKAGE_DIR}/man)
  execute_process(COMMAND gzip -9nf ${KVO_PACKAGE_DIR}/man/${page}.1)
  install(FILES ${KVO_PACKAGE_DIR}/man/${page}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
install(FILES ${KVO_PACKAGING_SOURCE}/debian/copyright DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${KVO_PACKAGE_NAME})

# The modules that register classes (the wave fitter is found beside the server).
set(KVO_REGISTERED_MODULES "")
foreach(module KvoMp3Transcoder.so KvoHostObjects.so KvoFileSource.ax DlnaSrc.ax)
  string(APPEND KVO_REGISTERED_MODULES " ${KVO_PACKAGE_PREFIX}/${KVO_MODULE_INSTALL_DIR}/${module}")
endforeach()
string(STRIP "${KVO_REGISTERED_MODULES}" KVO_REGISTERED_MODULES)
get_filename_component(KVO_SYSTEM_REGISTRY_DIR ${KVO_SYSTEM_REGISTRY} DIRECTORY)
foreach(script postinst prerm postrm)
  configure_file(${KVO_PACKAGING_SOURCE}/debian/${script}.in ${KVO_PACKAGE_DIR}/${script} @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
file(WRITE ${KVO_PACKAGE_DIR}/conffiles "/etc/kvohost/kvohost.conf\n")
configure_file(${KVO_PACKAGING_SOURCE}/systemd/kvohost.service.in ${KVO_PACKAGE_DIR}/kvohost.service @ONLY)
file(WRITE ${KVO_PACKAGE_DIR}/triggers "activate-noawait ldconfig\n")
# A native package: this project is its own upstream.
configure_file(${KVO_PACKAGING_SOURCE}/debian/changelog.in ${KVO_PACKAGE_DIR}/changelog @ONLY)
execute_process(COMMAND gzip -9nf ${KVO_PACKAGE_DIR}/changelog)

# Only in the package: these name the package's own paths.
install(FILES ${KVO_PACKAGE_DIR}/kvohost.service DESTINATION /lib/systemd/system COMPONENT Debian EXCLUDE_FROM_ALL)
install(FILES ${KVO_PACKAGING_SOURCE}/kvohost.conf DESTINATION /etc/kvohost COMPONENT Debian EXCLUDE_FROM_ALL)
install(FILES ${KVO_PACKAGE_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${KVO_PACKAGE_NAME}
  COMPONENT Debian EXCLUDE_FROM_ALL)
install(FILES ${KVO_PACKAGING_SOURCE}/debian/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
  RENAME ${KVO_PACKAGE_NAME} COMPONENT Debian EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${KVO_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "KvoMp3Transcoder developers <kvo@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "MP3 transcoding COM server for media-server hosts, with its host tool")
set(CPACK_PACKAGING_INSTALL_PREFIX ${KVO_PACKAGE_PREFIX})
set(CPACK_INSTALL_PREFIX ${KVO_PACKAGE_PREFIX})
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL Unspecified Development Debian)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${KVO_PACKAGE_DIR}/postinst ${KVO_PACKAGE_DIR}/prerm ${KVO_PACKAGE_DIR}/postrm
    ${KVO_PACKAGE_DIR}/conffiles ${KVO_PACKAGE_DIR}/triggers)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "KvoMp3Transcoder serves MP3 files to network renderers, as the stored bytes
or decoded to 16-bit stereo PCM (LPCM). The package holds the server and its
filter modules (registered into the machine's registry at installation),
the host tool kvohost with its streaming server and a systemd service for
it, the registration tool kvoregsvr, and the headers, pkg-config files and
CMake package a host builds against.")
include(CPack)
