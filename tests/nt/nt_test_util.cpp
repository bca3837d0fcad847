/*
 * Isolates a test body in a forked process. The child leaves by _exit, skipping the parent's exit
 * handlers and buffered output; -1 means fork failed.
 */
#include "nt_test_util.h"

#include <sys/wait.h>
#include <unistd.h>

namespace nt_test
{

int run_in_child(const std::function<int()> &body)
{
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0)
        _exit(body());
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

} // namespace nt_test
