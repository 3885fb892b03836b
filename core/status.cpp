// Status output to a file, the log and a virtual output; line reading of a file.
#include "core/status.h"

static constexpr int STATUS_LINE_SIZE = 512;

const char *print_status_mode(unsigned int mode)
{
    switch (mode) {
    case STATUS_MODE_READ:
        return "READ";
    case STATUS_MODE_WRITE:
        return "WRITE";
    case STATUS_MODE_READ | STATUS_MODE_WRITE:
        return "READ/WRITE";
    default:
        return "UNDEF";
    }
}

struct status_output *status_open(const char *filename, int refresh_freq, int msglevel,
                                  const struct virtual_output *vout, unsigned int flags)
{
    if (!filename && msglevel < 0 && !vout)
        return nullptr;

    struct status_output *so = (struct status_output *)calloc(1, sizeof(struct status_output));
    check_malloc_return(so);
    so->flags = flags;
    so->msglevel = msglevel;
    so->vout = vout;
    so->fd = -1;
    buf_reset(&so->read_buf);
    event_timeout_clear(&so->et);

    if (filename) {
        switch (so->flags) {
        case STATUS_MODE_WRITE:
            so->fd = open(filename, O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, S_IRUSR | S_IWUSR);
            break;
        case STATUS_MODE_READ:
            so->fd = open(filename, O_RDONLY | O_CLOEXEC, S_IRUSR | S_IWUSR);
            break;
        case STATUS_MODE_READ | STATUS_MODE_WRITE:
            so->fd = open(filename, O_CREAT | O_RDWR | O_CLOEXEC, S_IRUSR | S_IWUSR);
            break;
        default:
            ASSERT(false);
        }
        if (so->fd >= 0) {
            so->filename = strdup(filename);
            check_malloc_return(so->filename);
            if (so->flags & STATUS_MODE_READ)
                so->read_buf = alloc_buf(STATUS_LINE_SIZE);
        } else {
            msg(LOGF_WARN, "Note: cannot open %s for %s", filename, print_status_mode(so->flags));
            so->errors = true;
        }
    } else {
        so->flags = STATUS_MODE_WRITE;
    }

    if ((so->flags & STATUS_MODE_WRITE) && refresh_freq > 0)
        event_timeout_init(&so->et, refresh_freq, 0);

    return so;
}

bool status_trigger(struct status_output *so)
{
    if (!so)
        return false;
    return event_timeout_trigger(&so->et, nullptr, ETT_DEFAULT);
}

bool status_trigger_tv(struct status_output *so, struct timeval *tv)
{
    if (!so)
        return false;
    return event_timeout_trigger(&so->et, tv, ETT_DEFAULT);
}

void status_reset(struct status_output *so)
{
    if (so && so->fd >= 0) {
        lseek(so->fd, 0, SEEK_SET);
        // Bytes read ahead belong to the old position.
        if (buf_defined(&so->read_buf))
            ASSERT(buf_init(&so->read_buf, 0));
        // A failed write or a line too long costs its own report: a disk
        // that was full a moment must not leave the file empty for good.
        so->errors = false;
    }
}

static void status_truncate_failed(int err)
{
    struct gc_arena gc = gc_new();
    msg(LOGF_WARN, "Failed to truncate status file: %s", strerror_ts(err, &gc));
    gc_free(&gc);
}

// A write cut short by a full disk leaves part of its line at the file's end,
// and a report rewritten in place may leave an older report's remains after
// it: the file is cut back where the line began, through the open descriptor
// (the process may have lost the rights to open the file again), so that
// every line left is one that was written whole. written is how much of the
// line went out.
static void status_cut_back(struct status_output *so, ssize_t written)
{
    const off_t off = lseek(so->fd, 0, SEEK_CUR);
    const off_t line_start = off - (written > 0 ? written : 0);
    if (off < 0 || ftruncate(so->fd, line_start) != 0 || lseek(so->fd, line_start, SEEK_SET) < 0)
        status_truncate_failed(errno);
}

// One line in as many writes as it takes: a write cut short is finished, so
// that a line either goes whole or fails with the system's reason. Returns
// what was written; *err is the error that stopped it.
static ssize_t status_write_line(int fd, const char *line, size_t len, int *err)
{
    size_t done = 0;
    while (done < len) {
        const ssize_t n = write(fd, line + done, len - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            *err = n < 0 ? errno : EIO;
            break;
        }
        done += (size_t)n;
    }
    return (ssize_t)done;
}

// One warning when the file's writes begin to fail, not one per report: a
// report keeps failing as long as the disk stays full.
static void status_write_failed(struct status_output *so, int err)
{
    if (so->write_failed)
        return;
    so->write_failed = true;
    struct gc_arena gc = gc_new();
    msg(LOGF_WARN, "WARNING: cannot write status file %s: %s; the report is lost, the next one will be tried",
        so->filename, strerror_ts(err, &gc));
    gc_free(&gc);
}

void status_flush(struct status_output *so)
{
    if (so && so->fd >= 0 && (so->flags & STATUS_MODE_WRITE)) {
        const off_t off = lseek(so->fd, 0, SEEK_CUR);
        // Cut what a longer earlier report left behind.
        const bool cut = off >= 0 && ftruncate(so->fd, off) == 0;
        if (!cut)
            status_truncate_failed(errno);
        if (buf_defined(&so->read_buf))
            ASSERT(buf_init(&so->read_buf, 0));
        // Said once, as the failure was, and at the same level, so that
        // whoever saw the warning sees that it is over.
        if (so->write_failed && !so->errors && cut) {
            so->write_failed = false;
            msg(LOGF_WARN, "status file %s is written again", so->filename);
        }
    }
}

bool status_close(struct status_output *so)
{
    if (!so)
        return false;
    bool ret = !so->errors && !so->write_failed;
    if (so->fd >= 0) {
        if (close(so->fd) < 0)
            ret = false;
    }
    free(so->filename);
    if (buf_defined(&so->read_buf))
        free_buf(&so->read_buf);
    free(so);
    return ret;
}

void status_printf(struct status_output *so, const char *format, ...)
{
    if (!so || !(so->flags & STATUS_MODE_WRITE))
        return;

    char buf[STATUS_LINE_SIZE + 1];  // one more for the line feed of the file
    va_list arglist;
    va_start(arglist, format);
    const int stat = vsnprintf(buf, STATUS_LINE_SIZE, format, arglist);
    va_end(arglist);
    buf[STATUS_LINE_SIZE - 1] = 0;

    if (stat < 0 || stat >= STATUS_LINE_SIZE)
        so->errors = true;

    if (so->msglevel >= 0 && !so->errors)
        msg((unsigned int)so->msglevel, "%s", buf);

    if (so->fd >= 0 && !so->errors) {
        const size_t len = strlen(buf);
        buf[len] = '\n';
        int err = 0;
        const ssize_t written = status_write_line(so->fd, buf, len + 1, &err);
        buf[len] = 0;
        if (written != (ssize_t)(len + 1)) {
            so->errors = true;
            status_cut_back(so, written);
            status_write_failed(so, err);
        }
    }

    if (so->vout && !so->errors) {
        size_t len = strlen(buf);
        while (len > 0 && (buf[len - 1] == '\r' || buf[len - 1] == '\n'))
            buf[--len] = 0;
        virtual_output_print((struct virtual_output *)so->vout, so->vout->flags_default, buf);
    }
}

bool status_read(struct status_output *so, struct buffer *buf)
{
    bool ret = false;

    if (!so || so->fd < 0 || !(so->flags & STATUS_MODE_READ))
        return false;

    ASSERT(buf_defined(&so->read_buf));
    ASSERT(buf_defined(buf));
    while (true) {
        const int c = buf_read_u8(&so->read_buf);

        if (c == -1) {
            // Refill: one system read per 512 bytes.
            buf_reset_len(&so->read_buf);
            const ssize_t len = read(so->fd, BPTR(&so->read_buf), (size_t)buf_forward_capacity(&so->read_buf));
            if (len <= 0)
                break;
            ASSERT(buf_inc_len(&so->read_buf, (int)len));
            continue;
        }

        ret = true;
        if (c == '\r')
            continue;
        if (c == '\n')
            break;
        buf_write_u8(buf, c);  // bytes that do not fit are dropped
    }

    buf_null_terminate(buf);
    return ret;
}
