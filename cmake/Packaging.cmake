# Release packages, made by CPack from an installed build (cpack in the build folder).
# Windows (the mingw-w64 build): a zip with both programs and a short text for Windows users.
# Linux: a .deb with both programs and their desktop entries (packaging/linux/linux.cmake).
set(CPACK_PACKAGE_NAME orvel)
set(CPACK_PACKAGE_VENDOR orvel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_STRIP_FILES ON)
# Set by packaging/linux/make-deb.sh, which builds the .deb with the distribution's flags in a
# folder of its own; recorded so that it never reconfigures a developer's build.
if(ORVEL_PACKAGE_BUILD)
  set(ORVEL_PACKAGE_BUILD ON CACHE INTERNAL "A package build, with the distribution's flags")
endif()

if(WIN32)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/windows/README-windows.txt DESTINATION .)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME orvel-${PROJECT_VERSION}-windows-x64)
else()
  include(${PROJECT_SOURCE_DIR}/packaging/linux/linux.cmake)
endif()

include(CPack)
