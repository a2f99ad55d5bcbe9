# Turns a text file into a C++ source holding it as one string_view:
#   cmake -DINPUT=FILE -DOUTPUT=FILE.cpp -DNAMESPACE=ns -DNAME=kName -P embed_text.cmake
file(READ "${INPUT}" text)
if(text MATCHES "\\)EMBED\"")
  message(FATAL_ERROR "${INPUT} holds the raw string's closing delimiter")
endif()
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT}; edit that file, not this one.\n"
"#include <string_view>\n"
"namespace ${NAMESPACE} {\n"
"extern const std::string_view ${NAME};\n"
"const std::string_view ${NAME} = R\"EMBED(${text})EMBED\";\n"
"}  // namespace ${NAMESPACE}\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
