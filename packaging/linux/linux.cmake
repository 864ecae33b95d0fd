# Linux: a desktop entry for each program, and what CPack's .deb says about itself. Included from
# cmake/Packaging.cmake; the programs install to bin/ by their own CMakeLists.txt.
include(GNUInstallDirs)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/orvel_tx.desktop ${CMAKE_CURRENT_LIST_DIR}/orvel_rx.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # orvel_VERSION_ARCH.deb
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "orvel developers <orvel@example.org>")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries' packages (Qt 6, libpulse, the C++ runtime), found by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A sound server that speaks the PulseAudio protocol.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pipewire-pulse | pulseaudio")
set(CPACK_PACKAGE_DESCRIPTION
  "orvel carries live sound one way across a local IPv4 network: orvel_tx records
the default microphone and sends it to the computer named in its window (or, by
a broadcast address, to every computer of the network); orvel_rx plays what
arrives on the default speaker. The sound travels as G.711 mu-law, 16000 samples
per second, mono, in UDP datagrams to port 26002, unencrypted and without any
check of the sender: use it only on networks you trust.")
