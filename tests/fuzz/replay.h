#pragma once
// Replays a fuzz target's kept inputs (its seed corpus and every input a fuzz run ever
// found, under tests/fuzz/corpus/<target> and tests/fuzz/regressions/<target>) under the
// normal test build, so a fixed crash stays fixed without running the fuzzer.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace velmora::fuzz {

// Calls `check` on each kept input, which answers "" when the input failed cleanly or
// decoded, and expects that answer; gives how many inputs it replayed.
template <class Check>
size_t ReplayKeptInputs(const std::string& target, Check check) {
    namespace fs = std::filesystem;
    size_t n = 0;
    for (const char* set : {"corpus", "regressions"}) {
        const fs::path dir = fs::path(VELMORA_SOURCE_DIR) / "tests" / "fuzz" / set / target;
        if (!fs::exists(dir)) continue;
        for (const auto& f : fs::directory_iterator(dir)) {
            if (!f.is_regular_file() || f.path().filename().string().starts_with(".")) continue;
            std::ifstream in(f.path(), std::ios::binary);
            std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_EQ(check(data), "") << f.path();
            ++n;
        }
    }
    return n;
}

}  // namespace velmora::fuzz
