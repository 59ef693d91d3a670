# Embeds text files in C++ as raw string literals. Two forms:
#
# One file, returned by `std::string_view NAMESPACE::FUNCTION()`:
#   cmake -DOUT=<file.cpp> -DINPUT=<file> -DHEADER=<dir/x.h> -DNAMESPACE=<ns>
#         -DFUNCTION=<name> -P embed_texts.cmake
#
# Several files, in a table of TYPE {name, text} returned by
# `std::span<const TYPE> NAMESPACE::FUNCTION()`:
#   cmake -DOUT=<file.cpp> -DINPUTS=<a.json|b.json> -DHEADER=<dir/x.h> -DNAMESPACE=<ns>
#         -DTYPE=<record> -DFUNCTION=<name> -DSOURCE=<what> -P embed_texts.cmake
set(delim "wrnembed")

function(read_embedded input out_var)
  file(READ "${input}" content)
  string(FIND "${content}" ")${delim}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${input} holds the text )${delim}\"")
  endif()
  set(${out_var} "${content}" PARENT_SCOPE)
endfunction()

if(DEFINED INPUT)
  read_embedded("${INPUT}" content)
  get_filename_component(name "${INPUT}" NAME)
  set(body "// Generated from ${name}; do not edit.\n#include \"${HEADER}\"\n\nnamespace ${NAMESPACE} {\n\n")
  string(APPEND body "std::string_view ${FUNCTION}() {\n  static constexpr char kText[] = R\"${delim}(${content})${delim}\";\n")
  string(APPEND body "  return std::string_view(kText, sizeof(kText) - 1);\n}\n\n}  // namespace ${NAMESPACE}\n")
else()
  string(REPLACE "|" ";" INPUTS "${INPUTS}")
  set(body "// Generated from ${SOURCE}; do not edit.\n#include \"${HEADER}\"\n\nnamespace ${NAMESPACE} {\nnamespace {\n\n")
  set(table "")
  set(index 0)
  foreach(input IN LISTS INPUTS)
    read_embedded("${input}" content)
    get_filename_component(name "${input}" NAME)
    string(APPEND body "constexpr char kText${index}[] = R\"${delim}(${content})${delim}\";\n\n")
    string(APPEND table "    {\"${name}\", std::string_view(kText${index}, sizeof(kText${index}) - 1)},\n")
    math(EXPR index "${index} + 1")
  endforeach()
  string(APPEND body "constexpr ${TYPE} kFiles[] = {\n${table}};\n\n}  // namespace\n\n")
  string(APPEND body "std::span<const ${TYPE}> ${FUNCTION}() { return kFiles; }\n\n}  // namespace ${NAMESPACE}\n")
endif()

if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL body)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${body}")
