// Shared fixture of the configuration tests: captures every logged line through
// the logger's virtual output and builds option records from configuration text.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/options.h"
#include "core/error.h"

struct logged_line {
    unsigned flags;
    std::string text;
};

class OptionsTest : public ::testing::Test {
protected:
    static std::vector<logged_line> &lines()
    {
        static std::vector<logged_line> l;
        return l;
    }
    static void capture(void *, unsigned flags, const char *str)
    {
        lines().push_back({flags, str});
    }

    void SetUp() override
    {
        error_reset();
        lines().clear();
        vo_ = {nullptr, 0, capture};
        msg_set_virtual_output(&vo_);
        init_options(&o_, true);
    }
    void TearDown() override
    {
        uninit_options(&o_);
        msg_set_virtual_output(nullptr);
    }

    // Applies configuration text as a plug-in would hand it over: errors are
    // logged and parsing goes on.
    void apply(const char *text, unsigned mask = PERMIT_MASK_PLUGIN_CONFIG,
               unsigned *found = nullptr)
    {
        options_string_import(&o_, text, LOGF_IMPORT_ERROR, mask, found, nullptr);
    }

    bool logged(const std::string &text) const
    {
        for (const auto &l : lines())
            if (l.text.find(text) != std::string::npos)
                return true;
        return false;
    }
    int count_logged(const std::string &text) const
    {
        int n = 0;
        for (const auto &l : lines())
            if (l.text.find(text) != std::string::npos)
                ++n;
        return n;
    }

    struct virtual_output vo_ {};
    struct options o_ {};
};
