// Replays the nodeset fuzz target's seeds and every input a fuzz run ever found.
#include <gtest/gtest.h>

#include "fuzz/nodeset_check.h"
#include "fuzz/replay.h"

namespace velmora::fuzz {
namespace {

TEST(NodeSetFuzzReplay, SeedsAndRegressions) {
    const size_t n = ReplayKeptInputs("nodeset", [](const std::vector<uint8_t>& data) { return CheckNodeSet(data); });
    EXPECT_GE(n, 4u);
}

}  // namespace
}  // namespace velmora::fuzz
