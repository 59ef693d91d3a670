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

# Modules the program loads at run time (dlopen): shared libraries compiled
# against the back end's headers that take the back end's symbols from the
# program, so that the program and its modules share one event bus, one
# catalog and one logger.
#
#   wrenmoor_backend_imports(<target> <lib>...)
#     the module <target> uses the back-end libraries <lib>...; a test program
#     that links the module links them too.
#   wrenmoor_program_modules(<program> <module>...)
#     <program> loads the modules from the folders its run path names: it
#     links the back end they use and defines and exports every symbol of
#     ours they take from it (cmake/module_imports.cmake).
function(wrenmoor_backend_imports target)
  foreach(lib IN LISTS ARGN)
    target_include_directories(${target} PRIVATE $<TARGET_PROPERTY:${lib},INTERFACE_INCLUDE_DIRECTORIES>)
    add_dependencies(${target} ${lib})
  endforeach()
  target_link_libraries(${target} INTERFACE ${ARGN})
  set_property(TARGET ${target} APPEND PROPERTY WRENMOOR_BACKEND_LIBS ${ARGN})
endfunction()

function(wrenmoor_program_modules program)
  set(imports "${CMAKE_BINARY_DIR}/generated/${program}_imports.rsp")
  set(files "")
  set(dirs "")
  set(backend "")
  foreach(module IN LISTS ARGN)
    list(APPEND files "$<TARGET_FILE:${module}>")
    list(APPEND dirs "$<TARGET_FILE_DIR:${module}>")
    get_target_property(libs ${module} WRENMOOR_BACKEND_LIBS)
    list(APPEND backend ${libs})
  endforeach()
  list(REMOVE_DUPLICATES backend)
  string(REPLACE ";" "|" files_arg "${files}")
  add_custom_command(
    OUTPUT "${imports}"
    COMMAND "${CMAKE_COMMAND}" "-DNM=${CMAKE_NM}" "-DLIBRARIES=${files_arg}" "-DOUT=${imports}"
            -P "${CMAKE_SOURCE_DIR}/cmake/module_imports.cmake"
    DEPENDS ${ARGN} ${files} "${CMAKE_SOURCE_DIR}/cmake/module_imports.cmake"
    VERBATIM)
  add_custom_target(${program}_imports DEPENDS "${imports}")
  add_dependencies(${program} ${program}_imports)
  target_link_libraries(${program} PRIVATE ${backend})
  target_link_options(${program} PRIVATE "LINKER:@${imports}")
  set_target_properties(${program} PROPERTIES LINK_DEPENDS "${imports}" BUILD_RPATH "${dirs}")
endfunction()
