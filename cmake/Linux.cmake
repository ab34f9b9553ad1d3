# The library over our own Win32 layer, which answers from the kernel's
# power-supply class.
set(PELMORA_LAYER_SOURCES
    platform/linux/kernel32.cpp
    platform/linux/read_errors.cpp
    platform/linux/tree_opens.cpp
    platform/linux/attributes.cpp
    platform/linux/uevent_records.cpp
    platform/linux/kinds.cpp
    platform/linux/power_state.cpp
    platform/linux/dirents.cpp
    platform/linux/entries.cpp
    platform/linux/reading_call.cpp
    platform/linux/battery_source.cpp
    platform/linux/battery_records.cpp
    platform/linux/device_sets.cpp
    platform/linux/handles.cpp
    platform/linux/battery_requests.cpp
    platform/linux/power_reports.cpp
    platform/linux/charge_control.cpp
    platform/linux/supplies.cpp
    platform/linux/com.cpp
    platform/linux/diagnostics.cpp
    platform/linux/uevents.cpp
    platform/linux/watch_source.cpp)

function(pelmora_configure target)
    target_include_directories(${target}
        PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
        PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/platform/linux)
    target_compile_options(${target} PRIVATE ${PELMORA_WARNINGS})
endfunction()

# The library and the layer are compiled once; the shipped library, the
# static one the benchmarks link and the test build differ only in the test
# seams they link (platform/linux/no_test_controls.cpp, or tests/support).
add_library(pelmora_objects OBJECT ${PELMORA_SOURCES} ${PELMORA_LAYER_SOURCES})
pelmora_configure(pelmora_objects)
target_compile_definitions(pelmora_objects PRIVATE PELMORA_VERSION_NUMBER=${PELMORA_VERSION_NUMBER})
set_target_properties(pelmora_objects PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
# The layer's thread-local state is reached through TLS descriptors where the
# compiler has them (x86-64): a load once resolved, instead of a call to
# __tls_get_addr at every touch, and still right for a library a host loads
# late (Python's ctypes), as the initial-exec model would not be.
include(CheckCXXCompilerFlag)
check_cxx_compiler_flag(-mtls-dialect=gnu2 PELMORA_HAVE_TLS_DESCRIPTORS)
if(PELMORA_HAVE_TLS_DESCRIPTORS)
    target_compile_options(pelmora_objects PRIVATE -mtls-dialect=gnu2)
endif()

add_library(pelmora SHARED $<TARGET_OBJECTS:pelmora_objects> platform/linux/no_test_controls.cpp)
pelmora_configure(pelmora)
set_target_properties(pelmora PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR}
    LINK_DEPENDS ${PROJECT_SOURCE_DIR}/platform/linux/pelmora.map)
# Inline code from the standard headers would otherwise be exported too.
target_link_options(pelmora PRIVATE -Wl,--version-script=${PROJECT_SOURCE_DIR}/platform/linux/pelmora.map)
# Sanitizer runtimes come with the executable, so only a plain build can
# insist that the library resolves every name itself.
if(NOT PELMORA_SANITIZE_ANY)
    target_link_options(pelmora PRIVATE -Wl,--no-undefined)
endif()

# The same objects as a static library, for pelmora-info (which then loads
# nothing but the C library), the tests (which add the test seams of
# tests/support) and the benchmarks (which send the layer's requests
# themselves).
function(pelmora_static_library name)
    add_library(${name} STATIC $<TARGET_OBJECTS:pelmora_objects> ${ARGN})
    pelmora_configure(${name})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/platform/linux)
endfunction()
pelmora_static_library(pelmora_static platform/linux/no_test_controls.cpp)
