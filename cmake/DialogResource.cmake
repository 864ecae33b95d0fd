# orvel_dialog_resource(LIBRARY lib EXECUTABLE exe SCRIPT file.rc HEADER resource.h)
#
# One description of each window serves every build. On Windows, windres compiles the resource
# script into the executable. Elsewhere the script and its header are embedded as text into the
# program's library, and the platform layer reads the dialog template from them at run time.
function(orvel_dialog_resource)
  cmake_parse_arguments(ARG "" "LIBRARY;EXECUTABLE;SCRIPT;HEADER" "" ${ARGN})
  if(WIN32)
    target_sources(${ARG_EXECUTABLE} PRIVATE ${ARG_SCRIPT})
  else()
    file(READ ${ARG_SCRIPT} ORVEL_RESOURCE_SCRIPT)
    file(READ ${ARG_HEADER} ORVEL_RESOURCE_HEADER)
    get_filename_component(ORVEL_RESOURCE_NAME ${ARG_SCRIPT} NAME)
    set(out ${CMAKE_CURRENT_BINARY_DIR}/${ARG_LIBRARY}_resource.cpp)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/dialog_resource.cpp.in ${out} @ONLY)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ARG_SCRIPT} ${ARG_HEADER})
    # Compiled into every program or test that links the library.
    target_sources(${ARG_LIBRARY} INTERFACE ${out})
  endif()
endfunction()
