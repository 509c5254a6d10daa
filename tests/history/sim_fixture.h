#pragma once
// One simulator per test suite, since starting Python dominates a case's time. Each case
// ends the switches of the one before and names its own sessions and bases.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "history/korvid_connector/connection.h"
#include "platform/error.h"
#include "tsdb_sim.h"

namespace velmora::history_test {

class SimTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sim_ = TsdbSim::Start(); }
    static void TearDownTestSuite() { sim_.reset(); }
    void SetUp() override {
        ASSERT_NE(sim_, nullptr);
        ASSERT_TRUE(sim_->Control("clear"));
    }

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

inline std::string Int64Hex(int64_t v) { return Len4(static_cast<uint64_t>(v) >> 32) + Len4(static_cast<uint32_t>(v)); }
inline std::string TextHex(std::string_view s) { return Len4(s.size()) + HexOf(s); }
// A success answer (or one with this code) with this body, for the simulator's "raw" switch.
inline std::string Answer(const std::string& bodyHex, const char* code = "00") {
    return code + Len4(bodyHex.size() / 2) + bodyHex;
}

// The error of a result, success when there is a value.
template <class T>
Error ErrOf(const std::expected<T, Error>& r) {
    return r ? Error() : r.error();
}

}  // namespace velmora::history_test
