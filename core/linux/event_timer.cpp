// Rest timers over timerfd (Linux): a one-shot timer that is a descriptor,
// so that it can be registered in any event set like a socket.
#include "core/event.h"

#include <sys/timerfd.h>
#include <unistd.h>

int event_timer_new()
{
    return timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
}

bool event_timer_arm(int fd, int sec)
{
    struct itimerspec its = {};
    its.it_value.tv_sec = sec;
    return timerfd_settime(fd, 0, &its, nullptr) == 0;
}

bool event_timer_expired(int fd)
{
    const int saved = errno;
    uint64_t expirations = 0;
    const bool expired = read(fd, &expirations, sizeof(expirations)) == (ssize_t)sizeof(expirations);
    errno = saved;
    return expired && expirations > 0;
}
