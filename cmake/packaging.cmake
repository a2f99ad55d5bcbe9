# Install rules and packages. A Linux tree installs both programs and makes two
# .deb packages, kalumbatiro-server and kalumbatiro-console (cpack -G DEB); the
# Windows cross tree makes a .zip of the client (cpack -G ZIP).
include(GNUInstallDirs)

set(KC_PACKAGE_VENDOR "The kalumbatiro developers")
set(KC_PACKAGE_CONTACT "The kalumbatiro developers <maintainers@kalumbatiro.example>")
set(KC_LICENCE_DOCS ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/THIRD_PARTY_NOTICES)

set(CPACK_PACKAGE_NAME kalumbatiro)
set(CPACK_PACKAGE_VENDOR ${KC_PACKAGE_VENDOR})
set(CPACK_PACKAGE_CONTACT ${KC_PACKAGE_CONTACT})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)

if(WIN32)
  # What people download: the .exe, its papers and the empty data folder in
  # which it keeps the saved login (config: "data" beside the executable).
  install(TARGETS kalumbatiro-console RUNTIME DESTINATION . COMPONENT console)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${KC_LICENCE_DOCS} DESTINATION . COMPONENT console)
  install(DIRECTORY DESTINATION data COMPONENT console)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME kalumbatiro-console-${PROJECT_VERSION}-windows-x64)
  set(CPACK_COMPONENTS_ALL console)
  include(CPack)
  return()
endif()

# Debian's changelog of a native package, dated by the last commit so that the
# packages come out the same from the same sources.
execute_process(COMMAND git -C ${PROJECT_SOURCE_DIR} log -1 --format=%cD
                OUTPUT_VARIABLE KC_DEB_DATE OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT KC_DEB_DATE)
  string(TIMESTAMP KC_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
endif()
set(KC_DEB_MAINTAINER ${KC_PACKAGE_CONTACT})

# kc_package_docs(COMPONENT PACKAGE): README, licences, changelogs and the
# copyright file under share/doc/PACKAGE, and its lintian overrides.
function(kc_package_docs component package)
  set(doc ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package})
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${KC_LICENCE_DOCS}
                ${PROJECT_SOURCE_DIR}/packaging/debian/copyright
          DESTINATION ${doc} COMPONENT ${component})
  set(KC_DEB_PACKAGE ${package})
  set(changelog ${CMAKE_BINARY_DIR}/packaging/${package}/changelog)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in ${changelog} @ONLY)
  # Made when configuring, so that packaging needs no build target of its own;
  # compressed without a name or time stamp in the header, as Debian wants.
  execute_process(COMMAND gzip -9nkf ${changelog} COMMAND_ERROR_IS_FATAL ANY)
  install(FILES ${changelog}.gz DESTINATION ${doc} COMPONENT ${component})
  set(overrides ${PROJECT_SOURCE_DIR}/packaging/debian/${package}.lintian-overrides)
  if(EXISTS ${overrides})
    install(FILES ${overrides} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
            RENAME ${package} COMPONENT ${component})
  endif()
endfunction()

# The client: the program under lib/, started through a launcher that gives it a
# writable data folder (the one beside an installed program is not).
install(TARGETS kalumbatiro-console RUNTIME DESTINATION lib/kalumbatiro-console COMPONENT console)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/packaging/kalumbatiro-console.sh DESTINATION ${CMAKE_INSTALL_BINDIR}
        RENAME kalumbatiro-console COMPONENT console)
kc_package_docs(console kalumbatiro-console)
set(CPACK_COMPONENTS_ALL console)

if(KC_BUILD_SERVER)
  install(TARGETS kalumbatiro-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/kalumbatiro-server.service DESTINATION lib/systemd/system
          COMPONENT server)
  kc_package_docs(server kalumbatiro-server)
  list(APPEND CPACK_COMPONENTS_ALL server)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${KC_PACKAGE_CONTACT})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_SERVER_PACKAGE_NAME kalumbatiro-server)
set(CPACK_DEBIAN_CONSOLE_PACKAGE_NAME kalumbatiro-console)
# The synopsis, then the extended description (CPack indents its lines).
set(CPACK_COMPONENT_SERVER_DESCRIPTION "messaging server for kalumbatiro-console
kalumbatiro-server keeps users, chats and their history in SQLite (or in a
shared PostgreSQL database for several instances), answers the client's HTTP
API and sends live events over WebSocket, with optional TLS. It ships a
systemd unit, kalumbatiro-server.service, which is not enabled on install.")
set(CPACK_COMPONENT_CONSOLE_DESCRIPTION "text-console chat client
kalumbatiro-console logs in to a kalumbatiro-server, shows a numbered chat
list and opens a chat to read the last messages and send lines of text, with
live presence and message events. Its screens are in Russian.")
include(CPack)
