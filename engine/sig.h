// Signals: the process-wide pending-signal record that the handler and the
// program's own soft signals write, and every loop and blocking wait reads.
#pragma once

#include <csignal>

struct signal_info {
    volatile int signal_received;  // pending signal number, 0 for none
    volatile int hard;             // from the operating system (or a management signal command)
    const char *signal_text;       // reason of a soft signal, or NULL
};

// The one process-wide record.
extern struct signal_info siginfo_static;

// Copies a signal pending in the process-wide record into *sig; leaves *sig
// alone when none is pending. Clears nothing.
void get_signal(volatile int *sig);
