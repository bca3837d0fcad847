// Text-mode names and values, both ways.
#include <gtest/gtest.h>

#include "tbs/tbs_text_mode.h"

namespace {

TEST(TbsTextMode, NamesAndValuesMapBothWays)
{
    const struct {
        const char *name;
        tbs_text_mode_t mode;
    } rows[] = {
        {"transparent", TBS_TEXT_MODE_TRANSPARENT},
        {"crlf", TBS_TEXT_MODE_CRLF},
        {"lf", TBS_TEXT_MODE_LF},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        // -1 names no mode, so the comparison below holds only if the call stored a value.
        tbs_text_mode_t m = -1;
        ASSERT_EQ(tbs_str_to_text_mode(r.name, &m), 1);
        EXPECT_EQ(m, r.mode);
        EXPECT_STREQ(tbs_text_mode_to_str(m), r.name);
    }
    tbs_text_mode_t m = -1;
    // Names are matched without regard to case, but converting back gives lower case.
    EXPECT_EQ(tbs_str_to_text_mode("CrLf", &m), 1);
    EXPECT_EQ(m, TBS_TEXT_MODE_CRLF);
}

TEST(TbsTextMode, UnknownNamesAndValues)
{
    // The whole name has to match: a trailing blank, a shortened name and a longer one are all
    // unknown.
    for (const char *bad : {"", "crlf ", "cr", "transparentx"}) {
        tbs_text_mode_t m = 77;
        EXPECT_EQ(tbs_str_to_text_mode(bad, &m), 0) << bad;
        EXPECT_EQ(m, 77) << "left alone";
    }
    tbs_text_mode_t m = 0;
    EXPECT_EQ(tbs_str_to_text_mode(nullptr, &m), 0);
    // Unknown values give a null pointer, so callers must check before printing the result.
    EXPECT_EQ(tbs_text_mode_to_str(3), nullptr);
    EXPECT_EQ(tbs_text_mode_to_str(-1), nullptr);
}

} // namespace
