// Status output: a line sink to a file (rewritten from its start, cut to the
// report's length, mode 0600), to the log and to a virtual output.
#pragma once

#include "core/buffer.h"
#include "core/otime.h"

inline constexpr unsigned int STATUS_MODE_READ = 0x1;
inline constexpr unsigned int STATUS_MODE_WRITE = 0x2;

struct status_output {
    unsigned int flags;
    char *filename;  // set only when the file was opened
    int fd;
    int msglevel;  // flag word for copies to the log, or -1
    const struct virtual_output *vout;
    struct buffer read_buf;  // bytes read but not consumed (read mode only)
    struct event_timeout et;
    bool errors;  // once set, nothing more of this report is written anywhere
    // A write to the file failed (the warning was given) and no report has
    // been written whole since.
    bool write_failed;
};

struct status_output *status_open(const char *filename, int refresh_freq, int msglevel,
                                  const struct virtual_output *vout, unsigned int flags);
// False when the last report met an error or the file's last report was not
// written whole (a later whole report clears it), or when closing failed.
bool status_close(struct status_output *so);
bool status_trigger(struct status_output *so);
bool status_trigger_tv(struct status_output *so, struct timeval *tv);
// Back to the file's start: before a report is rewritten, or to read it again.
// The new report is tried whatever the last one met.
void status_reset(struct status_output *so);
void status_printf(struct status_output *so, const char *format, ...) CORVANE_PRINTF(2, 3);
// Ends a report: the file is cut after it.
void status_flush(struct status_output *so);
// Reads one line into buf (without CR/LF); true when a byte was taken.
bool status_read(struct status_output *so, struct buffer *buf);

inline unsigned int status_rw_flags(const struct status_output *so) { return so ? so->flags : 0; }

const char *print_status_mode(unsigned int mode);
