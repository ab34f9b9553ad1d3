// A test body run in a forked child, for what must not reach the test
// process: a lower descriptor limit and the descriptors it fills, a network
// or mount namespace of its own.
#pragma once

#include <sys/resource.h>

#include <functional>
#include <string>

struct ChildResult {
    int status = -1;     // the child's exit status; -1 when it could not be made or did not exit
    std::string output;  // what the body left in its string
};

// Runs `body` in a child and waits for it. The child exits with body's
// return; the string body fills reaches the parent through a pipe. A
// `descriptor_limit` above 0 is set in the child before body runs.
ChildResult run_in_child(const std::function<int(std::string& output)>& body, rlim_t descriptor_limit = 0);
