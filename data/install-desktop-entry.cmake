# Part of `cmake --install`: writes the desktop entry with the executable's installed path (the
# prefix is known only now; `--prefix` may differ from the configured one) and installs it.
# Set by the install rule before this script runs: korvane_desktop_template, korvane_desktop_file,
# korvane_bindir, korvane_datadir, KORVANE_PRODUCT_NAME, KORVANE_IDENTIFIER.
set(korvane_exec "${CMAKE_INSTALL_PREFIX}/${korvane_bindir}/korvane")
configure_file("${korvane_desktop_template}" "${korvane_desktop_file}" @ONLY)
file(INSTALL "${korvane_desktop_file}" DESTINATION "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${korvane_datadir}/applications")
