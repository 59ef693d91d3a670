# Helpers shared by every module's CMakeLists.txt.
#
#   wrenmoor_module(<name> SOURCES a.cpp b.cpp DEPS other_module Some::Target)
#     defines the library target wrenmoor_<name> with the include root src/.
#   wrenmoor_tests(<name> [DEPS ...])
#     builds every *_test.cpp in the current directory as one test program
#     and registers its cases with ctest under the label <name>.

set(WRENMOOR_SOURCE_ROOT "${CMAKE_SOURCE_DIR}/src")

function(wrenmoor_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(wrenmoor_${name} STATIC ${ARG_SOURCES})
  target_include_directories(wrenmoor_${name} PUBLIC "${WRENMOOR_SOURCE_ROOT}" "${CMAKE_BINARY_DIR}/generated")
  target_link_libraries(wrenmoor_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

function(wrenmoor_tests name)
  if(NOT WRENMOOR_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "DEPS;SOURCES" ${ARGN})
  file(GLOB test_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp")
  list(APPEND test_sources ${ARG_SOURCES})
  if(NOT test_sources)
    return()
  endif()
  set(target ${name}_tests)
  add_executable(${target} ${test_sources})
  target_link_libraries(${target} PRIVATE wrenmoor_${name} ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE
    WRENMOOR_TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}"
    WRENMOOR_SOURCE_ROOT="${CMAKE_SOURCE_DIR}")
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS ${name}
    DISCOVERY_TIMEOUT 60)
endfunction()

# Sources of a module: every .cpp in the directory that is not a test.
function(wrenmoor_module_sources out)
  file(GLOB all CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  list(FILTER all EXCLUDE REGEX "_test\\.cpp$")
  set(${out} ${all} PARENT_SCOPE)
endfunction()
