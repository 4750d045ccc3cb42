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
