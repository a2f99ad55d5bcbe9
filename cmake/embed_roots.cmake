# Turns a PEM bundle into a C++ source holding it as one string.
file(READ "${INPUT}" pem)
string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----[^-]+-----END CERTIFICATE-----" certs "${pem}")
list(LENGTH certs count)
if(count EQUAL 0)
  message(FATAL_ERROR "no certificates in ${INPUT}")
endif()
set(body "")
foreach(cert IN LISTS certs)
  string(APPEND body "R\"PEM(${cert}\n)PEM\"\n")
endforeach()
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT}: ${count} public root certificates.\n"
"#include <string_view>\n"
"namespace kc::net {\n"
"extern const std::string_view kBuiltinRootCertificates;\n"
"const std::string_view kBuiltinRootCertificates =\n${body};\n"
"}  // namespace kc::net\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
