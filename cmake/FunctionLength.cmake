# The function-length check (scripts/function-length.sh), a test of the
# linux preset: no function of the library or of pelmora-info over 100
# lines. It reads the compile commands, so it needs them written.
option(PELMORA_FUNCTION_LENGTH "Test that no function of the library or pelmora-info is over 100 lines (clang-tidy)" OFF)
if(NOT PELMORA_FUNCTION_LENGTH OR WIN32)
    return()
endif()
# The test command installs clang-tidy (scripts/deps.sh); a check that went
# missing would let a long function back in unseen, so none is left out.
find_program(PELMORA_CLANG_TIDY clang-tidy)
if(NOT PELMORA_CLANG_TIDY)
    message(FATAL_ERROR "The function-length check: clang-tidy not found (Debian package clang-tidy; "
        "scripts/test.sh installs it), or configure with -DPELMORA_FUNCTION_LENGTH=OFF")
endif()
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
set(PELMORA_FUNCTION_LENGTH_JOBS 4)
add_test(NAME function_length
    COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/function-length.sh ${PELMORA_CLANG_TIDY} ${PROJECT_BINARY_DIR}
        ${PELMORA_FUNCTION_LENGTH_JOBS} ${PROJECT_SOURCE_DIR})
set_tests_properties(function_length PROPERTIES
    PROCESSORS ${PELMORA_FUNCTION_LENGTH_JOBS} TIMEOUT ${PELMORA_TEST_TIMEOUT} LABELS lint)
