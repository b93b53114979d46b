#include "run_program.h"

#include <gtest/gtest.h>

// The built program starts and ends with a status of its own.
TEST(morvex_main, runs)
{
    auto result = run_program({.path = MORVEX_BINARY, .env = base_environment()});
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.signal, 0);
}
