// Setting the link-layer (Ethernet) address of a tap interface.
#pragma once

struct env_set;

// -1 when either string is null; else 1 when the command succeeded, 0 when not.
int set_lladdr(const char *ifname, const char *lladdr, const struct env_set *es);
