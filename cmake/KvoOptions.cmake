option(KVO_WERROR "Treat compiler warnings as errors" OFF)
set(KVO_SANITIZE "" CACHE STRING "Sanitizers to build with: empty, address,undefined or thread")

add_compile_options(-Wall -Wextra -Wno-missing-field-initializers)
# clang has no "local" level of -Wshadow.
add_compile_options($<$<CXX_COMPILER_ID:GNU>:-Wshadow=local>)
if(KVO_WERROR)
  add_compile_options(-Werror)
endif()

# The libFuzzer targets of fuzz/ need clang: every library gets coverage
# instrumentation, and AddressSanitizer with UndefinedBehaviorSanitizer unless
# KVO_SANITIZE says otherwise. The sanitizer runtime is the shared one, so that
# shared modules linked with --no-undefined find its symbols.
option(KVO_FUZZ "Build the libFuzzer targets of fuzz/ (clang only)" OFF)
if(KVO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KVO_FUZZ needs clang (for instance CC=clang-14 CXX=clang++-14)")
  endif()
  if(NOT KVO_SANITIZE)
    set(KVO_SANITIZE address,undefined)
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-resource-dir OUTPUT_VARIABLE KVO_CLANG_RESOURCE_DIR
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(KVO_SANITIZE MATCHES address)
    add_link_options(-shared-libasan -Wl,-rpath,${KVO_CLANG_RESOURCE_DIR}/lib/linux)
  endif()
endif()

if(KVO_SANITIZE)
  add_compile_options(-fsanitize=${KVO_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${KVO_SANITIZE})
endif()

# A module loaded by path: no "lib" prefix, exact file name, only what it exports visible.
function(kvo_module target)
  cmake_parse_arguments(M "" "OUTPUT_NAME;SUFFIX" "" ${ARGN})
  set_target_properties(${target} PROPERTIES PREFIX "")
  if(M_OUTPUT_NAME)
    set_target_properties(${target} PROPERTIES OUTPUT_NAME ${M_OUTPUT_NAME})
  endif()
  if(M_SUFFIX)
    set_target_properties(${target} PROPERTIES SUFFIX ${M_SUFFIX})
  endif()
  target_link_options(${target} PRIVATE -Wl,--no-undefined -Wl,-z,defs)
endfunction()

# Every test runs with a temp folder of the build's own, which a first test
# empties and a last one checks: a test that leaves anything there fails it.
set(KVO_TEST_TMPDIR ${CMAKE_BINARY_DIR}/test-tmp)
function(kvo_test_temp_folder test)
  set_tests_properties(${test} PROPERTIES ENVIRONMENT_MODIFICATION "TMPDIR=set:${KVO_TEST_TMPDIR}" FIXTURES_REQUIRED kvo_test_tmpdir)
endfunction()

# One GoogleTest executable; its cases are listed to ctest at test time.
function(kvo_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE KVO_SOURCE_DIR="${CMAKE_SOURCE_DIR}" KVO_BIN_DIR="${KVO_BIN_DIR}")
  # LABELS: "concurrency" marks the suites that CI runs again under ThreadSanitizer.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES ENVIRONMENT "KVO_REGISTRY=${CMAKE_BINARY_DIR}/test-registry/${name}.reg"
                                  ENVIRONMENT_MODIFICATION "TMPDIR=set:${KVO_TEST_TMPDIR}"
                                  FIXTURES_REQUIRED kvo_test_tmpdir)
  # Set after discovery, from a file of our own: through the discovery's
  # property list a second label would arrive as a property name.
  if(T_LABELS)
    set(labels ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(WRITE ${labels} "foreach(test IN LISTS ${name}_TESTS)\n  set_tests_properties(\"\${test}\" PROPERTIES LABELS \"${T_LABELS}\")\nendforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels})
  endif()
endfunction()

