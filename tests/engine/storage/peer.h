// A second process for tests of what happens between processes: the body
// runs in a forked child; both sides step each other through two pipes.
// Fork the peer before the test opens any file, so that the child starts
// with no inherited open files.
#pragma once

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

namespace storage_test {

class Peer {
public:
    explicit Peer(const std::function<int(Peer&)>& body) {
        if (::pipe(to_child_) != 0 || ::pipe(to_parent_) != 0) std::abort();
        pid_ = ::fork();
        if (pid_ == 0) {
            child_ = true;
            int rc = body(*this);
            ::_exit(rc);
        }
    }
    ~Peer() {
        if (!child_ && pid_ > 0 && !joined_) join();
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // Lets the other side go on.
    void signal() {
        char c = 1;
        if (::write(child_ ? to_parent_[1] : to_child_[1], &c, 1) != 1) std::abort();
    }
    // Waits for the other side's signal; false on timeout or end.
    bool wait(int timeout_ms = 10000) {
        int fd = child_ ? to_child_[0] : to_parent_[0];
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) != 1) return false;
        char c;
        return ::read(fd, &c, 1) == 1;
    }
    // Waits for the child to end; returns its exit status (-1 when killed).
    int join() {
        joined_ = true;
        int status = 0;
        if (::waitpid(pid_, &status, 0) != pid_) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    int to_child_[2] = {-1, -1};
    int to_parent_[2] = {-1, -1};
    pid_t pid_ = -1;
    bool child_ = false;
    bool joined_ = false;
};

}  // namespace storage_test
