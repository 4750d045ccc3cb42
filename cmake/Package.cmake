# The Debian package upswatch (CPack DEB): everything the folders install,
# with a man page and a bash completion for each program, the settings files
# as conffiles in /etc, and the package's own metadata from packaging/.
# scripts/package.sh builds it for /usr; docs/packaging.md says where
# everything goes and why.

# A man page and a bash completion for each program, both made from the
# program's own --help when it is built, so they never miss an option.
# help2man makes the pages; without it only the completions are made.
find_program(GZIP gzip)
option(BUILD_PROGRAM_DOCS "Make the programs' man pages and bash completions from their --help" ON)
set(project_programs
    "upsinfo|publish the state of one UPS, read from upsd, as the service node UPSInfo"
    "upsinfo-query|ask the UPSInfo service node for the state of the UPS"
    "upswatch|watch UPSes on upsd servers and publish them as the service node UPSWatch"
    "upswatch-query|ask the UPSWatch service node about the UPSes it watches"
    "upsmqtt|publish the UPSes of UPSWatch to an MQTT broker"
    "upsguard|shut this machine down in order before the UPS battery runs out"
    "upsguard-query|ask UPSGuard what it would do now, or rehearse the shutdown"
    "ipc-nodes|list the service nodes registered with the IPC library")
if(BUILD_PROGRAM_DOCS)
  find_package(Python3 COMPONENTS Interpreter)
  find_program(HELP2MAN help2man)
  if(NOT HELP2MAN OR NOT GZIP)
    message(WARNING "help2man (Debian: help2man) or gzip not found: the programs get no man pages")
  endif()
  set(docs_dir ${CMAKE_BINARY_DIR}/program-docs)
  set(docs_outputs "")
  foreach(entry IN LISTS project_programs)
    string(REGEX REPLACE "\\|.*" "" program "${entry}")
    string(REGEX REPLACE "^[^|]*\\|" "" summary "${entry}")
    if(NOT TARGET ${program} OR NOT Python3_Interpreter_FOUND)
      continue()
    endif()
    add_custom_command(OUTPUT ${docs_dir}/${program}.bash ${docs_dir}/${program}.include
      COMMAND ${CMAKE_COMMAND} -E make_directory ${docs_dir}
      COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/packaging/help_docs.py
              $<TARGET_FILE:${program}> ${program} ${CMAKE_INSTALL_FULL_DOCDIR}
              ${docs_dir}/${program}.bash
              ${docs_dir}/${program}.include
      DEPENDS ${program} ${CMAKE_SOURCE_DIR}/packaging/help_docs.py
      COMMENT "Bash completion of ${program}" VERBATIM)
    list(APPEND docs_outputs ${docs_dir}/${program}.bash)
    install(FILES ${docs_dir}/${program}.bash RENAME ${program}
            DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
    if(HELP2MAN AND GZIP)
      add_custom_command(OUTPUT ${docs_dir}/${program}.1.gz
        COMMAND ${HELP2MAN} --no-info --section=1 --name=${summary}
                --include=${docs_dir}/${program}.include --output=${docs_dir}/${program}.1
                $<TARGET_FILE:${program}>
        # -n: no name or time in the archive, so the same page gives the same file.
        COMMAND ${GZIP} -9nf ${docs_dir}/${program}.1
        DEPENDS ${program} ${docs_dir}/${program}.include
        COMMENT "Man page of ${program}" VERBATIM)
      list(APPEND docs_outputs ${docs_dir}/${program}.1.gz)
      install(FILES ${docs_dir}/${program}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    endif()
  endforeach()
  add_custom_target(program_docs ALL DEPENDS ${docs_outputs})
endif()

# The settings files the units read, from the examples. An install over a
# machine that has its own keeps them (in the package dpkg asks, as for any
# conffile). /etc when the prefix is /usr, else PREFIX/etc, where the units
# look for them.
set(project_conffiles upswatch upsguard upsmqtt)
foreach(program IN LISTS project_conffiles)
  set(example ${CMAKE_SOURCE_DIR}/${program}/${program}.conf.example)
  if(NOT TARGET ${program} OR NOT EXISTS ${example})
    continue()
  endif()
  install(CODE "
    ${install_time_etc}
    if(EXISTS \"\$ENV{DESTDIR}\${install_prefix_etc}/${program}.conf\")
      message(STATUS \"Kept: \$ENV{DESTDIR}\${install_prefix_etc}/${program}.conf\")
    else()
      file(INSTALL \"${example}\" DESTINATION \"\${install_prefix_etc}\" RENAME ${program}.conf
           PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    endif()
  ")
endforeach()

# The documents as they lie in the source tree (README.md, docs/, examples/),
# so that the links between them resolve where they are installed, with the
# package's copyright and changelog. The per-program settings examples lie
# beside README.md.
file(GLOB project_docs ${CMAKE_SOURCE_DIR}/docs/*.md)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${project_docs} DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The newest entry of the changelog is the version being built.
file(STRINGS ${CMAKE_SOURCE_DIR}/packaging/changelog changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^upswatch \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog: the first entry is '${changelog_head}', not version "
                      "${PROJECT_VERSION} of CMakeLists.txt: add an entry for ${PROJECT_VERSION} "
                      "at its top (upswatch (${PROJECT_VERSION}) unstable; urgency=medium)")
endif()
if(GZIP)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/changelog.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
    COMMAND ${GZIP} -9nc ${CMAKE_SOURCE_DIR}/packaging/changelog > ${CMAKE_BINARY_DIR}/packaging/changelog.gz
    DEPENDS ${CMAKE_SOURCE_DIR}/packaging/changelog)
  add_custom_target(package_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

# The package. DESTDIR installs, so that the install sees the package's
# prefix (/usr) and not the staging folder: the units' paths are made from it.
set(CPACK_GENERATOR DEB)
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_NAME upswatch)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "UPSWatch developers <upswatch@example.org>")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "watch UPSes through NUT's upsd and shut down in order")
# The long description, without the summary that CPack puts before it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION [[
upswatch watches UPSes on one or several upsd servers of Network UPS Tools,
answers from memory and pushes every change to its subscribers; it logs why
a UPS cannot be read, keeps a history of power events and serves Prometheus
metrics and a web page. upsguard shuts the machines a UPS feeds down in
order before its battery runs out, upsmqtt publishes the UPSes to an MQTT
broker, and upsinfo answers for one UPS as the service node UPSInfo. The
programs talk over an IPC service of their own, across machines over NATS.]])
# Depends from the libraries the programs and libraries link (dpkg-shlibdeps);
# the package's own libraries are found in the staging folder.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY "=")
# upsd is what every program reads; the rest serves one program each.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "nut-server")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "nats-server, mosquitto, prometheus")
# Maintainer scripts: the units are installed and none is enabled (see
# packaging/postinst); the libraries in the public folder need ldconfig's
# trigger.
# Every file under /etc is a conffile, listed once the files are staged.
set(CPACK_PACKAGE_CONFFILES_LIST ${CMAKE_BINARY_DIR}/packaging/conffiles)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/packaging/conffiles.cmake)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/postinst ${CMAKE_SOURCE_DIR}/packaging/prerm
    ${CMAKE_SOURCE_DIR}/packaging/postrm ${CMAKE_SOURCE_DIR}/packaging/triggers
    ${CMAKE_BINARY_DIR}/packaging/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
