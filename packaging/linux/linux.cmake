# Linux: what the .deb holds besides the programs (those install to bin/ by their own
# CMakeLists.txt), and what it says about itself. Included from cmake/Packaging.cmake.
#
# Each program: its desktop entry, its icon in the hicolor theme (the SVG the program's windows
# also carry), its AppStream metainfo and its manual page. The package: the copyright file and
# the changelog, as Debian's policy places them; those are Debian's formats, so they are in the
# .deb only (component "debian", left out of a plain cmake --install).
include(GNUInstallDirs)
set(linux_dir ${CMAKE_CURRENT_LIST_DIR})
set(gzipped_dir ${PROJECT_BINARY_DIR}/packaging)

# gzip -9n: the best compression, and no name or time stamp, so the same input makes the same file.
function(orvel_gzip source output)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${gzipped_dir}
    COMMAND sh -c "gzip -9n -c \"$1\" > \"$2\"" sh ${source} ${output}
    DEPENDS ${source} VERBATIM)
endfunction()

set(gzipped)
foreach(program orvel_tx orvel_rx)
  install(FILES ${linux_dir}/${program}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${PROJECT_SOURCE_DIR}/${program}/${program}.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
  install(FILES ${linux_dir}/org.example.orvel.${program}.metainfo.xml
          DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
  orvel_gzip(${linux_dir}/${program}.1 ${gzipped_dir}/${program}.1.gz)
  install(FILES ${gzipped_dir}/${program}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  list(APPEND gzipped ${gzipped_dir}/${program}.1.gz)
endforeach()
orvel_gzip(${linux_dir}/changelog ${gzipped_dir}/changelog.gz)
list(APPEND gzipped ${gzipped_dir}/changelog.gz)
add_custom_target(orvel_gzipped_docs ALL DEPENDS ${gzipped})
install(FILES ${linux_dir}/copyright ${gzipped_dir}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT debian EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
# One package of everything installed (the default component, "Unspecified") and the debian
# component.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL Unspecified debian)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # orvel_VERSION_ARCH.deb
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "orvel developers <orvel@example.org>")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries' packages (Qt 6 Widgets and SVG, libpulse, the C++ runtime), found by
# dpkg-shlibdeps. The icon is drawn by Qt SVG linked in, so no image format plugin is needed.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A sound server that speaks the PulseAudio protocol.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pipewire-pulse | pulseaudio")
# Lines of at most 79 characters: Debian's limit for an extended description.
set(CPACK_PACKAGE_DESCRIPTION
  "orvel carries live sound one way across a local IPv4 network: orvel_tx
records the default microphone and sends it to the computer named in its
window (or, by a broadcast address, to every computer of the network);
orvel_rx plays what arrives on the default speaker. The sound travels as
G.711 mu-law, 16000 samples per second, mono, in UDP datagrams to port 26002,
unencrypted and without any check of the sender: use it only on networks you
trust.")
