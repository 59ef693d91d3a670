# Linker options that make the program define and export every symbol of
# ours the GUI library takes from it: the program loads that library only in
# desktop mode, so the linker does not see it when it picks the archive
# members to include.
#   cmake -DNM=<nm> -DLIBRARY=<libwrenmoor_gui.so> -DOUT=<file.rsp> -P gui_imports.cmake
execute_process(COMMAND "${NM}" -D --undefined-only --format=posix "${LIBRARY}"
  OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(options "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([A-Za-z0-9_.$]*8wrenmoor[A-Za-z0-9_.$]*) [Uw]")
    string(APPEND options "--undefined=${CMAKE_MATCH_1}\n--export-dynamic-symbol=${CMAKE_MATCH_1}\n")
  endif()
endforeach()
set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL options)
  file(WRITE "${OUT}" "${options}")
endif()
