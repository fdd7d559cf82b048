# Where `cmake --install` puts things, and the two Debian packages CPack
# makes from them: "quelmere" (the client, component client) and
# "quelmere-server" (the server scripts, component server).
include(GNUInstallDirs)

# The names the server program is installed under: each step of a run, the
# gate, prune and the report (the same list as protocol/steps.cpp's, which a
# unit test holds them to).
set(QUELMERE_SERVER_NAMES dunfeld_prepare dunfeld_finished dunfeld_release dunfeld_record dunfeld_check
    dunfeld_gate dunfeld_prune dunfeld_report dunfeld_replicate)

# The man pages, from scdoc sources, compressed as Debian ships them.
option(QUELMERE_MAN "Build and install the man pages (needs scdoc)" ON)
set(QUELMERE_MAN_PAGES quelmere.1 quelmere.conf.5 dunfeld.8 dunfeld_report.8 dunfeld_replicate.8)
if(QUELMERE_MAN)
  find_program(SCDOC scdoc)
  if(NOT SCDOC)
    message(FATAL_ERROR "scdoc not found: the man pages need it (Debian: apt-get install scdoc), or configure with -DQUELMERE_MAN=OFF")
  endif()
  set(man_outputs)
  foreach(page IN LISTS QUELMERE_MAN_PAGES)
    set(out ${CMAKE_BINARY_DIR}/man/${page}.gz)
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      # Not a pipe: scdoc's failure must fail the build, never leave an empty page.
      COMMAND sh -c "'${SCDOC}' < '${CMAKE_SOURCE_DIR}/doc/${page}.scd' > '${out}.roff' && gzip -9nc '${out}.roff' > '${out}'"
      DEPENDS ${CMAKE_SOURCE_DIR}/doc/${page}.scd
      VERBATIM)
    list(APPEND man_outputs ${out})
  endforeach()
  add_custom_target(man ALL DEPENDS ${man_outputs})
  install(FILES ${CMAKE_BINARY_DIR}/man/quelmere.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT client)
  install(FILES ${CMAKE_BINARY_DIR}/man/quelmere.conf.5.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man5 COMPONENT client)
  # Each name of the server script finds the page.
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/man)
  set(server_pages ${CMAKE_BINARY_DIR}/man/dunfeld.8.gz ${CMAKE_BINARY_DIR}/man/dunfeld_report.8.gz
      ${CMAKE_BINARY_DIR}/man/dunfeld_replicate.8.gz)
  foreach(step IN LISTS QUELMERE_SERVER_NAMES)
    if(step STREQUAL "dunfeld_report" OR step STREQUAL "dunfeld_replicate")
      continue()
    endif()
    file(CREATE_LINK dunfeld.8.gz ${CMAKE_BINARY_DIR}/man/${step}.8.gz SYMBOLIC)
    list(APPEND server_pages ${CMAKE_BINARY_DIR}/man/${step}.8.gz)
  endforeach()
  install(FILES ${server_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT server)
endif()

# The Debian changelog of both packages, compressed as Debian ships it.
set(changelog ${CMAKE_BINARY_DIR}/debian/changelog.gz)
add_custom_command(OUTPUT ${changelog}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/debian
  COMMAND sh -c "gzip -9n < '${CMAKE_SOURCE_DIR}/dist/debian/changelog' > '${changelog}'"
  DEPENDS ${CMAKE_SOURCE_DIR}/dist/debian/changelog
  VERBATIM)
add_custom_target(changelog ALL DEPENDS ${changelog})
install(FILES ${changelog} DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT client)
install(FILES ${changelog} DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/quelmere-server COMPONENT server)

# The client.
install(TARGETS quelmere RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT client)
install(FILES examples/quelmere-linux.conf examples/quelmere-windows.conf
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT client)
install(FILES README.md dist/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT client)
# Read before the configuration on every run; shipped so that a missing file
# is not reported each time.
# In /etc for the prefix /usr (as for the packages), else below the prefix.
install(CODE "
  set(etc \"\${CMAKE_INSTALL_PREFIX}/etc\")
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(etc /etc)
  endif()
  file(INSTALL \"${CMAKE_SOURCE_DIR}/dist/defaults\" DESTINATION \"\${etc}/quelmere\")" COMPONENT client)
set(CPACK_DEBIAN_CLIENT_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/dist/debian/conffiles)
# The unit names the program where this install puts it: the prefix is only
# known when installing (--prefix, or /usr for the packages).
install(CODE "
  set(CMAKE_INSTALL_FULL_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  configure_file(\"${CMAKE_SOURCE_DIR}/dist/systemd/quelmere.service.in\"
    \"${CMAKE_BINARY_DIR}/systemd/quelmere.service\" @ONLY)" COMPONENT client)
install(FILES ${CMAKE_BINARY_DIR}/systemd/quelmere.service dist/systemd/quelmere.timer
  DESTINATION lib/systemd/system COMPONENT client)

# The server: one program under each of its names. The clients run the steps
# as /usr/sbin/NAME, so a server is installed with the prefix /usr.
install(TARGETS dunfeld RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT server)
set(server_names)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/server-names)
foreach(name IN LISTS QUELMERE_SERVER_NAMES)
  file(CREATE_LINK dunfeld ${CMAKE_BINARY_DIR}/server-names/${name} SYMBOLIC)
  list(APPEND server_names ${CMAKE_BINARY_DIR}/server-names/${name})
endforeach()
install(FILES ${server_names} DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT server)
# The server's own pruning, per backup account: systemctl enable --now dunfeld-prune@USER.timer
install(FILES dist/systemd/dunfeld-prune@.service dist/systemd/dunfeld-prune@.timer
  dist/systemd/dunfeld-replicate@.service dist/systemd/dunfeld-replicate@.timer
  DESTINATION lib/systemd/system COMPONENT server)
# install.sh sets up the account; it installs the program from beside itself.
install(PROGRAMS server/install.sh DESTINATION ${CMAKE_INSTALL_DATADIR}/quelmere-server COMPONENT server)
install(TARGETS dunfeld RUNTIME DESTINATION ${CMAKE_INSTALL_DATADIR}/quelmere-server COMPONENT server)
install(CODE "
  set(CMAKE_INSTALL_FULL_SBINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}\")
  configure_file(\"${CMAKE_SOURCE_DIR}/dist/systemd/dunfeld-report@.service.in\"
    \"${CMAKE_BINARY_DIR}/systemd/dunfeld-report@.service\" @ONLY)" COMPONENT server)
install(FILES ${CMAKE_BINARY_DIR}/systemd/dunfeld-report@.service dist/systemd/dunfeld-report@.timer
  DESTINATION lib/systemd/system COMPONENT server)
install(FILES dist/debian/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/quelmere-server COMPONENT server)
install(CODE "
  if(NOT CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    message(WARNING \"The clients run the server scripts as /usr/sbin/dunfeld_*: install a server with --prefix /usr\")
  endif()" COMPONENT server)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quelmere)
set(CPACK_PACKAGE_VENDOR "the quelmere developers")
set(QUELMERE_MAINTAINER "quelmere developers <quelmere@example.org>" CACHE STRING "Maintainer field of the packages")
set(CPACK_PACKAGE_CONTACT "${QUELMERE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL client server)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME quelmere)
set(CPACK_DEBIAN_CLIENT_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_CLIENT_PACKAGE_DEPENDS "rsync, openssh-client")
set(CPACK_COMPONENT_CLIENT_DESCRIPTION "unattended backups to a server over ssh and rsync
quelmere backs up this machine to a backup server: each run copies the
configured directories with rsync over ssh into a new snapshot whose
unchanged files are hard links to the earlier ones, logs every step and
mails the outcome. Snapshots are plain directory trees on the server.
This package holds the client, its man pages, systemd service and timer,
and example configurations. The server side is in quelmere-server.")
set(CPACK_DEBIAN_SERVER_PACKAGE_NAME quelmere-server)
# dunfeld_report is a built program: the package is no longer for all architectures.
set(CPACK_DEBIAN_SERVER_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "rsync, openssh-server, bubblewrap")
set(CPACK_COMPONENT_SERVER_DESCRIPTION "server side of quelmere backups
The steps a quelmere client runs on its backup server over ssh: they
keep each client's snapshots with latest, previous and lastgood links,
lock a client's runs against each other and expire old snapshots; the
gate that confines each client's key to its own backups; and
dunfeld_report, a report on all clients for people and monitoring, with a
systemd timer for the morning. Also install.sh, which sets up the backup
account and authorizes client keys.")
include(CPack)
