# orvel_program_identity(LIBRARY lib NAME name DISPLAY_NAME "text" ICON icon.svg)
#
# Who a program is on a Linux desktop: its name (the window class, the desktop entry NAME.desktop
# and the icon's name in the icon theme), the name the audio server's clients list shows, and its
# icon, embedded as SVG text so that the windows carry it wherever the program runs from. The
# Windows programs carry no icon: on Windows this does nothing.
function(orvel_program_identity)
  cmake_parse_arguments(ARG "" "LIBRARY;NAME;DISPLAY_NAME;ICON" "" ${ARGN})
  if(WIN32)
    return()
  endif()
  set(ORVEL_PROGRAM_NAME ${ARG_NAME})
  set(ORVEL_PROGRAM_DISPLAY_NAME ${ARG_DISPLAY_NAME})
  file(READ ${ARG_ICON} ORVEL_PROGRAM_ICON)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${ARG_LIBRARY}_identity.cpp)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/program_identity.cpp.in ${out} @ONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ARG_ICON})
  # Compiled into every program or test that links the library.
  target_sources(${ARG_LIBRARY} INTERFACE ${out})
endfunction()
