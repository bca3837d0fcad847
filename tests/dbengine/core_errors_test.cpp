#include <gtest/gtest.h>
#include "dbengine/eng_error.h"
TEST(EngineErrors, Placeholder) { EXPECT_STREQ(engine_error_text(-1), "database not opened"); }
