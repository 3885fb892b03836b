#include "engine/sig.h"

struct signal_info siginfo_static;

void get_signal(volatile int *sig)
{
    const int s = siginfo_static.signal_received;
    if (s)
        *sig = s;
}
