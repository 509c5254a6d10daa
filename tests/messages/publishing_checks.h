#pragma once
// Checks shared by the tests of the monitored item, subscription and publish records:
// fixed headers with known texts, hex byte literals, and the round-trip check that every
// filled sample of a record goes through.
#include <gtest/gtest.h>

#include <cctype>
#include <concepts>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "messages/tns/headers.h"
#include "types/opc/codec.h"
#include "types/opc/datetime.h"
#include "types/opc/ua.h"
#include "types/ua/extension_object.h"

namespace velmora::tns::checks {

using Bytes = std::vector<uint8_t>;

// "01 00 0a 80" -> the bytes; blanks are ignored.
inline Bytes Hex(std::string_view s) {
    Bytes b;
    int hi = -1;
    for (char c : s) {
        if (c == ' ') continue;
        int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
        if (hi < 0) {
            hi = v;
        } else {
            b.push_back(static_cast<uint8_t>(hi * 16 + v));
            hi = -1;
        }
    }
    return b;
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Encodes into a buffer of exactly the reported size and insists that the encoder fills it.
inline Bytes Encode(const opc::DefaultBinary& v) {
    Bytes b(v.SizeDefaultBinary());
    auto r = v.MarshalDefaultBinary(b, 0);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    if (r) {
        EXPECT_EQ(*r, b.size()) << "size and written bytes differ";
    }
    return b;
}

// The same for the built-in values that are no record (time-stamps, data values).
template <class T>
    requires(!std::derived_from<T, opc::DefaultBinary>)
Bytes Encode(const T& v) {
    Bytes b(opc::Size(v));
    auto r = opc::Encode(opc::WriteBuf(b), 0, v);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    if (r) {
        EXPECT_EQ(*r, b.size()) << "size and written bytes differ";
    }
    return b;
}

inline opc::DateTime TestTime() { return opc::DateTime::Date(2024, 1, 2, 3, 4, 5); }

inline RequestHeader TestRequestHeader() {
    RequestHeader h;
    h.AuthenticationToken = "ns=1;i=77";
    h.Timestamp = TestTime();
    h.RequestHandle = 7;
    h.AuditEntryId = "audit";
    h.TimeoutHint = 1000;
    h.AdditionalHeader = ua::NewExtensionObjectEmpty();
    return h;
}
inline constexpr std::string_view kRequestHeaderText = "{2024-01-02T03:04:05Z 7 Empty audit 1000 EO}";

inline ResponseHeader TestResponseHeader() {
    ResponseHeader h;
    h.Timestamp = TestTime();
    h.RequestHandle = 7;
    h.AdditionalHeader = ua::NewExtensionObjectEmpty();
    return h;
}
inline constexpr std::string_view kResponseHeaderText = "{2024-01-02T03:04:05Z 7}";

// A filled sample of one record and a way to make an empty one of the same type.
struct RoundTripCase {
    std::string Name;
    std::string Words;  // the error words the record's codec puts first
    std::function<std::unique_ptr<opc::UA>()> Filled;
    std::function<std::unique_ptr<opc::UA>()> Fresh;
};

template <class R, class Fill>
RoundTripCase Sample(std::string name, std::string words, Fill fill) {
    return {std::move(name), std::move(words),
            [fill] {
                auto r = std::make_unique<R>();
                fill(*r);
                return std::unique_ptr<opc::UA>(std::move(r));
            },
            [] { return std::unique_ptr<opc::UA>(std::make_unique<R>()); }};
}

// Size equals the bytes written; a decode into an empty record reads exactly those bytes
// and re-encodes them unchanged with the same debug text; every shorter body fails to
// decode, and every shorter buffer fails to encode, with the record's own words first
// and the short-buffer error at the bottom of the chain.
inline void CheckRoundTrip(const RoundTripCase& c) {
    const std::string& words = c.Words;
    SCOPED_TRACE(c.Name);
    auto filled = c.Filled();
    Bytes b = Encode(*filled);
    ASSERT_FALSE(b.empty());

    auto back = c.Fresh();
    auto r = back->UnmarshalDefaultBinary(b, 0);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(*r, b.size());
    EXPECT_EQ(Encode(*back), b);
    EXPECT_EQ(back->String(), filled->String());

    // Decoding at an offset reads the same record.
    Bytes shifted = Cat({Bytes{0xAA, 0xBB, 0xCC}, b});
    auto atOffset = c.Fresh();
    r = atOffset->UnmarshalDefaultBinary(shifted, 3);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(*r, shifted.size());
    EXPECT_EQ(Encode(*atOffset), b);

    for (size_t keep = 0; keep < b.size(); ++keep) {
        auto cut = c.Fresh();
        auto d = cut->UnmarshalDefaultBinary(std::span<const uint8_t>(b.data(), keep), 0);
        ASSERT_FALSE(d.has_value()) << "decode of " << keep << " of " << b.size() << " bytes";
        EXPECT_TRUE(d.error().Message().starts_with(words)) << keep << ": " << d.error().Message();
        EXPECT_TRUE(d.error().Is(ShortBuffer())) << keep << ": " << d.error().Message();

        Bytes small(keep);
        auto e = filled->MarshalDefaultBinary(small, 0);
        ASSERT_FALSE(e.has_value()) << "encode into " << keep << " of " << b.size() << " bytes";
        EXPECT_TRUE(e.error().Message().starts_with(words)) << keep << ": " << e.error().Message();
        EXPECT_TRUE(e.error().Is(ShortBuffer())) << keep << ": " << e.error().Message();
    }
}

}  // namespace velmora::tns::checks
