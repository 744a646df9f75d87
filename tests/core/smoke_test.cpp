/*
 * Checks that a one-member object dumps as compact JSON, without spaces.
 */
#include "src/core/json.hpp"

TEST(Smoke, Builds) { EXPECT_EQ(korvana::dump_http(korvana::Json{{"a", 1}}), "{\"a\":1}"); }
