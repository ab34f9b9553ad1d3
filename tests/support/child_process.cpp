#include "child_process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

ChildResult run_in_child(const std::function<int(std::string& output)>& body, rlim_t descriptor_limit)
{
    ChildResult result;
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return result;
    // What the test printed so far is printed once, not again by the child.
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        close(pipe_fds[0]);
        const rlimit low = {descriptor_limit, descriptor_limit};
        if (descriptor_limit > 0 && setrlimit(RLIMIT_NOFILE, &low) != 0) _exit(2);
        std::string output;
        const int status = body(output);
        for (std::size_t sent = 0; sent < output.size();) {
            const ssize_t wrote = write(pipe_fds[1], output.data() + sent, output.size() - sent);
            if (wrote <= 0) break;
            sent += static_cast<std::size_t>(wrote);
        }
        _exit(status);
    }
    close(pipe_fds[1]);
    if (child < 0) {
        close(pipe_fds[0]);
        return result;
    }
    char buffer[512];
    for (ssize_t got; (got = read(pipe_fds[0], buffer, sizeof(buffer))) > 0;) {
        result.output.append(buffer, static_cast<std::size_t>(got));
    }
    close(pipe_fds[0]);
    int status = 0;
    if (waitpid(child, &status, 0) == child && WIFEXITED(status)) result.status = WEXITSTATUS(status);
    return result;
}
