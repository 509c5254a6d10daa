// Replays the chunk fuzz target's seed corpus and every input a fuzz run ever found, under
// the normal test build.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "fuzz/chunks_check.h"

namespace velmora::fuzz {
namespace {

namespace fs = std::filesystem;

TEST(ChunksFuzzReplay, KeptInputsFailCleanlyOrDecode) {
    size_t n = 0;
    for (const char* set : {"corpus", "regressions"}) {
        const fs::path dir = fs::path(VELMORA_SOURCE_DIR) / "tests" / "fuzz" / set / "chunks";
        if (!fs::exists(dir)) continue;
        for (const auto& f : fs::directory_iterator(dir)) {
            if (!f.is_regular_file() || f.path().filename().string().starts_with(".")) continue;
            std::ifstream in(f.path(), std::ios::binary);
            std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_EQ(CheckChunks(data), "") << f.path();
            ++n;
        }
    }
    EXPECT_GT(n, 0u);
}

}  // namespace
}  // namespace velmora::fuzz
