# The Windows release archive, quelmere-VERSION-windows-x64.zip: unpacked
# into the tool set's root, bin\quelmere.exe lands beside bin\ssh.exe.
#   cpack -G ZIP  (in the build directory; scripts/package-windows.sh)
install(TARGETS quelmere RUNTIME DESTINATION bin)
install(FILES examples/quelmere-windows.conf DESTINATION etc RENAME quelmere.conf)
install(FILES dist/windows/defaults DESTINATION etc)
install(FILES dist/windows/README.txt DESTINATION .)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME quelmere)
set(CPACK_PACKAGE_FILE_NAME quelmere-${PROJECT_VERSION}-windows-x64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_STRIP_FILES ON)
include(CPack)
