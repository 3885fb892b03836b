// Descriptor flags and the reports of system-call results on the packet path.
#pragma once

#include "core/error.h"

struct link_socket;
struct tuntap;

// Non-blocking mode (status flags replaced by O_NONBLOCK); fatal on failure.
void set_nonblock(int fd);
// Close-on-exec; fatal on failure.
void set_cloexec(int fd);

// Flag words for reports of failed calls and of every call, and the pause after a failure.
extern unsigned int x_cs_info_level;
extern unsigned int x_cs_verbose_level;
extern unsigned int x_cs_err_delay_ms;

inline void set_check_status(unsigned int info_level, unsigned int verbose_level)
{
    x_cs_info_level = info_level;
    x_cs_verbose_level = verbose_level;
}

inline void reset_check_status()
{
    x_cs_info_level = 0;
    x_cs_verbose_level = 0;
}

inline void set_check_status_error_delay(unsigned int milliseconds) { x_cs_err_delay_ms = milliseconds; }

// An operation that would block is not an error.
inline bool ignore_sys_error(int err) { return err == EAGAIN; }

void x_check_status(int status, const char *description, struct link_socket *sock, struct tuntap *tt);

// Reports a call's result: failures always, every result when the verbose level is shown.
inline void check_status(int status, const char *description, struct link_socket *sock, struct tuntap *tt)
{
    if (status < 0 || check_debug_level(x_cs_verbose_level))
        x_check_status(status, description, sock, tt);
}


// The link socket unit installs the function that names a socket's protocol
// in these reports (a hook, so that this unit does not pull the link code into
// every program); until then the field is empty.
void check_status_set_proto_name(const char *(*fn)(const struct link_socket *sock));
