# Helpers shared by every module's CMakeLists.txt.
#
#   wrenmoor_module(<name> SOURCES a.cpp b.cpp DEPS other_module Some::Target)
#     defines the library target wrenmoor_<name> with the include root src/.
#   wrenmoor_tests(<name> [DEPS ...])
#     builds every *_test.cpp in the current directory as one test program
#     and registers its cases with ctest under the label <name>.
#   wrenmoor_gui_views(a.cpp a_test.cpp ...)
#     in a GUI page's folder: the files the GUI library builds, not the module.

set(WRENMOOR_SOURCE_ROOT "${CMAKE_SOURCE_DIR}/src")

function(wrenmoor_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(wrenmoor_${name} STATIC ${ARG_SOURCES})
  target_include_directories(wrenmoor_${name} PUBLIC "${WRENMOOR_SOURCE_ROOT}" "${CMAKE_BINARY_DIR}/generated")
  wrenmoor_backend_deps(public ${ARG_DEPS})
  wrenmoor_backend_deps(private ${ARG_PRIVATE_DEPS})
  target_link_libraries(wrenmoor_${name} PUBLIC ${public} PRIVATE ${private})
  set_property(TARGET wrenmoor_${name} PROPERTY WRENMOOR_DEPS ${ARG_DEPS} ${ARG_PRIVATE_DEPS})
endfunction()

# Each library of ours among <dep>... linked unless the target being linked
# takes it from the program (wrenmoor_application_module below).
function(wrenmoor_backend_deps out)
  set(deps "")
  foreach(dep IN LISTS ARGN)
    if(dep MATCHES "^wrenmoor_")
      list(APPEND deps "$<$<NOT:$<BOOL:$<TARGET_PROPERTY:WRENMOOR_FROM_PROGRAM_${dep}>>>:${dep}>")
    else()
      list(APPEND deps "${dep}")
    endif()
  endforeach()
  set(${out} ${deps} PARENT_SCOPE)
endfunction()

function(wrenmoor_tests name)
  if(NOT WRENMOOR_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "DEPS;SOURCES" ${ARGN})
  file(GLOB test_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp")
  wrenmoor_drop_gui_views(test_sources)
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
  wrenmoor_drop_gui_views(all)
  set(${out} ${all} PARENT_SCOPE)
endfunction()

# A GUI page's folder holds its models, a module of plain C++, and its
# views, which the GUI library builds with the toolkit; the GUI's test
# program runs the views' tests. The views and their tests are named in the
# folder's CMakeLists.txt, before its module, and left out of the module and
# of its tests:
#   wrenmoor_gui_views(a_view.cpp a_view_test.cpp ...)
function(wrenmoor_gui_views)
  set(files "")
  foreach(file IN LISTS ARGN)
    list(APPEND files "${CMAKE_CURRENT_SOURCE_DIR}/${file}")
  endforeach()
  set_property(DIRECTORY APPEND PROPERTY WRENMOOR_GUI_VIEWS ${files})
  set_property(GLOBAL APPEND PROPERTY WRENMOOR_GUI_VIEWS ${files})
endfunction()

# <list> without the views the current folder names.
function(wrenmoor_drop_gui_views list)
  get_property(views DIRECTORY PROPERTY WRENMOOR_GUI_VIEWS)
  set(files ${${list}})
  if(views AND files)
    list(REMOVE_ITEM files ${views})
  endif()
  set(${list} ${files} PARENT_SCOPE)
endfunction()

# Modules the program loads at run time (dlopen). The program links only
# what relay mode needs; the application module holds the rest of the back
# end (its static libraries that the program does not link), and the desktop
# and GUI modules are compiled against the back end's headers and take its
# symbols from those two. Each symbol of ours thus has one home, so that the
# program and its modules share one event bus, one catalog and one logger.
#
#   wrenmoor_backend_imports(<target> <lib>...)
#     the module <target> uses the back-end libraries <lib>...; a test program
#     that links the module links them too.
#   wrenmoor_application_module(<module> PROGRAM <program> LIBS <lib>... IMPORTERS <module>...)
#     <module> holds the static libraries that <lib>... use and <program>
#     does not link, with every symbol of theirs that the importers take.
#   wrenmoor_program_modules(<program> <module>...)
#     <program> loads the modules from the folders its run path names, and
#     defines and exports every symbol of ours they take from it
#     (cmake/module_imports.cmake).
function(wrenmoor_backend_imports target)
  foreach(lib IN LISTS ARGN)
    target_include_directories(${target} PRIVATE $<TARGET_PROPERTY:${lib},INTERFACE_INCLUDE_DIRECTORIES>)
    add_dependencies(${target} ${lib})
  endforeach()
  target_link_libraries(${target} INTERFACE ${ARGN})
  set_property(TARGET ${target} APPEND PROPERTY WRENMOOR_BACKEND_LIBS ${ARGN})
endfunction()

# Our static libraries that <lib>... use, themselves included.
function(wrenmoor_static_closure out)
  set(seen "")
  set(pending ${ARGN})
  while(pending)
    list(POP_FRONT pending lib)
    if(lib IN_LIST seen OR NOT lib MATCHES "^wrenmoor_" OR NOT TARGET ${lib})
      continue()
    endif()
    list(APPEND seen ${lib})
    get_target_property(deps ${lib} WRENMOOR_DEPS)
    if(deps)
      list(APPEND pending ${deps})
    endif()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# The linker options of a response file that make <target> define and export
# every symbol of ours the modules take from it.
function(wrenmoor_module_imports target)
  set(imports "${CMAKE_BINARY_DIR}/generated/${target}_imports.rsp")
  set(files "")
  foreach(module IN LISTS ARGN)
    list(APPEND files "$<TARGET_FILE:${module}>")
  endforeach()
  string(REPLACE ";" "|" files_arg "${files}")
  add_custom_command(
    OUTPUT "${imports}"
    COMMAND "${CMAKE_COMMAND}" "-DNM=${CMAKE_NM}" "-DLIBRARIES=${files_arg}" "-DOUT=${imports}"
            -P "${CMAKE_SOURCE_DIR}/cmake/module_imports.cmake"
    DEPENDS ${ARGN} ${files} "${CMAKE_SOURCE_DIR}/cmake/module_imports.cmake"
    VERBATIM)
  add_custom_target(${target}_imports DEPENDS "${imports}")
  add_dependencies(${target} ${target}_imports)
  target_link_options(${target} PRIVATE "LINKER:@${imports}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${imports}")
endfunction()

function(wrenmoor_application_module module)
  cmake_parse_arguments(ARG "" "PROGRAM" "LIBS;IMPORTERS" ${ARGN})
  get_target_property(program_libs ${ARG_PROGRAM} LINK_LIBRARIES)
  wrenmoor_static_closure(in_program ${program_libs})
  # The module's link leaves out what the program links: its symbols come
  # from the program.
  foreach(lib IN LISTS in_program)
    set_property(TARGET ${module} PROPERTY WRENMOOR_FROM_PROGRAM_${lib} ON)
  endforeach()
  set(libs ${ARG_LIBS})
  list(REMOVE_DUPLICATES libs)
  list(REMOVE_ITEM libs ${in_program})
  target_link_libraries(${module} PRIVATE ${libs})
  target_link_options(${module} PRIVATE "LINKER:--as-needed")
  wrenmoor_module_imports(${module} ${ARG_IMPORTERS})
endfunction()

function(wrenmoor_program_modules program)
  set(dirs "")
  foreach(module IN LISTS ARGN)
    list(APPEND dirs "$<TARGET_FILE_DIR:${module}>")
  endforeach()
  wrenmoor_module_imports(${program} ${ARGN})
  set_target_properties(${program} PROPERTIES BUILD_RPATH "${dirs}")
endfunction()
