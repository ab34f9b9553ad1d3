# A suite that cannot be built must not vanish quietly: with CI set the
# configure step stops and names the missing tool; otherwise one line says
# which suite is left out.
function(pelmora_missing_tool suite tool)
    if(DEFINED ENV{CI} AND NOT "$ENV{CI}" STREQUAL "" AND NOT "$ENV{CI}" STREQUAL "0")
        message(FATAL_ERROR "${suite}: ${tool} not found")
    endif()
    message(NOTICE "-- ${suite} not built: ${tool} not found")
endfunction()
