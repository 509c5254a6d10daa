#pragma once
// Table helpers for checking one of our codecs against the outside peer's, both ways:
//   - agreement: our bytes read back at the peer as the expected value, the peer writes
//     that value with our bytes, and our decoder turns the peer's bytes into our value;
//   - differences: bytes on which the peer is known to part from the behaviour we must
//     have. Our behaviour stands there; the peer's answer is pinned beside it only so that
//     a new peer version that changes it says so;
//   - refusals: bytes that both sides must refuse.
#include <gtest/gtest.h>

#include <concepts>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "peer_fixture.h"
#include "types/opc/codec.h"

namespace velmora::peer {

// Hex in the tables may be spaced into fields for reading; these drop the spaces.
inline std::string Packed(std::string_view spaced) {
    std::string r;
    for (char ch : spaced)
        if (ch != ' ') r += ch;
    return r;
}
inline opc::Bytes Wire(std::string_view spaced) { return FromHex(Packed(spaced)); }

template <class T>
struct Agreement {
    std::string Name;
    T Value;                         // our value
    nlohmann::json Peer;             // the same value as the peer holds it (oracle.js JSON form)
    std::optional<T> Back{};         // what our decoder makes of the bytes, when not Value
                                     // (a text that is not in canonical form)
    const char* PeerHex = nullptr;   // the peer writes the value with these bytes instead of
                                     // ours; the two forms must still read as one value
};

template <class T>
std::string Describe(const T& v) {
    if constexpr (requires { { v.String() } -> std::convertible_to<std::string>; }) {
        return v.String().substr(0, 300);
    } else {
        return "(no text)";
    }
}

// A receiver for our decoder. Node ids start from a text that no case expects, so that a
// decoder that leaves the receiver alone is noticed; the masked records keep the fields
// their masks leave out, so they start from their zero values.
template <class T>
T Receiver() {
    if constexpr (requires(T t) { t.Text = "s=unset"; }) {
        T t;
        t.Text = "s=unset";
        return t;
    } else {
        return T{};
    }
}

template <class T>
opc::Bytes OurBytes(const T& v) {
    opc::Bytes b(opc::Size(v));
    auto w = opc::Encode<T>(b, 0, v);
    EXPECT_TRUE(w) << "we cannot write " << Describe(v) << ": " << w.error().Message();
    if (w) {
        EXPECT_EQ(*w, b.size()) << "size and encoder disagree for " << Describe(v);
    }
    return b;
}

inline std::string Dump(const nlohmann::json& j) { return j.dump().substr(0, 400); }

template <class T>
void ExpectAgreement(PeerClient& peer, std::string_view type, const Agreement<T>& c) {
    SCOPED_TRACE(std::string(type) + " case \"" + c.Name + "\"");
    const opc::Bytes ours = OurBytes(c.Value);
    const opc::Bytes peerForm = c.PeerHex ? Wire(c.PeerHex) : ours;

    // Our bytes, read by the peer.
    auto d = peer.Decode(type, ours);
    ASSERT_TRUE(d) << "the peer cannot read our bytes " << Brief(ours) << ": " << d.error().Message();
    EXPECT_EQ(d->Value, c.Peer) << "the peer reads our bytes " << Brief(ours) << " as " << Dump(d->Value) << ", want "
                                << Dump(c.Peer);
    EXPECT_EQ(d->Consumed, ours.size()) << "the peer reads a different length from our bytes " << Brief(ours);
    EXPECT_TRUE(SameBytes(d->Reencoded, peerForm)) << "the peer writes back other bytes";

    // The peer's bytes, read by us.
    auto p = peer.Encode(type, c.Peer);
    ASSERT_TRUE(p) << "the peer cannot write " << Dump(c.Peer) << ": " << p.error().Message();
    EXPECT_TRUE(SameBytes(*p, peerForm)) << "the peer writes the value otherwise than expected";
    T got = Receiver<T>();
    auto r = opc::Decode<T>(*p, 0, got);
    ASSERT_TRUE(r) << "we cannot read the peer's bytes " << Brief(*p) << ": " << r.error().Message();
    EXPECT_EQ(*r, p->size()) << "we read a different length from the peer's bytes " << Brief(*p);
    const T& want = c.Back ? *c.Back : c.Value;
    EXPECT_TRUE(got == want) << "we read the peer's bytes " << Brief(*p) << " as " << Describe(got) << ", want "
                             << Describe(want);
    // We write what we read in our own form, whatever form the peer chose.
    EXPECT_TRUE(SameBytes(OurBytes(got), OurBytes(want))) << "we write back other bytes";
}

template <class T>
void ExpectAgreement(PeerClient& peer, std::string_view type, const std::vector<Agreement<T>>& cases) {
    for (const auto& c : cases) ExpectAgreement(peer, type, c);
}

// Bytes in another form than the one we write (a longer numeric node id, a flag for an
// absent part), which both sides must read as one value and write back alike.
template <class T>
struct OtherForm {
    std::string Name;
    std::string Hex;         // the bytes both sides are given
    T Ours;                  // what our decoder makes of them
    nlohmann::json Peer;     // what the peer makes of them
    std::string WritesBack;  // what both sides write for that value
};

template <class T>
void ExpectOtherForm(PeerClient& peer, std::string_view type, const OtherForm<T>& c) {
    SCOPED_TRACE(std::string(type) + " other form \"" + c.Name + "\"");
    const opc::Bytes b = Wire(c.Hex);
    T got = Receiver<T>();
    auto r = opc::Decode<T>(b, 0, got);
    ASSERT_TRUE(r) << "we cannot read " << Brief(b) << ": " << r.error().Message();
    EXPECT_EQ(*r, b.size()) << "we read a different length";
    EXPECT_TRUE(got == c.Ours) << "we read " << Describe(got) << ", want " << Describe(c.Ours);
    EXPECT_EQ(Hex(OurBytes(got)), Packed(c.WritesBack)) << "we write back other bytes";

    auto d = peer.Decode(type, b);
    ASSERT_TRUE(d) << "the peer cannot read " << Brief(b) << ": " << d.error().Message();
    EXPECT_EQ(d->Value, c.Peer) << "the peer reads " << Dump(d->Value) << ", want " << Dump(c.Peer);
    EXPECT_EQ(d->Consumed, b.size()) << "the peer reads a different length";
    EXPECT_EQ(Hex(d->Reencoded), Packed(c.WritesBack)) << "the peer writes back other bytes";
}

template <class T>
void ExpectOtherForms(PeerClient& peer, std::string_view type, const std::vector<OtherForm<T>>& cases) {
    for (const auto& c : cases) ExpectOtherForm(peer, type, c);
}

// What our decoder must make of some bytes: the value, the whole input read, and the
// bytes we write for it afterwards.
template <class T>
std::function<void(const opc::Bytes&)> Reads(T want, std::string writesBack) {
    return [want = std::move(want), writesBack = std::move(writesBack)](const opc::Bytes& b) {
        T got = Receiver<T>();
        auto r = opc::Decode<T>(b, 0, got);
        ASSERT_TRUE(r) << "we cannot read " << Brief(b) << ": " << r.error().Message();
        EXPECT_EQ(*r, b.size()) << "we read a different length";
        EXPECT_TRUE(got == want) << "we read " << Describe(got) << ", want " << Describe(want);
        EXPECT_EQ(Hex(OurBytes(got)), Packed(writesBack));
    };
}

// Our decoder must refuse the bytes, with this text somewhere in its error.
template <class T>
std::function<void(const opc::Bytes&)> Refuses(std::string words) {
    return [words = std::move(words)](const opc::Bytes& b) {
        T got = Receiver<T>();
        auto r = opc::Decode<T>(b, 0, got);
        ASSERT_FALSE(r) << "we read " << Brief(b) << " as " << Describe(got);
        EXPECT_NE(r.error().Message().find(words), std::string::npos) << r.error().Message();
    };
}

struct Difference {
    std::string Name;
    const char* Type;                              // the peer's type
    std::string Hex;                               // the bytes both sides are given
    std::function<void(const opc::Bytes&)> Ours;   // what our decoder must make of them
    const char* PeerError = nullptr;               // the peer refuses them with this text in its error, or
    nlohmann::json PeerValue = nullptr;            // reads them as this value,
    std::optional<size_t> PeerConsumed{};          // reading this many bytes (all when not given),
    const char* PeerWritesBack = nullptr;          // and writes this back (hex; not checked when null)
};

inline void ExpectDifference(PeerClient& peer, const Difference& c) {
    SCOPED_TRACE(std::string(c.Type) + " difference \"" + c.Name + "\"");
    const opc::Bytes b = Wire(c.Hex);
    c.Ours(b);
    auto d = peer.Decode(c.Type, b);
    if (c.PeerError) {
        ASSERT_FALSE(d) << "the peer now reads " << c.Hex << " as " << Dump(d->Value);
        EXPECT_NE(d.error().Message().find(c.PeerError), std::string::npos) << d.error().Message();
        return;
    }
    ASSERT_TRUE(d) << "the peer now refuses " << c.Hex << ": " << d.error().Message();
    EXPECT_EQ(d->Value, c.PeerValue) << "the peer now reads " << Dump(d->Value);
    EXPECT_EQ(d->Consumed, c.PeerConsumed.value_or(b.size()));
    if (c.PeerWritesBack) {
        EXPECT_EQ(Hex(d->Reencoded), Packed(c.PeerWritesBack));
    }
}

// Bytes that both decoders must refuse.
struct Refusal {
    std::string Name;
    const char* Type;
    std::string Hex;
    std::function<void(const opc::Bytes&)> Ours;  // Refuses<T>(our words)
    const char* PeerError;                        // text in the peer's error
};

inline void ExpectRefusal(PeerClient& peer, const Refusal& c) {
    SCOPED_TRACE(std::string(c.Type) + " refusal \"" + c.Name + "\"");
    const opc::Bytes b = Wire(c.Hex);
    c.Ours(b);
    auto d = peer.Decode(c.Type, b);
    ASSERT_FALSE(d) << "the peer reads " << Brief(b) << " as " << Dump(d->Value);
    EXPECT_NE(d.error().Message().find(c.PeerError), std::string::npos) << d.error().Message();
}

}  // namespace velmora::peer
