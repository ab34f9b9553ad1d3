# What a system installs beside the library and the tool (Linux): the
# services, the manuals, the shell completions and the fleet's rules.
option(PELMORA_DEB "Lay out the install for the Debian package (the deb preset)" OFF)
# Debian's units are under /lib whatever the prefix.
if(PELMORA_DEB)
    set(unit_dir /lib/systemd/system)
else()
    set(unit_dir lib/systemd/system)
endif()
set(PELMORA_SYSTEMD_UNIT_DIR ${unit_dir} CACHE STRING "Where the systemd units go (relative: to the prefix)")
set(dist ${PROJECT_SOURCE_DIR}/dist)

# The units, each with the one sandbox they share and the installed tool.
file(READ ${dist}/systemd/sandbox.conf PELMORA_UNIT_SANDBOX)
string(STRIP "${PELMORA_UNIT_SANDBOX}" PELMORA_UNIT_SANDBOX)
set(PELMORA_UNIT_BINARY ${CMAKE_INSTALL_FULL_BINDIR}/pelmora-info)
set(PELMORA_UNITS pelmora-history.service pelmora-metrics.service)
foreach(unit ${PELMORA_UNITS})
    configure_file(${dist}/systemd/${unit}.in ${CMAKE_BINARY_DIR}/systemd/${unit} @ONLY)
    install(FILES ${CMAKE_BINARY_DIR}/systemd/${unit} DESTINATION ${PELMORA_SYSTEMD_UNIT_DIR})
endforeach()

# The manuals, also in the build tree's own manual path (systemd-analyze
# verify looks up the units' Documentation= there).
set(PELMORA_MANUALS ${dist}/man/pelmora-info.1 ${dist}/man/pelmora.3)
foreach(manual ${PELMORA_MANUALS})
    get_filename_component(name ${manual} NAME)
    string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section ${name})
    configure_file(${manual} ${CMAKE_BINARY_DIR}/man/man${section}/${name} COPYONLY)
    # The package installs them compressed.
    if(NOT PELMORA_DEB)
        install(FILES ${manual} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
    endif()
endforeach()

# The completions, each made from the one list of the tool's options.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(completions ${CMAKE_BINARY_DIR}/completions)
set(PELMORA_COMPLETIONS
    bash ${completions}/pelmora-info share/bash-completion/completions
    zsh ${completions}/_pelmora-info share/zsh/vendor-completions
    fish ${completions}/pelmora-info.fish share/fish/vendor_completions.d)
set(outputs "")
while(PELMORA_COMPLETIONS)
    list(POP_FRONT PELMORA_COMPLETIONS shell output destination)
    add_custom_command(OUTPUT ${output}
        COMMAND ${Python3_EXECUTABLE} ${dist}/completions/generate.py ${dist}/completions/options.txt ${shell} ${output}
        DEPENDS ${dist}/completions/generate.py ${dist}/completions/options.txt
        COMMENT "Making the ${shell} completion")
    install(FILES ${output} DESTINATION ${destination})
    list(APPEND outputs ${output})
endwhile()
add_custom_target(pelmora_completions ALL DEPENDS ${outputs})

# The fleet's alerting and recording rules and its dashboard, for those
# who run Prometheus and Grafana to take.
install(FILES ${dist}/prometheus/pelmora.rules.yml ${dist}/grafana/pelmora-fleet.json
    DESTINATION ${CMAKE_INSTALL_DATADIR}/pelmora)

include(${PROJECT_SOURCE_DIR}/cmake/Package.cmake)
