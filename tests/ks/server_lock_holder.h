// A child process that holds the server lock of a file, for tests that
// need the lock held elsewhere.
#ifndef KS_SERVER_LOCK_HOLDER_H
#define KS_SERVER_LOCK_HOLDER_H

#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ks/server_lock.h"

namespace ks_test {

class LockHolder {
public:
    // Forks a child that takes the lock and keeps it until stop(); with
    // die set the child ends at once without releasing anything. True
    // once the child holds (or held) the lock.
    bool start(const std::string &path, bool die = false)
    {
        int ready[2], release[2];
        if (pipe(ready) != 0)
            return false;
        if (pipe(release) != 0) {
            close(ready[0]);
            close(ready[1]);
            return false;
        }
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(release[1]);
            char ok = server_lock_set(path.c_str(), nullptr) >= 0 ? 'y' : 'n';
            if (write(ready[1], &ok, 1) != 1 || die)
                _exit(0);
            char c;
            while (read(release[0], &c, 1) > 0) {
            }
            _exit(0);
        }
        close(ready[1]);
        close(release[0]);
        release_fd_ = release[1];
        char ok = 'n';
        bool got = pid_ > 0 && read(ready[0], &ok, 1) == 1 && ok == 'y';
        close(ready[0]);
        if (die)
            stop();
        return got;
    }
    // Lets the child end and waits for it.
    void stop()
    {
        if (release_fd_ >= 0)
            close(release_fd_);
        release_fd_ = -1;
        if (pid_ > 0)
            waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    pid_t pid() const { return pid_; }
    ~LockHolder() { stop(); }

private:
    pid_t pid_ = -1;
    int release_fd_ = -1;
};

} // namespace ks_test

#endif
