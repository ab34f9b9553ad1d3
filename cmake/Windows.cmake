# Pelmora.dll, against the Windows headers and import libraries.
add_library(pelmora SHARED ${PELMORA_SOURCES} src/frame/dll_entry.cpp src/Pelmora.def)
target_include_directories(pelmora
    PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
    PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_compile_definitions(pelmora PRIVATE PELMORA_BUILDING)
target_compile_options(pelmora PRIVATE ${PELMORA_WARNINGS})
target_link_libraries(pelmora PRIVATE setupapi powrprof ole32 oleaut32)
# System DLLs only: the compiler's runtime goes inside the DLL.
target_link_options(pelmora PRIVATE -static-libgcc -static-libstdc++ -static)
set_target_properties(pelmora PROPERTIES
    OUTPUT_NAME Pelmora
    PREFIX ""
    IMPORT_PREFIX "lib"
    IMPORT_SUFFIX ".dll.a")

# The DLL and every host beside it, as Windows finds them.
set_target_properties(pelmora PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
