# On Linux the client executable carries OpenSSL, ICU and the C++ runtime inside
# itself instead of loading them as shared libraries. Loading and relocating
# five shared libraries was half of its start-up time and a quarter of its
# resident memory; linked in, only the code it uses is there (section garbage
# collection). Every other target (server, tests, benchmarks) links them shared.
#
# Defines kc_openssl and kc_icu: link these instead of OpenSSL::SSL/Crypto and
# ICU::uc. They resolve to the static archives for any executable whose
# KC_STATIC_DEPS property is on, and to the shared libraries otherwise.
#
# ICU's case mapping and character properties are compiled into its common
# library; the client never opens ICU data. Its data library (30 MB) is replaced
# by an empty package made with ICU's own tools, as the Windows build does.
#
# The archives are build inputs: when Debian updates libssl-dev, the next build
# (scripts/run builds every time) links the client again.

option(KC_STATIC_CLIENT_DEPS "Link OpenSSL, ICU and the C++ runtime into the Linux client executable" ON)

set(KC_STATIC_CLIENT_DEPS_ACTIVE OFF)
if(KC_STATIC_CLIENT_DEPS AND NOT WIN32 AND NOT KC_SANITIZE AND NOT KC_FUZZ)
  find_library(KC_SSL_ARCHIVE libssl.a)
  find_library(KC_CRYPTO_ARCHIVE libcrypto.a)
  find_library(KC_ICUUC_ARCHIVE libicuuc.a)
  find_program(KC_ICUPKG icupkg HINTS /usr/sbin /usr/local/sbin)
  find_program(KC_GENCCODE genccode HINTS /usr/sbin /usr/local/sbin)
  if(KC_SSL_ARCHIVE AND KC_CRYPTO_ARCHIVE AND KC_ICUUC_ARCHIVE AND KC_ICUPKG AND KC_GENCCODE)
    set(KC_STATIC_CLIENT_DEPS_ACTIVE ON)
  else()
    message(WARNING "Static OpenSSL or ICU not found: the client links them shared")
  endif()
endif()

add_library(kc_openssl INTERFACE)
add_library(kc_icu INTERFACE)

if(NOT KC_STATIC_CLIENT_DEPS_ACTIVE)
  target_link_libraries(kc_openssl INTERFACE OpenSSL::SSL OpenSSL::Crypto)
  target_link_libraries(kc_icu INTERFACE ICU::uc)
  return()
endif()

enable_language(C)
string(REGEX MATCH "^[0-9]+" kc_icu_major "${ICU_VERSION}")
set(kc_icu_data_dir ${CMAKE_CURRENT_BINARY_DIR}/generated/icu-empty-data)
set(kc_icu_data_c ${kc_icu_data_dir}/icudt${kc_icu_major}_dat.c)
add_custom_command(
  OUTPUT ${kc_icu_data_c}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${kc_icu_data_dir}
  COMMAND ${KC_ICUPKG} new ${kc_icu_data_dir}/icudt${kc_icu_major}.dat
  COMMAND ${KC_GENCCODE} -q -d ${kc_icu_data_dir} ${kc_icu_data_dir}/icudt${kc_icu_major}.dat
  COMMENT "Making an empty ICU data package")
add_library(kc_icu_empty_data STATIC ${kc_icu_data_c})
target_include_directories(kc_icu_empty_data PRIVATE ${ICU_INCLUDE_DIRS})

add_library(kc_ssl_archive STATIC IMPORTED)
set_target_properties(kc_ssl_archive PROPERTIES IMPORTED_LOCATION ${KC_SSL_ARCHIVE}
                      INTERFACE_INCLUDE_DIRECTORIES "${OPENSSL_INCLUDE_DIR}")
add_library(kc_crypto_archive STATIC IMPORTED)
set_target_properties(kc_crypto_archive PROPERTIES IMPORTED_LOCATION ${KC_CRYPTO_ARCHIVE}
                      INTERFACE_INCLUDE_DIRECTORIES "${OPENSSL_INCLUDE_DIR}"
                      INTERFACE_LINK_LIBRARIES "${CMAKE_DL_LIBS};Threads::Threads")
add_library(kc_icuuc_archive STATIC IMPORTED)
set_target_properties(kc_icuuc_archive PROPERTIES IMPORTED_LOCATION ${KC_ICUUC_ARCHIVE}
                      INTERFACE_INCLUDE_DIRECTORIES "${ICU_INCLUDE_DIRS}"
                      INTERFACE_LINK_LIBRARIES "kc_icu_empty_data;${CMAKE_DL_LIBS}")

# Evaluated for the executable being linked, not for the library that names it.
set(kc_static "$<BOOL:$<TARGET_PROPERTY:KC_STATIC_DEPS>>")
target_link_libraries(kc_openssl INTERFACE
  "$<$<NOT:${kc_static}>:OpenSSL::SSL;OpenSSL::Crypto>" "$<${kc_static}:kc_ssl_archive;kc_crypto_archive>")
target_link_libraries(kc_icu INTERFACE "$<$<NOT:${kc_static}>:ICU::uc>" "$<${kc_static}:kc_icuuc_archive>")
