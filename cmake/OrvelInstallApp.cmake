# Run by `cmake --install` for orvel_install_app() (OrvelApp.cmake): copies the
# files of ORVEL_INSTALL_FILES into the app folder ORVEL_INSTALL_FOLDER (empty:
# the per-user app folder), each under a temporary name beside its place and
# then renamed over it, so that a running server never sees half a file.
# The per-user folder is made by the server, with the main.ini that names its
# port and database; made here, it would hold the app alone, and the server
# would not seed it. So it must be there already.
set(orvel_per_user OFF)
if(ORVEL_INSTALL_FOLDER STREQUAL "")
  set(orvel_per_user ON)
  if(IS_ABSOLUTE "$ENV{XDG_DATA_HOME}")
    set(ORVEL_INSTALL_FOLDER "$ENV{XDG_DATA_HOME}/orvel-server/www")
  elseif(NOT "$ENV{HOME}" STREQUAL "")
    set(ORVEL_INSTALL_FOLDER "$ENV{HOME}/.local/share/orvel-server/www")
  else()
    message(FATAL_ERROR "Neither XDG_DATA_HOME nor HOME is set, so there is no per-user app folder; "
                        "configure with -DORVEL_APP_FOLDER=<folder>")
  endif()
endif()
set(orvel_folder "$ENV{DESTDIR}${ORVEL_INSTALL_FOLDER}")
if(orvel_per_user AND NOT IS_DIRECTORY "${orvel_folder}")
  message(FATAL_ERROR "There is no per-user app folder ${orvel_folder} yet: start orvel-server once, "
                      "which makes it with its main.ini, and install again; or configure with "
                      "-DORVEL_APP_FOLDER=<folder> for another app folder")
endif()
file(MAKE_DIRECTORY "${orvel_folder}")
foreach(orvel_file IN LISTS ORVEL_INSTALL_FILES)
  get_filename_component(orvel_name "${orvel_file}" NAME)
  set(orvel_temporary "${orvel_folder}/.${orvel_name}.new")
  message(STATUS "Installing: ${orvel_folder}/${orvel_name}")
  file(COPY_FILE "${orvel_file}" "${orvel_temporary}")
  file(RENAME "${orvel_temporary}" "${orvel_folder}/${orvel_name}")
endforeach()
