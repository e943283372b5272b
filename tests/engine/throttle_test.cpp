/*
 * Checks on which steps a throttle_state sleeps: table cases build one with explicit parameters,
 * and a separate test builds one from the global settings and changes them during the run.
 */
#include <gtest/gtest.h>

#include <vector>

#include "kz/throttle.hpp"

namespace {

struct ThrottleCase {
    int every;
    int steps;
    std::vector<int> sleeping;  // 1-based step numbers that sleep
};

class ThrottleSteps : public ::testing::TestWithParam<ThrottleCase> {};

TEST_P(ThrottleSteps, SleepsOnEveryNPlusOneStep) {
    const ThrottleCase& c = GetParam();
    libtorrent::throttle_state t(c.every, 0);
    std::vector<int> slept;
    for (int i = 1; i <= c.steps; ++i)
        if (t.throttle_step()) slept.push_back(i);
    EXPECT_EQ(slept, c.sleeping);
    // A zero or negative `every` leaves the count at 0 after 500 steps; otherwise it grows by one
    // a step, and a sleep does not reset it.
    EXPECT_EQ(t.count, c.every > 0 ? c.steps : 0);
}

// With 100 the sleeps are 101 steps apart, so 400 steps end just before the one at 404.
INSTANTIATE_TEST_SUITE_P(Cases, ThrottleSteps, ::testing::Values(
    ThrottleCase{0, 500, {}},
    ThrottleCase{-3, 500, {}},
    ThrottleCase{1, 6, {2, 4, 6}},
    ThrottleCase{100, 100, {}},
    ThrottleCase{100, 400, {101, 202, 303}},
    ThrottleCase{300, 1300, {301, 602, 903, 1204}}));

TEST(Throttle, RunsReadTheParametersOnceAsTheyBegin) {
    libtorrent::g_throttleEvery.set_throttle_value(2);
    libtorrent::g_throttleSleepMs.set_throttle_value(0);
    libtorrent::throttle_state t;
    libtorrent::g_throttleEvery.set_throttle_value(1000);
    EXPECT_EQ(t.every, 2);
    EXPECT_EQ(t.sleep_ms, 0);
    EXPECT_FALSE(t.throttle_step());
    EXPECT_FALSE(t.throttle_step());
    EXPECT_TRUE(t.throttle_step());  // a 0 ms sleep still counts as sleeping
    libtorrent::throttle_state fresh;
    EXPECT_EQ(fresh.every, 1000);
    // States built from the globals later in this process start with throttling off.
    libtorrent::g_throttleEvery.set_throttle_value(0);
}

}  // namespace
