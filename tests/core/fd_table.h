// A descriptor table held full for the length of a scope, as a server at its
// descriptor limit has it: the soft limit is lowered a little above the
// descriptors open now and the rest is filled, but for `spare` slots. The
// limit and the slots come back when it goes. The sanitizers' type checks
// probe memory through a pipe: take the fixture's members' addresses before
// the table is full.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <vector>

namespace fd_test {

class FullDescriptorTable {
  public:
    explicit FullDescriptorTable(int spare = 0)
    {
        ok_ = getrlimit(RLIMIT_NOFILE, &saved_) == 0;
        int highest = 2;
        for (int fd = 0; fd < 4096; ++fd)
            if (fcntl(fd, F_GETFD) >= 0)
                highest = fd;
        struct rlimit low = saved_;
        low.rlim_cur = (rlim_t)highest + 64;
        ok_ = ok_ && low.rlim_cur <= saved_.rlim_cur && setrlimit(RLIMIT_NOFILE, &low) == 0;
        const int base = ok_ ? open("/dev/null", O_RDONLY | O_CLOEXEC) : -1;
        ok_ = ok_ && base >= 0;
        if (base >= 0)
            held_.push_back(base);
        for (int fd; ok_ && (fd = fcntl(base, F_DUPFD_CLOEXEC, 0)) >= 0;)
            held_.push_back(fd);
        ok_ = ok_ && errno == EMFILE;
        release(spare);
    }
    ~FullDescriptorTable()
    {
        release((int)held_.size());
        setrlimit(RLIMIT_NOFILE, &saved_);
    }
    FullDescriptorTable(const FullDescriptorTable &) = delete;
    FullDescriptorTable &operator=(const FullDescriptorTable &) = delete;

    // The table was filled.
    bool ok() const { return ok_; }
    // Frees n more slots.
    void release(int n)
    {
        for (; n > 0 && !held_.empty(); --n) {
            close(held_.back());
            held_.pop_back();
        }
    }

  private:
    struct rlimit saved_ {};
    std::vector<int> held_;
    bool ok_ = false;
};

} // namespace fd_test
