# What `cmake --install` puts in place, in three components that CPack turns
# into three Debian packages (`cpack -G DEB` in the build folder):
#
# server -> orvel-server: the program, headless unless the window is there
#   bin/orvel-server                              the program (links no Qt and no ODBC)
#   lib/<multiarch>/orvel-server/orvel-plugin-host  the process that runs its plug-ins
#   share/man/man1/orvel-server.1.gz              the manual page
#   lib/systemd/system/orvel-server{,@}.service   the units (shipped disabled)
#   /etc/default/orvel-server                     the service's settings (a conffile)
#   share/doc/orvel-server/                       deploy.md, copyright, changelog
# window -> orvel-server-window: the control window, loaded by the program
#   lib/<multiarch>/orvel-server/orvel-server-window.so   the module (a private folder)
#   share/applications/orvel-server.desktop       the desktop entry
#   share/icons/hicolor/48x48/apps/orvel-server.png
# dev -> orvel-server-dev: what app writers build their plug-ins with
#   include/orvel/plugin.h                        the plug-in contract
#   include/orvel/sql.h                           statements on the shared ODBC connection
#   lib/cmake/Orvel/                              find_package(Orvel) -> orvel_add_app(), orvel_install_app()
#   share/pkgconfig/orvel.pc                      pkg-config --cflags orvel
#   share/doc/orvel-server-dev/                   writing-apps.md and its examples
# The plug-ins link no library of ours, so the development files are the
# header and the build helpers only, the same on every architecture.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(orvel_packaging ${PROJECT_SOURCE_DIR}/packaging)
set(orvel_staged ${PROJECT_BINARY_DIR}/packaging)
set(orvel_cmake_dir lib/cmake/Orvel)
# The window module's private folder, where the program looks for it
# relative to its bin/ folder (shell/window_module_loader.h).
get_target_property(orvel_module_dir orvel-server-window ORVEL_INSTALL_DIR)
set(orvel_doc_root ${CMAKE_INSTALL_DATAROOTDIR}/doc)

# The manual page and the Debian changelog go compressed, as Debian's tools
# expect; -n leaves the name and time out, so the same input gives the same
# bytes.
find_program(ORVEL_GZIP gzip REQUIRED)
set(orvel_man_page ${orvel_staged}/orvel-server.1.gz)
set(orvel_changelog ${orvel_staged}/changelog.Debian.gz)
# The manual page names the program's private folder of this build (the
# architecture's one on Debian), its hyphens escaped as groff wants them.
string(REPLACE "-" "\\-" ORVEL_MAN_PRIVATE_DIR "/usr/${orvel_module_dir}/")
configure_file(${orvel_packaging}/orvel-server.1 ${orvel_staged}/orvel-server.1 @ONLY)
add_custom_command(OUTPUT ${orvel_man_page}
  COMMAND ${ORVEL_GZIP} -9nc ${orvel_staged}/orvel-server.1 > ${orvel_man_page}
  DEPENDS ${orvel_staged}/orvel-server.1 VERBATIM)
add_custom_command(OUTPUT ${orvel_changelog}
  COMMAND ${ORVEL_GZIP} -9nc ${orvel_packaging}/changelog > ${orvel_changelog}
  DEPENDS ${orvel_packaging}/changelog VERBATIM)
add_custom_target(orvel_packaging_files ALL DEPENDS ${orvel_man_page} ${orvel_changelog})

# ---- server
install(TARGETS orvel-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)
# The plug-in host, found by the program relative to its bin/ folder as the
# window module is (shell/window_module_loader.h).
install(TARGETS orvel-plugin-host RUNTIME DESTINATION ${orvel_module_dir} COMPONENT server)
install(FILES ${orvel_man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT server)
install(FILES ${orvel_packaging}/orvel-server.service ${orvel_packaging}/orvel-server@.service
        DESTINATION lib/systemd/system COMPONENT server)
# The units read /etc/default/orvel-server whatever the prefix, so the file
# goes there. One that is there already is the administrator's: an install
# leaves it as it is (in the package it is a conffile, which dpkg keeps).
install(CODE "
  if(NOT EXISTS \"\$ENV{DESTDIR}/etc/default/orvel-server\")
    file(INSTALL DESTINATION /etc/default TYPE FILE RENAME orvel-server
         FILES \"${orvel_packaging}/orvel-server.default\")
  endif()" COMPONENT server)
install(FILES ${PROJECT_SOURCE_DIR}/docs/deploy.md ${orvel_packaging}/copyright ${orvel_changelog}
        DESTINATION ${orvel_doc_root}/orvel-server COMPONENT server)
# Each package states the lintian findings it accepts, with the reason
# (packaging/lintian/).
foreach(component server window dev)
  set(package orvel-server)
  if(NOT component STREQUAL "server")
    set(package orvel-server-${component})
  endif()
  install(FILES ${orvel_packaging}/lintian/${package}
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides COMPONENT ${component})
endforeach()

# ---- window
install(TARGETS orvel-server-window LIBRARY DESTINATION ${orvel_module_dir} COMPONENT window)
install(FILES ${orvel_packaging}/orvel-server.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT window)
install(FILES ${PROJECT_SOURCE_DIR}/shell/resources/app_00.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/48x48/apps
        RENAME orvel-server.png COMPONENT window)
install(FILES ${orvel_packaging}/copyright ${orvel_changelog}
        DESTINATION ${orvel_doc_root}/orvel-server-window COMPONENT window)

# ---- dev
install(FILES ${PROJECT_SOURCE_DIR}/include/orvel/plugin.h ${PROJECT_SOURCE_DIR}/include/orvel/sql.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/orvel COMPONENT dev)
configure_package_config_file(${orvel_packaging}/OrvelConfig.cmake.in
  ${orvel_staged}/OrvelConfig.cmake
  INSTALL_DESTINATION ${orvel_cmake_dir}
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR)
write_basic_package_version_file(${orvel_staged}/OrvelConfigVersion.cmake
  COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
install(FILES ${orvel_staged}/OrvelConfig.cmake
              ${orvel_staged}/OrvelConfigVersion.cmake
              ${PROJECT_SOURCE_DIR}/cmake/OrvelApp.cmake
              ${PROJECT_SOURCE_DIR}/cmake/OrvelInstallApp.cmake
        DESTINATION ${orvel_cmake_dir} COMPONENT dev)
# The pkg-config file names the prefix it is installed under (/usr in the
# package, --prefix of `cmake --install`), which is known only when it is
# installed; an unpacked copy of the package is used with
# PKG_CONFIG_SYSROOT_DIR.
configure_file(${orvel_packaging}/orvel.pc.in ${orvel_staged}/orvel.pc.in @ONLY)
install(CODE "
  file(READ \"${orvel_staged}/orvel.pc.in\" orvel_pc)
  string(REPLACE \"%PREFIX%\" \"\${CMAKE_INSTALL_PREFIX}\" orvel_pc \"\${orvel_pc}\")
  file(WRITE \"${orvel_staged}/orvel.pc\" \"\${orvel_pc}\")
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/pkgconfig\" TYPE FILE
       FILES \"${orvel_staged}/orvel.pc\")" COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/docs/writing-apps.md ${orvel_packaging}/copyright ${orvel_changelog}
        DESTINATION ${orvel_doc_root}/orvel-server-dev COMPONENT dev)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/examples/
        DESTINATION ${orvel_doc_root}/orvel-server-dev/examples COMPONENT dev)

# ---- the Debian packages
# The version is the one of the newest entry of packaging/changelog, whose
# upstream part must be the project's: "orvel-server (0.9.0-1) ...".
file(STRINGS ${orvel_packaging}/changelog orvel_changelog_head LIMIT_COUNT 1)
if(NOT orvel_changelog_head MATCHES "^orvel-server \\(([^-)]+)-([^)]+)\\)")
  message(FATAL_ERROR "packaging/changelog: the first line names no version: ${orvel_changelog_head}")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "packaging/changelog is of version ${CMAKE_MATCH_1}, the project of ${PROJECT_VERSION}")
endif()
set(CPACK_DEBIAN_PACKAGE_RELEASE ${CMAKE_MATCH_2})
set(orvel_deb_version ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})

set(CPACK_PACKAGE_NAME orvel-server)
set(CPACK_PACKAGE_VENDOR "Orvel")
set(CPACK_PACKAGE_CONTACT "Orvel developers <orvel@example.org>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL server window dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE orvel-server)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The packages carry the binaries without their debugging information.
set(CPACK_STRIP_FILES ON)

# Dependencies on shared libraries come from dpkg-shlibdeps, which reads the
# NEEDED entries of every binary in a package; the rest is named here with
# Debian 12's package names.
set(CPACK_DEBIAN_SERVER_PACKAGE_NAME orvel-server)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION web)
set(CPACK_DEBIAN_SERVER_PACKAGE_SHLIBDEPS ON)
# /etc/mime.types is where the content types come from.
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "media-types")
# The ODBC drivers of the databases the program opens without being told
# otherwise: the SQLite database of the per-user folder's main.ini, and
# main.mdb (MDB Tools) when main.ini names none. The program runs without them
# (each open attempt then fails and says so), so they are recommended.
set(CPACK_DEBIAN_SERVER_PACKAGE_RECOMMENDS "libsqliteodbc, odbc-mdbtools")
set(CPACK_DEBIAN_SERVER_PACKAGE_SUGGESTS "orvel-server-window")
set(CPACK_DEBIAN_SERVER_DESCRIPTION "small web server that publishes web apps made of plug-in libraries
Orvel Server publishes the web apps of an app folder over HTTP: each app is
a page plug-in that renders its HTML page and a request plug-in that answers
its JSON requests with the server's shared ODBC database connection at hand.
One thread, HTTP/1.0 and 1.1 with keep-alive and pipelining, static files
sent with sendfile and byte ranges, plug-ins loaded per request.
.
This package holds the program, which runs headless (the request log on
the terminal or in the journal), its manual page and the systemd units
orvel-server.service and orvel-server@.service, shipped disabled. The
control window is in orvel-server-window.")
# The settings file in /etc is the administrator's: an upgrade keeps it.
file(WRITE ${orvel_staged}/server/conffiles "/etc/default/orvel-server\n")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA ${orvel_staged}/server/conffiles)

set(CPACK_DEBIAN_WINDOW_PACKAGE_NAME orvel-server-window)
set(CPACK_DEBIAN_WINDOW_PACKAGE_SECTION web)
set(CPACK_DEBIAN_WINDOW_PACKAGE_SHLIBDEPS ON)
# The module uses the program's own functions: it works with the program of
# its own build only.
set(CPACK_DEBIAN_WINDOW_PACKAGE_DEPENDS "orvel-server (= ${orvel_deb_version})")
# The window speaks English unless the user's locale asks for Chinese; a
# CJK font draws the Chinese captions then.
set(CPACK_DEBIAN_WINDOW_PACKAGE_SUGGESTS "fonts-noto-cjk")
set(CPACK_DEBIAN_WINDOW_DESCRIPTION "control window of Orvel Server
The control window of orvel-server: start, stop and refresh the service,
the list of apps, the number of clients and the last requests with their
replies. The program opens it when a display is there and this package is
installed; otherwise it runs headless.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME orvel-server-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_ARCHITECTURE all)
# What an app made by `orvel-server --new-app` builds with: CMake, a compiler,
# the ODBC headers of <orvel/sql.h> and a JSON library (nlohmann-json for
# C++, cJSON for C). Recommended, as a plug-in that uses none of them needs
# only the header; the server runs the apps.
set(CPACK_DEBIAN_DEV_PACKAGE_RECOMMENDS
    "orvel-server, cmake, g++ | c++-compiler, unixodbc-dev, nlohmann-json3-dev, libcjson-dev")
set(CPACK_DEBIAN_DEV_PACKAGE_SUGGESTS "pkgconf")
set(CPACK_DEBIAN_DEV_DESCRIPTION "development files for the apps of Orvel Server
The plug-in header orvel/plugin.h, the CMake package Orvel (find_package(Orvel)
gives orvel_add_app, which builds an app's page and request plug-ins), the
pkg-config file orvel, the guide to writing apps and its examples in C and
C++.")

include(CPack)
