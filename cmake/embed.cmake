# Writes OUTPUT, a C++ source that defines the std::string_view NAME holding the bytes of INPUT:
# the page's files are built into the program, so that it serves them without any file beside it.
# Usage: cmake -DINPUT=file -DOUTPUT=file.cpp -DNAME=identifier -P embed.cmake
file(READ "${INPUT}" bytes HEX)
string(LENGTH "${bytes}" hex_length)
math(EXPR length "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${bytes}")
file(WRITE "${OUTPUT}" "// Made from ${INPUT} by cmake/embed.cmake.\n#include <string_view>\n"
  "namespace { constexpr char bytes[] = {${bytes} 0}; }\n"
  "extern const std::string_view ${NAME}(bytes, ${length});\n")
