option(KVO_WERROR "Treat compiler warnings as errors" OFF)
set(KVO_SANITIZE "" CACHE STRING "Sanitizers to build with: empty, address,undefined or thread")

add_compile_options(-Wall -Wextra -Wshadow=local -Wno-missing-field-initializers)
if(KVO_WERROR)
  add_compile_options(-Werror)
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

# One GoogleTest executable; its cases are listed to ctest at test time.
function(kvo_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE KVO_SOURCE_DIR="${CMAKE_SOURCE_DIR}" KVO_BIN_DIR="${KVO_BIN_DIR}")
  # LABELS: "concurrency" marks the suites that CI runs again under ThreadSanitizer.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES ENVIRONMENT "KVO_REGISTRY=${CMAKE_BINARY_DIR}/test-registry/${name}.reg"
                                  LABELS "${T_LABELS}")
endfunction()
