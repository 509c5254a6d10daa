// Replays the chunk fuzz target's seeds and every input a fuzz run ever found.
#include <gtest/gtest.h>

#include "fuzz/chunks_check.h"
#include "fuzz/replay.h"

namespace velmora::fuzz {
namespace {

TEST(ChunksFuzzReplay, KeptInputsFailCleanlyOrDecode) {
    const size_t n = ReplayKeptInputs("chunks", [](const std::vector<uint8_t>& data) { return CheckChunks(data); });
    EXPECT_GT(n, 0u);
}

}  // namespace
}  // namespace velmora::fuzz
