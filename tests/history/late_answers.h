#pragma once
// Reads of many series through a relay whose answers come twice, or with one made up
// among them, and whose answers after that come late, once a client may have read all it
// asked for: a client that takes the answers of a run without proof that they are its own
// gives a series another's value, or one no series holds. Shared by the series hook's
// tests of both forms of the time-series back end.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "damaging_relay.h"

namespace velmora::history_test {

// What the series at place i of a Read holds: its own value, 100 * (i + 1).
inline int64_t LateAnswersValueOf(size_t i) { return 100 * static_cast<int64_t>(i + 1); }

// Runs `read` (one Read of `series` series in one run of requests; each result the value
// it stored, or nothing for Bad) under each late damage of one answer in each run, the
// answer before the run's last, then clean again. No Good value may be another series' or
// one no series holds; the damage must be seen; once clean, a Read is all Good within a
// few seconds.
inline void ExpectNoLateAnswerTakenForAnother(DamagingRelay& relay, size_t series,
                                              const std::function<std::vector<std::optional<int64_t>>()>& read) {
    using Damage = DamagingRelay::Damage;
    const int n = static_cast<int>(series);
    for (Damage d : {Damage::TwiceLate, Damage::UnsolicitedLate}) {
        SCOPED_TRACE(d == Damage::TwiceLate ? "an answer sent twice" : "a made-up answer");
        const int before = relay.Damaged();
        relay.Set(d, n, n - 1);
        int bad = 0;
        std::vector<std::string> wrong;
        for (int round = 0; round < 4; ++round) {
            auto got = read();
            for (size_t i = 0; i < got.size(); ++i) {
                if (!got[i]) ++bad;
                else if (*got[i] != LateAnswersValueOf(i))
                    wrong.push_back("series " + std::to_string(i + 1) + ": " + std::to_string(*got[i]));
            }
        }
        relay.Set(Damage::None);
        EXPECT_GT(relay.Damaged(), before) << "no answer was damaged";
        EXPECT_GT(bad, 0) << "the damage went unseen";
        std::string listed;
        for (size_t i = 0; i < wrong.size() && i < 5; ++i) listed += "\n  " + wrong[i];
        EXPECT_TRUE(wrong.empty()) << wrong.size() << " Good values of another series or of none:" << listed;

        const auto cleanFrom = std::chrono::steady_clock::now();
        bool allGood = false;
        while (!allGood && std::chrono::steady_clock::now() - cleanFrom < std::chrono::seconds(5)) {
            auto got = read();
            allGood = true;
            for (size_t i = 0; i < got.size(); ++i) {
                if (got[i] && *got[i] != LateAnswersValueOf(i)) ADD_FAILURE() << "after the damage: series " << i + 1;
                allGood = allGood && got[i] == LateAnswersValueOf(i);
            }
        }
        EXPECT_TRUE(allGood) << "no Read all Good within 5 s of clean answers";
    }
}

}  // namespace velmora::history_test
