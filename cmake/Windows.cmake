# Pelmora.dll, against the Windows headers and import libraries.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(PELMORA_DEF ${PROJECT_SOURCE_DIR}/src/Pelmora64.def)
    set(PELMORA_MACHINE x64)
else()
    set(PELMORA_DEF ${PROJECT_SOURCE_DIR}/src/Pelmora.def)
    set(PELMORA_MACHINE x86)
endif()
enable_language(RC)
configure_file(src/frame/version.rc.in ${CMAKE_BINARY_DIR}/version.rc @ONLY)
add_library(pelmora SHARED ${PELMORA_SOURCES} src/watch/watch_windows.cpp src/power/supplies_windows.cpp src/device/battery_source_windows.cpp src/frame/dll_entry.cpp src/frame/msvc_abi.cpp
    ${CMAKE_BINARY_DIR}/version.rc ${PELMORA_DEF})
target_include_directories(pelmora
    PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
    PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_compile_definitions(pelmora PRIVATE PELMORA_BUILDING PELMORA_VERSION_NUMBER=${PELMORA_VERSION_NUMBER})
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

include(cmake/VisualCppImport.cmake)
