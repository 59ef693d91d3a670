# Embeds binary files in C++ as byte arrays, in a table of TYPE {name, bytes}
# returned by `std::span<const TYPE> NAMESPACE::FUNCTION()`:
#   cmake -DOUT=<file.cpp> -DINPUTS=<a.png|b.ttf> -DHEADER=<dir/x.h> -DNAMESPACE=<ns>
#         -DTYPE=<record> -DFUNCTION=<name> -P embed_binary.cmake
string(REPLACE "|" ";" INPUTS "${INPUTS}")
set(body "// Generated; do not edit.\n#include \"${HEADER}\"\n\nnamespace ${NAMESPACE} {\nnamespace {\n\n")
set(table "")
set(index 0)
foreach(input IN LISTS INPUTS)
  file(READ "${input}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  get_filename_component(name "${input}" NAME)
  string(APPEND body "constexpr char kData${index}[${size} + 1] = {${bytes}0};\n\n")
  string(APPEND table "    {\"${name}\", std::string_view(kData${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND body "constexpr ${TYPE} kFiles[] = {\n${table}};\n\n}  // namespace\n\n")
string(APPEND body "std::span<const ${TYPE}> ${FUNCTION}() { return kFiles; }\n\n}  // namespace ${NAMESPACE}\n")
file(WRITE "${OUT}.tmp" "${body}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
