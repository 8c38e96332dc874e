# Part of `cmake --install`: writes the desktop entry with the executable's installed path (the
# prefix is known only now; `--prefix` may differ from the configured one) and installs it.
# Set by the install rule before this script runs: korvane_desktop_template, korvane_desktop_file,
# korvane_bindir, korvane_datadir, KORVANE_PRODUCT_NAME, KORVANE_IDENTIFIER.
set(korvane_program "${CMAKE_INSTALL_PREFIX}/${korvane_bindir}/korvane")

# `Exec` holds the path as one quoted argument. Inside the quotes `"`, `` ` ``, `$` and `\` take a
# backslash before them, and a `%` is doubled (one alone starts a field code). The key's value is a
# string, whose own escapes are undone before the quoting is read: every backslash is written twice,
# and line breaks, tabs and carriage returns as `\n`, `\t` and `\r`.
set(korvane_exec "${korvane_program}")
string(REPLACE "\\" "\\\\" korvane_exec "${korvane_exec}")
string(REPLACE "\"" "\\\"" korvane_exec "${korvane_exec}")
string(REPLACE "`" "\\`" korvane_exec "${korvane_exec}")
string(REPLACE "$" "\\$" korvane_exec "${korvane_exec}")
string(REPLACE "%" "%%" korvane_exec "${korvane_exec}")
set(korvane_exec "\"${korvane_exec}\"")
string(REPLACE "\\" "\\\\" korvane_exec "${korvane_exec}")
string(REPLACE "\n" "\\n" korvane_exec "${korvane_exec}")
string(REPLACE "\t" "\\t" korvane_exec "${korvane_exec}")
string(REPLACE "\r" "\\r" korvane_exec "${korvane_exec}")

configure_file("${korvane_desktop_template}" "${korvane_desktop_file}" @ONLY)
file(INSTALL "${korvane_desktop_file}" DESTINATION "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${korvane_datadir}/applications")
