// Replays the condition fuzz target's seeds and every input a fuzz run ever found.
#include <gtest/gtest.h>

#include "fuzz/conditions_check.h"
#include "fuzz/replay.h"

namespace velmora::fuzz {
namespace {

TEST(ConditionFuzzReplay, SeedsAndRegressions) {
    const size_t n = ReplayKeptInputs("conditions", [](const std::vector<uint8_t>& data) { return CheckCondition(data); });
    EXPECT_GT(n, 0u);
}

}  // namespace
}  // namespace velmora::fuzz
