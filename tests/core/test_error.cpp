// The logger: line form, decorations, mute, the exits and syslog.
#include <gtest/gtest.h>

#include "core/error.h"

TEST(ErrorDeath, FatalLogsExiting)
{
    EXPECT_EXIT(
        {
            error_reset();
            set_suppress_timestamps(true);
            msg(LOGF_FATAL, "boom %d", 7);
        },
        testing::ExitedWithCode(1), "");
}
