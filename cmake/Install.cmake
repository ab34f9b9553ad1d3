# What `cmake --install` lays out, and the CMake and pkg-config packages.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set_target_properties(pelmora PROPERTIES EXPORT_NAME Pelmora)
target_include_directories(pelmora PUBLIC $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

install(TARGETS pelmora EXPORT PelmoraTargets
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES include/Pelmora.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(WIN32)
    install(FILES ${PELMORA_DEF} DESTINATION ${CMAKE_INSTALL_LIBDIR} RENAME Pelmora.def)
    if(TARGET pelmora_msvc_import)
        install(FILES ${PELMORA_MSVC_LIB} DESTINATION ${CMAKE_INSTALL_LIBDIR})
    endif()
else()
    install(FILES include/PelmoraLinux.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
    # From the file's directory up to the prefix: ../.. under lib, ../../..
    # under a multiarch lib/x86_64-linux-gnu.
    file(RELATIVE_PATH PELMORA_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
    string(REGEX REPLACE "/$" "" PELMORA_PC_TO_PREFIX "${PELMORA_PC_TO_PREFIX}")
    configure_file(cmake/package/pelmora.pc.in ${CMAKE_BINARY_DIR}/pelmora.pc @ONLY)
    install(FILES ${CMAKE_BINARY_DIR}/pelmora.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endif()
install(FILES README.md LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(config_dir ${CMAKE_INSTALL_LIBDIR}/cmake/Pelmora)
configure_package_config_file(cmake/package/PelmoraConfig.cmake.in ${CMAKE_BINARY_DIR}/PelmoraConfig.cmake
    INSTALL_DESTINATION ${config_dir})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/PelmoraConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(EXPORT PelmoraTargets NAMESPACE Pelmora:: DESTINATION ${config_dir})
install(FILES ${CMAKE_BINARY_DIR}/PelmoraConfig.cmake ${CMAKE_BINARY_DIR}/PelmoraConfigVersion.cmake
    DESTINATION ${config_dir})
# The same package straight from the build tree.
export(EXPORT PelmoraTargets NAMESPACE Pelmora:: FILE ${CMAKE_BINARY_DIR}/PelmoraTargets.cmake)
