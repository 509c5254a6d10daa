#pragma once
// One outside peer per test suite: starting node and loading the packages takes a good
// part of a second, so the cases of a suite share it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "peer_client.h"
#include "types/opc/text.h"

namespace velmora::peer {

class PeerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto c = PeerClient::Start(VELMORA_NODE, VELMORA_PEER_ORACLE);
        if (c) {
            peer_ = std::move(*c);
        } else {
            startError_ = c.error().Message();
        }
    }
    static void TearDownTestSuite() { peer_.reset(); }

    // A peer that cannot start fails every test: a silent skip would hide a broken install.
    void SetUp() override { ASSERT_TRUE(peer_) << "the outside codec peer is not available: " << startError_; }

    static PeerClient& Peer() { return *peer_; }

private:
    static inline std::unique_ptr<PeerClient> peer_;
    static inline std::string startError_;
};

inline std::string Hex(std::span<const uint8_t> b) { return opc::HexLower(b); }

// At most the first 48 bytes in hex, so that a failure on a long value stays readable.
inline std::string Brief(std::span<const uint8_t> b) {
    constexpr size_t kShown = 48;
    if (b.size() <= kShown) return Hex(b);
    return Hex(b.first(kShown)) + "... (" + std::to_string(b.size()) + " bytes)";
}

// Equal byte sequences, or where they first part.
inline ::testing::AssertionResult SameBytes(std::span<const uint8_t> got, std::span<const uint8_t> want) {
    if (got.size() == want.size() && std::equal(got.begin(), got.end(), want.begin()))
        return ::testing::AssertionSuccess();
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
    return ::testing::AssertionFailure() << "bytes differ from offset " << at << ": got " << Brief(got) << ", want "
                                         << Brief(want);
}

inline opc::Bytes FromHex(std::string_view s) {
    auto b = opc::HexDecode(s);
    EXPECT_TRUE(b) << "bad hex in a test table: " << s;
    return b ? *b : opc::Bytes{};
}

}  // namespace velmora::peer
