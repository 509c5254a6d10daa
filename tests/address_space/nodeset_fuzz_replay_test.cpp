// Replays the nodeset fuzz seeds and every input a fuzz run ever found, under the normal
// test build.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "fuzz/nodeset_check.h"

namespace velmora::fuzz {
namespace {

namespace fs = std::filesystem;

TEST(NodeSetFuzzReplay, SeedsAndRegressions) {
    size_t n = 0;
    for (const char* set : {"corpus", "regressions"}) {
        fs::path dir = fs::path(VELMORA_SOURCE_DIR) / "tests" / "fuzz" / set / "nodeset";
        if (!fs::exists(dir)) continue;
        for (const auto& f : fs::directory_iterator(dir)) {
            if (!f.is_regular_file() || f.path().filename().string().starts_with(".")) continue;
            std::ifstream in(f.path(), std::ios::binary);
            std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_EQ(CheckNodeSet(data), "") << f.path();
            ++n;
        }
    }
    EXPECT_GE(n, 4u);
}

}  // namespace
}  // namespace velmora::fuzz
