# Installs the framework for programs that build nodes of their own: headers,
# the static framework library, the wire, platform and IPC service libraries
# it needs, and a CMake package (find_package(upsinfo) -> upsinfo::framework).
include(CMakePackageConfigHelpers)

install(TARGETS framework wire platform wqxipc32 EXPORT upsinfoTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/framework/include/framework
                  ${CMAKE_SOURCE_DIR}/wire/include/wire
                  ${CMAKE_SOURCE_DIR}/ipc-service/include/wqxipc
                  ${CMAKE_SOURCE_DIR}/platform/include/platform
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT upsinfoTargets NAMESPACE upsinfo::
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/upsinfo)

file(WRITE ${CMAKE_BINARY_DIR}/upsinfoConfig.cmake.in
     "@PACKAGE_INIT@\ninclude(\"\${CMAKE_CURRENT_LIST_DIR}/upsinfoTargets.cmake\")\n")
configure_package_config_file(${CMAKE_BINARY_DIR}/upsinfoConfig.cmake.in
                              ${CMAKE_BINARY_DIR}/upsinfoConfig.cmake
                              INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/upsinfo)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/upsinfoConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/upsinfoConfig.cmake ${CMAKE_BINARY_DIR}/upsinfoConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/upsinfo)

# Versioned sonames for the project's own shared libraries, and for the test
# doubles that stand in for them, so that a double in front of the library
# path still takes the place of the library the programs link (their
# DT_NEEDED names the soname). The unversioned name stays, as a link to the
# same file: the platform's loader opens libwqxipc32.so and libgcipcomm.so by
# that name. The version is project_soversion (InstallLayout.cmake).
function(project_shared_libraries folder out)
  get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(below DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
  set(found "")
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(name ${target} OUTPUT_NAME)
    if(NOT name)
      set(name ${target})
    endif()
    if(type STREQUAL "SHARED_LIBRARY" AND name MATCHES "^(upsplatform|wqxipc32.*|gcipcomm.*)$")
      list(APPEND found ${target})
    endif()
  endforeach()
  foreach(sub IN LISTS below)
    project_shared_libraries(${sub} more)
    list(APPEND found ${more})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()
project_shared_libraries(${CMAKE_SOURCE_DIR} project_libraries)
set_target_properties(${project_libraries} PROPERTIES VERSION ${PROJECT_VERSION}
                      SOVERSION ${project_soversion})

include(Package)
