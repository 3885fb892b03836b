// Descriptor flags and the reports of system-call results.
#include "core/fdmisc.h"

#include "core/buffer.h"
#include "core/misc.h"

// Sets descriptor flags and logs the results of system calls under levels shared by the whole
// process. x_check_status first logs any result at the verbose level, then goes on only for
// failures other than EAGAIN, which it logs at the info level and may follow with a pause. The
// protocol name in both messages comes from an installed hook and is empty without a hook or
// socket.
unsigned int x_cs_info_level = 0;
unsigned int x_cs_verbose_level = 0;
unsigned int x_cs_err_delay_ms = 0;

static const char *(*proto_name_fn)(const struct link_socket *sock) = nullptr;

void check_status_set_proto_name(const char *(*fn)(const struct link_socket *sock)) { proto_name_fn = fn; }

static const char *sock_proto_name(const struct link_socket *sock)
{
    if (!sock)
        return "";
    return proto_name_fn ? proto_name_fn(sock) : "";
}

void set_nonblock(int fd)
{
    if (fcntl(fd, F_SETFL, O_NONBLOCK) < 0)
        msg(LOGF_FATAL | LOGF_SOCKERRNO, "Set socket to non-blocking mode failed");
}

void set_cloexec(int fd)
{
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) < 0)
        msg(LOGF_FATAL | LOGF_ERRNO, "Set FD_CLOEXEC flag on file descriptor failed");
}

void x_check_status(int status, const char *description, struct link_socket *sock, struct tuntap *tt)
{
    // Copied before anything else, because the verbose message below may change errno before the
    // failure is judged.
    const int my_errno = errno;
    (void)tt;  // the device plays no part in the report

    if (check_debug_level(x_cs_verbose_level) && dont_mute(x_cs_verbose_level))
        x_msg(x_cs_verbose_level, "%s %s returned %d", sock_proto_name(sock), description, status);

    if (status >= 0 || ignore_sys_error(my_errno))
        return;

    if (check_debug_level(x_cs_info_level) && dont_mute(x_cs_info_level)) {
        struct gc_arena gc = gc_new();
        x_msg(x_cs_info_level, "%s %s: %s (code=%d)", description, sock_proto_name(sock), strerror_ts(my_errno, &gc),
              my_errno);
        gc_free(&gc);
    }
    // The pause follows every failure that gets this far, even when its message was muted or below
    // the shown level.
    if (x_cs_err_delay_ms)
        sleep_milliseconds(x_cs_err_delay_ms);
}
