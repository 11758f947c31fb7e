#pragma once
// Descriptor pressure on demand: the step of a file operation that opens one descriptor too many
// fails with "too many open files", as it does on a node that runs short of them.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

namespace vemo::test {

// Leaves exactly one descriptor free below the soft limit while it lives, so that the next open
// takes it and the one after fails with "too many open files". The limit applies to the whole
// process: use it where no other thread opens anything meanwhile.
class OneDescriptorLeft {
public:
    OneDescriptorLeft() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit low = saved_;
        low.rlim_cur = 64;
        if (::setrlimit(RLIMIT_NOFILE, &low) != 0) throw std::runtime_error("setrlimit");
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held_.push_back(fd);
        if (held_.empty()) throw std::runtime_error("no descriptor free below 64");
        ::close(held_.back());
        held_.pop_back();
    }
    ~OneDescriptorLeft() {
        for (int fd : held_) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    OneDescriptorLeft(const OneDescriptorLeft&) = delete;
    OneDescriptorLeft& operator=(const OneDescriptorLeft&) = delete;

private:
    rlimit saved_{};
    std::vector<int> held_;
};

}  // namespace vemo::test
