# Cross-building the Windows programs on Debian with mingw-w64. The -posix compilers
# are the ones with std::thread and std::mutex, which Asio needs.
#
# KC_WINDOWS_PREFIXES lists the folders that hold libraries and headers built for
# Windows (the cross-built OpenSSL and ICU, and a folder of links to the host's
# header-only libraries). Nothing else of the host's /usr is ever searched: its
# glibc headers must never meet the Windows ones.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KC_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KC_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KC_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${KC_MINGW_TRIPLET}-windres)

set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KC_WINDOWS_PREFIXES)
set(CMAKE_FIND_ROOT_PATH /usr/${KC_MINGW_TRIPLET} ${KC_WINDOWS_PREFIXES})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows 10 API level; the programs link statically, so the .exe needs only
# the system's own DLLs.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00)
add_link_options(-static)

# Test programs run under Wine.
find_program(KC_WINE NAMES wine64 wine PATHS /usr/lib/wine)
if(KC_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KC_WINE})
endif()
