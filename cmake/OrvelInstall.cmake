# What `cmake --install` puts in place, and the Debian package CPack makes of
# it (`cpack -G DEB` in the build folder):
#   bin/orvel-server                              the program
#   include/orvel/plugin.h                        the plug-in contract
#   lib/cmake/Orvel/                              find_package(Orvel) -> orvel_add_app()
#   share/pkgconfig/orvel.pc                      pkg-config --cflags orvel
#   share/applications/orvel-server.desktop       the desktop entry
#   share/icons/hicolor/48x48/apps/orvel-server.png
#   lib/systemd/system/orvel-server.service       the headless service
#   share/man/man1/orvel-server.1                 the manual page
#   share/doc/orvel-server/                       writing-apps.md and its examples
# The plug-ins link no library of ours, so the files for app writers are the
# header and the build helpers only.
set(CMAKE_INSTALL_DOCDIR share/doc/orvel-server)
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(orvel_packaging ${PROJECT_SOURCE_DIR}/packaging)
set(orvel_cmake_dir lib/cmake/Orvel)

install(TARGETS orvel-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/orvel/plugin.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/orvel)

configure_package_config_file(${orvel_packaging}/OrvelConfig.cmake.in
  ${PROJECT_BINARY_DIR}/packaging/OrvelConfig.cmake
  INSTALL_DESTINATION ${orvel_cmake_dir}
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/packaging/OrvelConfigVersion.cmake
  COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
install(FILES ${PROJECT_BINARY_DIR}/packaging/OrvelConfig.cmake
              ${PROJECT_BINARY_DIR}/packaging/OrvelConfigVersion.cmake
              ${PROJECT_SOURCE_DIR}/cmake/OrvelApp.cmake
        DESTINATION ${orvel_cmake_dir})

# The pkg-config file finds the header relative to its own place, so the same
# file serves /usr, /usr/local and an unpacked copy of the package.
configure_file(${orvel_packaging}/orvel.pc.in ${PROJECT_BINARY_DIR}/packaging/orvel.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/orvel.pc
        DESTINATION ${CMAKE_INSTALL_DATADIR}/pkgconfig)

install(FILES ${orvel_packaging}/orvel-server.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PROJECT_SOURCE_DIR}/shell/resources/app_00.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/48x48/apps
        RENAME orvel-server.png)
install(FILES ${orvel_packaging}/orvel-server.service ${orvel_packaging}/orvel-server@.service
        DESTINATION lib/systemd/system)
install(FILES ${orvel_packaging}/orvel-server.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/docs/writing-apps.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/examples/
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# The Debian package. Its dependencies are named by hand (Debian 12 names),
# which keeps dpkg-shlibdeps out of the build: the libraries the program links
# and the run-time pieces it opens by name (ODBC drivers, /etc/mime.types).
set(CPACK_PACKAGE_NAME orvel-server)
set(CPACK_PACKAGE_VENDOR "Orvel")
set(CPACK_PACKAGE_CONTACT "Orvel developers <orvel@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Small web server that publishes web apps made of plug-in libraries")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
# MDB Tools serves the database the server opens when main.ini names none.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libc6, libstdc++6, libgcc-s1, libqt6core6, libqt6gui6, libqt6widgets6, libodbc2, libsqliteodbc, odbc-mdbtools, media-types")
# The package carries the program without its debugging information.
set(CPACK_STRIP_FILES ON)
include(CPack)
