# The Windows release archive, quelmere-VERSION-windows-x64.zip: unpacked
# into the tool set's root, bin\quelmere.exe lands beside bin\ssh.exe.
#   cpack -G ZIP  (in the build directory; scripts/package-windows.sh)
install(TARGETS quelmere RUNTIME DESTINATION bin)
# Text files with Windows line ends, for Notepad and the like; copied again
# whenever the source changes.
# The installer's configuration and README are its own, written for its
# layout (scripts/package-windows.sh takes them from crlf/msi).
foreach(text IN ITEMS "examples/quelmere-windows.conf;etc/quelmere.conf" "dist/windows/defaults;etc/defaults"
                      "dist/windows/README.txt;README.txt" "dist/windows/quelmere.conf;msi/quelmere.conf"
                      "dist/windows/README-installer.txt;msi/README.txt")
  list(GET text 0 from)
  list(GET text 1 to)
  configure_file(${from} ${CMAKE_BINARY_DIR}/crlf/${to} @ONLY NEWLINE_STYLE CRLF)
endforeach()
install(FILES ${CMAKE_BINARY_DIR}/crlf/etc/quelmere.conf ${CMAKE_BINARY_DIR}/crlf/etc/defaults DESTINATION etc)
install(FILES ${CMAKE_BINARY_DIR}/crlf/README.txt DESTINATION .)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME quelmere)
set(CPACK_PACKAGE_FILE_NAME quelmere-${PROJECT_VERSION}-windows-x64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_STRIP_FILES ON)
include(CPack)
