# Every test fails in bounded time: one that hangs under a fault (a request
# the driver never answers, say) fails at its own TIMEOUT, not at an outer one.
set(PELMORA_TEST_TIMEOUT 300 CACHE STRING "Seconds a test without a bound of its own may run")

function(pelmora_bound_directory_tests)
    get_property(tests DIRECTORY PROPERTY TESTS)
    foreach(test IN LISTS tests)
        get_test_property(${test} TIMEOUT timeout)
        if(NOT timeout)
            set_tests_properties(${test} PROPERTIES TIMEOUT ${PELMORA_TEST_TIMEOUT})
        endif()
    endforeach()
endfunction()

# At the top of each directory that adds tests: bounds them once the whole
# directory is read (a return() included). Tests that gtest_discover_tests
# finds carry their own TIMEOUT.
macro(pelmora_bound_tests)
    cmake_language(DEFER CALL pelmora_bound_directory_tests)
endmacro()
