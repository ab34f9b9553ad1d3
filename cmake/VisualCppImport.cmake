# Pelmora.lib, the import library for Visual C++ hosts, made from the .def
# with llvm-dlltool. The .def's "name=internal" bindings are the DLL's own
# business; an import library needs only the exported names.
find_program(PELMORA_LLVM_DLLTOOL NAMES llvm-dlltool)
if(NOT PELMORA_LLVM_DLLTOOL)
    pelmora_missing_tool("Pelmora.lib for Visual C++ hosts" llvm-dlltool)
    return()
endif()
if(PELMORA_MACHINE STREQUAL "x64")
    set(PELMORA_DLLTOOL_MACHINE i386:x86-64)
else()
    set(PELMORA_DLLTOOL_MACHINE i386)
endif()
set(PELMORA_IMPORT_DEF ${CMAKE_BINARY_DIR}/Pelmora-import.def)
set(PELMORA_MSVC_LIB ${CMAKE_BINARY_DIR}/bin/Pelmora.lib)
add_custom_command(
    OUTPUT ${PELMORA_MSVC_LIB}
    COMMAND ${CMAKE_COMMAND} -DIN=${PELMORA_DEF} -DOUT=${PELMORA_IMPORT_DEF} -P ${PROJECT_SOURCE_DIR}/cmake/ExportNames.cmake
    COMMAND ${PELMORA_LLVM_DLLTOOL} -m ${PELMORA_DLLTOOL_MACHINE} -d ${PELMORA_IMPORT_DEF} -D Pelmora.dll -l ${PELMORA_MSVC_LIB}
    DEPENDS ${PELMORA_DEF} ${PROJECT_SOURCE_DIR}/cmake/ExportNames.cmake
    COMMENT "Visual C++ import library Pelmora.lib")
add_custom_target(pelmora_msvc_import ALL DEPENDS ${PELMORA_MSVC_LIB})
