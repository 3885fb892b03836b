// Program entry. Until the tunnel engine is in place it reads and checks the
// configuration and stops: --help and no arguments print the usage screen,
// --version the version text, option errors end with status 1.
#include "config/options.h"
#include "core/error.h"

int corvane_main(int argc, char *argv[])
{
    struct options options;
    error_reset();
    init_options(&options, true);
    parse_argv(&options, argc, argv, LOGF_OPTION_ERROR, PERMIT_MASK_LOCAL, nullptr, nullptr);
    options_postprocess(&options);
    uninit_options(&options);
    return 0;
}
