#include "app/util.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

namespace velmora::util {
namespace {

TEST(GenSUid, FormAndSpreadAcrossThreads) {
    const std::regex form("f(0|[1-9][0-9]{0,7})");
    std::mutex mu;
    std::set<std::string> seen;
    size_t drawn = 0;
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                std::string id = GenSUid();
                std::lock_guard lock(mu);
                EXPECT_TRUE(std::regex_match(id, form)) << id;
                seen.insert(id);
                ++drawn;
            }
        });
    threads.clear();
    // Among 2000 draws from 10^8 values a repeat has a chance of about 2%; more than two
    // repeats means the generator is shared badly or reseeded.
    EXPECT_GE(seen.size() + 2, drawn);
}

TEST(IsExistsFile, FilesFoldersAndFailures) {
    namespace fs = std::filesystem;
    fs::path dir = fs::path(::testing::TempDir()) / ("velmora-exists-" + std::to_string(::getpid()));
    fs::create_directories(dir / "empty");
    std::ofstream(dir / "file") << "x";
    struct Case {
        fs::path path;
        bool exists;
        bool fails;
    } cases[] = {
        {dir / "empty", true, false},
        {dir / "file", true, false},
        {dir / "missing", false, false},
        {dir / "missing" / "deeper", false, false},
        // A path through a file cannot be examined: that is an error, not "missing".
        {dir / "file" / "x", false, true},
    };
    for (const auto& c : cases) {
        auto r = IsExistsFile(c.path.string());
        EXPECT_EQ(!r, c.fails) << c.path;
        if (r) {
            EXPECT_EQ(*r, c.exists) << c.path;
        }
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace velmora::util
