#pragma once
// One simulator per test suite, since starting Python dominates a case's time. Each case
// ends the switches of the one before, starts with no remembered bases, and names its
// own sessions and bases.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "history/korvid_connector/connection.h"
#include "tsdb_sim.h"

namespace velmora::history_test {

class SimTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sim_ = TsdbSim::Start(); }
    static void TearDownTestSuite() { sim_.reset(); }
    void SetUp() override {
        korvid_connector::ForgetRememberedBases();
        ASSERT_NE(sim_, nullptr);
        ASSERT_TRUE(sim_->Control("clear"));
    }
    void TearDown() override { korvid_connector::ForgetRememberedBases(); }

    // A connection to the simulator's user, not yet connected.
    static std::unique_ptr<korvid_connector::ConnectionT> NewConn(std::string pass = "s3cret") {
        auto c = std::make_unique<korvid_connector::ConnectionT>();
        c->Address = "127.0.0.1";
        c->Port = sim_->Port();
        c->Login = "tester";
        c->Pass = std::move(pass);
        c->TimeOut = std::chrono::seconds(2);
        return c;
    }

    static inline std::unique_ptr<TsdbSim> sim_;
};

// The bytes of `s` in lower-case hex, and a 4-byte big-endian length in hex.
inline std::string HexOf(std::string_view s) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

inline std::string Len4(size_t n) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (int shift = 28; shift >= 0; shift -= 4) out += d[(n >> shift) & 15];
    return out;
}

}  // namespace velmora::history_test
