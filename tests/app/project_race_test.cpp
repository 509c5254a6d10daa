// The run state and the long operations from many threads at once: state reads, state
// changes, progress records made, raised, updated and removed, table copies, and the
// events they send to observers that come and go. Built once more under ThreadSanitizer by
// scripts/test, from the few sources these functions need, to find races in them.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/project.h"

namespace velmora::project {
namespace {

TEST(ProjectRace, StateReadsProgressUpdatesAndEventSendsFromManyThreads) {
    event::EventSystemT bus;
    ProjectT prj;
    prj.Events = &bus;
    std::atomic<int64_t> second{0};
    prj.UnixSecond = [&second] { return second.load(std::memory_order_relaxed); };

    std::atomic<int> progress{0}, states{0};
    bus.Attach([&](int type, const pdb::Value& v) {
        const pdb::Map* m = v.Members();
        ASSERT_NE(m, nullptr);
        if (type == event::RunState) {
            // The observer reads the state while the project stores the next one.
            const int now = prj.State();
            EXPECT_GE(now, StateStopped);
            EXPECT_LE(now, StateRunning);
            states.fetch_add(1, std::memory_order_relaxed);
        } else if (type == event::LongOperation) {
            EXPECT_TRUE(m->at("current").Number());
            progress.fetch_add(1, std::memory_order_relaxed);
        }
    });

    constexpr int workers = 3, ops = 200, changes = 2000;
    std::atomic<bool> done{false};
    {
        std::vector<std::jthread> ts;
        ts.emplace_back([&] {
            for (int i = 0; i < changes; ++i) prj.SetState(i % 3);
        });
        for (int r = 0; r < 2; ++r)
            ts.emplace_back([&] {
                while (!done.load(std::memory_order_relaxed)) {
                    const int s = prj.State();
                    EXPECT_TRUE(s >= 0 && s <= 2);
                }
            });
        ts.emplace_back([&] {
            while (!done.load(std::memory_order_relaxed)) {
                for (const auto& [id, op] : prj.LongOperationTable()) EXPECT_LE(op.Status, 2);
                second.fetch_add(1, std::memory_order_relaxed);
            }
        });
        ts.emplace_back([&] {
            // Observers attached and detached while the events go out.
            while (!done.load(std::memory_order_relaxed)) {
                int key = bus.Attach([](int, const pdb::Value&) {});
                bus.Detach(key);
            }
        });
        std::vector<std::jthread> makers;
        for (int w = 0; w < workers; ++w)
            makers.emplace_back([&] {
                for (int i = 0; i < ops; ++i) {
                    auto op = prj.LongOperationCreate(LongOperationBuild, 0);
                    for (int k = 0; k < 5; ++k) {
                        prj.LongOperationAdd(op, 1, 1);
                        prj.LongOperationUpdate(op, k == 4);
                        auto again = prj.LongOperation(op->Id);
                        EXPECT_EQ(again, op);
                    }
                    prj.LongOperationRemove(op);
                }
            });
        makers.clear();
        done = true;
    }
    EXPECT_EQ(states.load(), changes);
    // Each record: created, one forced update at least, removed.
    EXPECT_GE(progress.load(), workers * ops * 3);
    EXPECT_TRUE(prj.LongOperationTable().empty());
}

}  // namespace
}  // namespace velmora::project
