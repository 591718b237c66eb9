# orvel_add_app(NAME <app> [PAGE_SOURCES src...] [REQUEST_SOURCES src...]
#               [OUTPUT_DIRECTORY dir] [LINK_LIBRARIES lib...])
#
# Builds the plug-ins of one app as loadable modules with the file names the
# server looks for: <app>.qrl (the page plug-in, target <app>_page) from
# PAGE_SOURCES and <app>.dll (the request plug-in, target <app>_request) from
# REQUEST_SOURCES. Either may be left out. The files go to OUTPUT_DIRECTORY
# (default: the current binary folder). Sources see include/orvel/plugin.h as
# <orvel/plugin.h>; only the symbols marked OV_EXPORT are visible.
#
# The server unloads a plug-in after every call. GCC marks some C++ symbols
# (statics of inline functions and templates) "unique", which makes the
# dynamic loader keep the library loaded for good; -fno-gnu-unique keeps
# load-per-call true for C++ plug-ins.
#
# The folder that holds orvel/plugin.h is ORVEL_INCLUDE_DIR when it is set
# before this file is included (the installed package sets it), otherwise the
# include folder of the source tree next to this file. It is kept in a global
# property so that calls from any folder of the including project find it.
if(NOT ORVEL_INCLUDE_DIR)
  get_filename_component(ORVEL_INCLUDE_DIR ${CMAKE_CURRENT_LIST_DIR}/../include ABSOLUTE)
endif()
set_property(GLOBAL PROPERTY ORVEL_APP_INCLUDE_DIR ${ORVEL_INCLUDE_DIR})

function(orvel_add_app)
  cmake_parse_arguments(arg "" "NAME;OUTPUT_DIRECTORY" "PAGE_SOURCES;REQUEST_SOURCES;LINK_LIBRARIES" ${ARGN})
  if(NOT arg_NAME)
    message(FATAL_ERROR "orvel_add_app: NAME is required")
  endif()
  if(NOT arg_PAGE_SOURCES AND NOT arg_REQUEST_SOURCES)
    message(FATAL_ERROR "orvel_add_app(${arg_NAME}): give PAGE_SOURCES, REQUEST_SOURCES or both")
  endif()
  if(NOT arg_OUTPUT_DIRECTORY)
    set(arg_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()

  get_property(include_dir GLOBAL PROPERTY ORVEL_APP_INCLUDE_DIR)

  foreach(kind page request)
    string(TOUPPER ${kind} upper)
    if(NOT arg_${upper}_SOURCES)
      continue()
    endif()
    if(kind STREQUAL "page")
      set(suffix ".qrl")
    else()
      set(suffix ".dll")
    endif()
    set(target ${arg_NAME}_${kind})
    add_library(${target} MODULE ${arg_${upper}_SOURCES})
    set_target_properties(${target} PROPERTIES
      OUTPUT_NAME ${arg_NAME}
      PREFIX ""
      SUFFIX ${suffix}
      LIBRARY_OUTPUT_DIRECTORY ${arg_OUTPUT_DIRECTORY}
      POSITION_INDEPENDENT_CODE ON
      C_VISIBILITY_PRESET hidden
      CXX_VISIBILITY_PRESET hidden
      VISIBILITY_INLINES_HIDDEN ON)
    target_include_directories(${target} PRIVATE ${include_dir})
    target_compile_options(${target} PRIVATE
      $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:GNU>>:-fno-gnu-unique>)
    if(arg_LINK_LIBRARIES)
      target_link_libraries(${target} PRIVATE ${arg_LINK_LIBRARIES})
    endif()
  endforeach()
endfunction()

# orvel_install_app(NAME <app> [FILES file...])
#
# Makes `cmake --install` put the app into an app folder: <app>.qrl and
# <app>.dll of orvel_add_app(NAME <app>) and the FILES (the app's static files:
# style sheets, scripts, pictures; relative to the current source folder), each
# under its own file name. The folder is the cache variable ORVEL_APP_FOLDER
# when it is set, otherwise the per-user app folder that an installed
# orvel-server serves by default, $XDG_DATA_HOME/orvel-server/www (an absolute
# XDG_DATA_HOME only) or ~/.local/share/orvel-server/www, as the environment
# of the install says. DESTDIR is put in front, as for every install.
#
# A running server may load or serve any of these files at any moment, so each
# is copied beside its place under a temporary name and renamed over the old
# one (rename(2) within one folder): a reader sees the old file or the new one,
# never half of one.
set(ORVEL_INSTALL_APP_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/OrvelInstallApp.cmake)

function(orvel_install_app)
  cmake_parse_arguments(arg "" "NAME" "FILES" ${ARGN})
  if(NOT arg_NAME)
    message(FATAL_ERROR "orvel_install_app: NAME is required")
  endif()
  set(ORVEL_APP_FOLDER "" CACHE PATH
      "App folder that `cmake --install` puts the apps into (empty: the per-user folder ~/.local/share/orvel-server/www)")
  set(files)
  foreach(target ${arg_NAME}_page ${arg_NAME}_request)
    if(TARGET ${target})
      list(APPEND files "$<TARGET_FILE:${target}>")
    endif()
  endforeach()
  foreach(file IN LISTS arg_FILES)
    get_filename_component(file ${file} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND files ${file})
  endforeach()
  install(CODE "set(ORVEL_INSTALL_FILES \"${files}\")
set(ORVEL_INSTALL_FOLDER \"${ORVEL_APP_FOLDER}\")
include(\"${ORVEL_INSTALL_APP_SCRIPT}\")")
endfunction()
