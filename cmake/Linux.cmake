# The library over our own Win32 layer, which answers from the kernel's
# power-supply class.
set(PELMORA_LAYER_SOURCES
    platform/linux/kernel.cpp
    platform/linux/sysfs.cpp
    platform/linux/battery_records.cpp
    platform/linux/devices.cpp
    platform/linux/power.cpp
    platform/linux/com.cpp)

function(pelmora_configure target)
    target_include_directories(${target}
        PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
        PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/platform/linux)
    target_compile_options(${target} PRIVATE ${PELMORA_WARNINGS})
endfunction()

add_library(pelmora SHARED ${PELMORA_SOURCES} ${PELMORA_LAYER_SOURCES})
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
if(NOT CMAKE_CXX_FLAGS MATCHES "sanitize")
    target_link_options(pelmora PRIVATE -Wl,--no-undefined)
endif()

if(PELMORA_BUILD_TESTS)
    # The same sources with the layer's test hooks compiled in, for tests
    # only: nothing a host links can inject faults.
    add_library(pelmora_testable STATIC ${PELMORA_SOURCES} ${PELMORA_LAYER_SOURCES})
    pelmora_configure(pelmora_testable)
    target_include_directories(pelmora_testable PUBLIC ${PROJECT_SOURCE_DIR}/platform/linux)
    target_compile_definitions(pelmora_testable PUBLIC PELMORA_LAYER_TEST_CONTROLS)
endif()

if(PELMORA_BUILD_BENCH)
    # The production sources, linked statically into the benchmarks so they
    # can send the layer's requests themselves.
    add_library(pelmora_static STATIC ${PELMORA_SOURCES} ${PELMORA_LAYER_SOURCES})
    pelmora_configure(pelmora_static)
    target_include_directories(pelmora_static PUBLIC ${PROJECT_SOURCE_DIR}/platform/linux)
endif()
