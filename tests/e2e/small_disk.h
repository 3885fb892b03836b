// A tiny file system for the tests of a full disk: a tmpfs of one page,
// filled by a filler file and freed by removing it.
#pragma once

#include <sys/prctl.h>
#include <sys/stat.h>

#include <cerrno>

#include "e2e/server_net.h"

namespace server_e2e {

// A tmpfs of one page, mounted in a private mount namespace that a sleeping
// holder keeps (it dies with the test process); the daemons and the test
// reach it through /proc/<holder>/root. When the holder ends, the namespace
// and the tmpfs go with it.
class SmallDisk {
  public:
    explicit SmallDisk(const std::string &mount_point) : mount_point_(mount_point)
    {
        mkdir(mount_point.c_str(), 0700);
        holder_ = fork();
        if (holder_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            const std::string size = "size=" + std::to_string(sysconf(_SC_PAGESIZE));
            execlp("unshare", "unshare", "-m", "--propagation", "private", "sh", "-c",
                   "mount -t tmpfs -o \"$1\" tmpfs \"$0\" && exec sleep 300", mount_point.c_str(), size.c_str(),
                   (char *)nullptr);
            _exit(127);
        }
        // Mounted once the holder's view of the directory is another file system.
        struct stat outside, inside;
        ok = stat(mount_point.c_str(), &outside) == 0 &&
             eventually([&] { return stat(path("").c_str(), &inside) == 0 && inside.st_dev != outside.st_dev; },
                        5000);
    }
    ~SmallDisk() { e2e::end_child(&holder_, SIGKILL); }
    SmallDisk(const SmallDisk &) = delete;
    SmallDisk &operator=(const SmallDisk &) = delete;

    std::string path(const std::string &name) const
    {
        return "/proc/" + std::to_string(holder_) + "/root" + mount_point_ + "/" + name;
    }

    // Takes whatever room is left with the filler; true when the disk is full.
    bool fill() const
    {
        const int fd = open(path("filler").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd < 0)
            return false;
        const char block[512] = {};
        while (write(fd, block, sizeof block) > 0) {
        }
        const int err = errno;
        close(fd);
        return err == ENOSPC;
    }

    // Gives the filler's room back.
    bool free_room() const { return unlink(path("filler").c_str()) == 0; }

    bool ok = false;

  private:
    std::string mount_point_;
    pid_t holder_ = -1;
};

} // namespace server_e2e
