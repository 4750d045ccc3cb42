# Run by CPack once the package's files are staged: every file the package
# puts under /etc is a conffile, so that dpkg keeps the operator's changes.
# Writes the list to CONFFILES (set in the CPack configuration).
file(GLOB_RECURSE staged LIST_DIRECTORIES false RELATIVE "${CPACK_TEMPORARY_INSTALL_DIRECTORY}"
     "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/etc/*")
list(SORT staged)
set(lines "")
foreach(file IN LISTS staged)
  string(APPEND lines "/${file}\n")
endforeach()
file(WRITE "${CPACK_PACKAGE_CONFFILES_LIST}" "${lines}")
