# What the install and the Debian package need before the folders add their
# targets: where the documentation goes and how a systemd unit is installed.
# The package itself is put together at the end (Package.cmake), once every
# target is known.

# The package is named upswatch, so its documentation folder is too (Debian
# looks there for the copyright and the changelog). A folder given on the
# command line wins.
if(NOT CMAKE_INSTALL_DOCDIR OR CMAKE_INSTALL_DOCDIR STREQUAL "${CMAKE_INSTALL_DATAROOTDIR}/doc/${PROJECT_NAME}")
  set(CMAKE_INSTALL_DOCDIR "${CMAKE_INSTALL_DATAROOTDIR}/doc/upswatch")
  GNUInstallDirs_get_absolute_install_dir(CMAKE_INSTALL_FULL_DOCDIR CMAKE_INSTALL_DOCDIR DOCDIR)
endif()

# The soname version of the project's shared libraries (set in Install.cmake
# once every library is known). While the major version is 0 every minor
# version may change the interface, as the CMake packages' SameMinorVersion
# says.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(project_soversion ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
else()
  set(project_soversion ${PROJECT_VERSION_MAJOR})
endif()

# The folder of the settings files for the install prefix at install time,
# in install_prefix_etc: /etc for the prefix /usr, else PREFIX/etc (as
# GNUInstallDirs has it). For install(CODE).
set(install_time_etc [[
  if(CMAKE_INSTALL_PREFIX MATCHES "^/usr/?$")
    set(install_prefix_etc /etc)
  else()
    set(install_prefix_etc "${CMAKE_INSTALL_PREFIX}/etc")
  endif()
]])

# install_systemd_unit(TEMPLATE DESTINATION): installs the unit made from
# TEMPLATE (a .service.in beside the calling CMakeLists.txt) into DESTINATION
# (relative to the prefix, or absolute). The template's
# @CMAKE_INSTALL_FULL_BINDIR@, @CMAKE_INSTALL_FULL_DOCDIR@ and
# @CMAKE_INSTALL_FULL_SYSCONFDIR@ are filled in at install time, from the
# prefix the install is given (cmake --install --prefix X, or the package's
# /usr), not the one the build was configured with, so ExecStart= names the
# program that was installed and --config the settings file installed with it.
#
# The unit is written straight to where it goes, not to the build folder, so
# that two installs to different prefixes at once (a package and a test's
# install) never share a file.
function(install_systemd_unit template destination)
  get_filename_component(unit ${template} NAME_WLE)
  set(source ${CMAKE_CURRENT_SOURCE_DIR}/${template})
  install(CODE "
    ${install_time_etc}
    set(CMAKE_INSTALL_FULL_SYSCONFDIR \"\${install_prefix_etc}\")
    set(CMAKE_INSTALL_FULL_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
    set(CMAKE_INSTALL_FULL_DOCDIR \"${CMAKE_INSTALL_DOCDIR}\")
    set(unit_dir \"${destination}\")
    foreach(var CMAKE_INSTALL_FULL_BINDIR CMAKE_INSTALL_FULL_DOCDIR unit_dir)
      if(NOT IS_ABSOLUTE \"\${\${var}}\")
        set(\${var} \"\${CMAKE_INSTALL_PREFIX}/\${\${var}}\")
      endif()
    endforeach()
    set(made \"\$ENV{DESTDIR}\${unit_dir}/${unit}\")
    message(STATUS \"Installing: \${made}\")
    configure_file(\"${source}\" \"\${made}\" @ONLY)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${made}\")
  ")
endfunction()
