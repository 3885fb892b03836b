// Program entry. Until the tunnel engine is in place it prints the title line.
#include <cstdio>

#include "config-build.h"

int corvane_main(int argc, char *argv[])
{
    (void)argc;
    (void)argv;
    printf("Corvane %s %s\n", PACKAGE_VERSION, CORVANE_TARGET);
    return 1;
}
