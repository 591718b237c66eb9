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
