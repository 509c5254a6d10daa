#include "platform/memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

namespace velmora::memory {
namespace {

// When a burst has ended, what it freed has been given back but for a little: no more
// connections' worth than are still live, and less than FreedMark of what they held (the
// last end gives back when no one else is connected). The give-backs along the way grow
// with the logarithm of the burst, not with its size.
TEST(Memory, ABurstEndsWithLittleLeftToGiveBackAndCostsFewGiveBacks) {
    struct Case {
        const char* name;
        size_t steady;  // connections that stay
        size_t burst;
        size_t freedEach;  // bytes of unfinished messages each lets go as it ends
        uint64_t most;     // give-backs at most while the burst ends
    } cases[] = {
        {"one connection", 0, 1, 0, 1},
        {"a thousand, nothing else", 0, 1000, 0, 10},
        {"fifty holders beside one that stays", 1, 50, 1 << 20, 8},
        {"fifty holders beside a hundred that stay", 100, 50, 1 << 20, 3},
        {"three thousand beside a hundred", 100, 3000, 0, 5},
    };
    for (const auto& c : cases) {
        GiveBackAfterBurst g;
        for (size_t i = 0; i < c.steady + c.burst; ++i) g.Started();
        const uint64_t before = g.GiveBacks();
        for (size_t i = 0; i < c.burst; ++i) {
            g.Freed(c.freedEach);
            g.Ended();
        }
        EXPECT_EQ(g.Live(), c.steady) << c.name;
        EXPECT_GE(g.GiveBacks() - before, 1u) << c.name;
        EXPECT_LE(g.GiveBacks() - before, c.most) << c.name;
        if (c.steady == 0) {
            EXPECT_EQ(g.EndedSince(), 0u) << c.name << ": the last end gave back";
        }
        EXPECT_LE(g.EndedSince(), std::max<size_t>(c.steady, 1)) << c.name;
        EXPECT_LT(g.FreedSince(), GiveBackAfterBurst::FreedMark) << c.name;
    }

    // Ends on many threads at once are each counted once.
    GiveBackAfterBurst g;
    for (int i = 0; i < 800; ++i) g.Started();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&g] {
            for (int i = 0; i < 100; ++i) g.Ended();
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(g.Live(), 0u);
    EXPECT_GE(g.GiveBacks(), 1u);
}

// A block is zero-filled, writable to its last byte, and moves without copying.
TEST(Memory, PageBlocksAreZeroFilledAndMoveWhole) {
    PageBlock b(150000);
    ASSERT_EQ(b.Size(), 150000u);
    EXPECT_TRUE(std::all_of(b.Data(), b.Data() + b.Size(), [](uint8_t x) { return x == 0; }));
    std::memset(b.Data(), 0xAB, b.Size());
    uint8_t* at = b.Data();
    PageBlock moved = std::move(b);
    EXPECT_TRUE(b.Empty());
    EXPECT_EQ(moved.Data(), at);
    EXPECT_EQ(moved.Data()[moved.Size() - 1], 0xAB);
    moved = PageBlock();
    EXPECT_TRUE(moved.Empty());
    EXPECT_TRUE(PageBlock(0).Empty());
}

}  // namespace
}  // namespace velmora::memory
