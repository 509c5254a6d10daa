#pragma once
// Checks shared by the tests of the read/write, browse and translate records.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "types/opc/text.h"
#include "types/opc/ua.h"

namespace velmora::tns::wirecheck {

inline std::vector<uint8_t> Hex(std::string_view s) {
    std::string digits;
    for (char c : s)
        if (c != ' ') digits += c;
    auto b = opc::HexDecode(digits);
    EXPECT_TRUE(b.has_value()) << s;
    return b ? *b : std::vector<uint8_t>{};
}

// Encodes into a buffer of exactly the reported size and checks that all of it is used.
inline std::vector<uint8_t> Encode(const opc::DefaultBinary& v) {
    std::vector<uint8_t> b(v.SizeDefaultBinary());
    auto r = v.MarshalDefaultBinary(b, 0);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    if (r) {
        EXPECT_EQ(*r, b.size()) << "size and written bytes differ";
    }
    return b;
}

// Decodes all of `bytes` into `into`, failing the test when bytes are left over.
inline void DecodeAll(opc::DefaultBinary& into, const std::vector<uint8_t>& bytes) {
    auto r = into.UnmarshalDefaultBinary(bytes, 0);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(*r, bytes.size()) << "decoder did not read the whole body";
}

// A filled sample of one record type and a way to make an empty one.
struct Sample {
    std::string Name;
    std::string Words;  // the record's error words, "read request: "
    std::function<std::unique_ptr<opc::UA>()> Filled;
    std::function<std::unique_ptr<opc::UA>()> Empty;
};

template <class T>
Sample MakeSample(std::string name, std::function<T()> fill) {
    return Sample{std::move(name), T::Words(), [fill] { return std::make_unique<T>(fill()); },
                  [] { return std::make_unique<T>(); }};
}

// What every record must do with a filled sample:
//  - the size is what the encoder writes, also at an offset other than 0;
//  - a fresh record decodes the bytes entirely, re-encodes them unchanged and prints
//    the same text;
//  - every shorter buffer fails both ways with the short-buffer error behind the
//    record's own words, and the encoder never reports success for a buffer that is
//    too small.
inline void CheckSample(const Sample& s) {
    SCOPED_TRACE(s.Name);
    auto filled = s.Filled();
    auto bytes = Encode(*filled);
    ASSERT_FALSE(bytes.empty());

    std::vector<uint8_t> shifted(bytes.size() + 3, 0xAB);
    auto at = filled->MarshalDefaultBinary(shifted, 3);
    ASSERT_TRUE(at.has_value()) << at.error().Message();
    EXPECT_EQ(*at, shifted.size());
    EXPECT_EQ(std::vector<uint8_t>(shifted.begin() + 3, shifted.end()), bytes);
    EXPECT_EQ(std::vector<uint8_t>(shifted.begin(), shifted.begin() + 3), (std::vector<uint8_t>{0xAB, 0xAB, 0xAB}));

    auto back = s.Empty();
    auto r = back->UnmarshalDefaultBinary(shifted, 3);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(*r, shifted.size());
    EXPECT_EQ(Encode(*back), bytes) << "decode and re-encode changed the bytes";
    EXPECT_EQ(back->String(), filled->String());

    for (size_t keep = 0; keep < bytes.size(); ++keep) {
        auto d = s.Empty();
        auto dr = d->UnmarshalDefaultBinary(std::span<const uint8_t>(bytes.data(), keep), 0);
        ASSERT_FALSE(dr.has_value()) << "decoded from " << keep << " of " << bytes.size() << " bytes";
        EXPECT_TRUE(dr.error().Is(ShortBuffer())) << keep << ": " << dr.error().Message();
        EXPECT_TRUE(dr.error().Message().starts_with(s.Words)) << keep << ": " << dr.error().Message();

        std::vector<uint8_t> small(keep);
        auto er = filled->MarshalDefaultBinary(small, 0);
        ASSERT_FALSE(er.has_value()) << "encoded into " << keep << " of " << bytes.size() << " bytes";
        EXPECT_TRUE(er.error().Is(ShortBuffer())) << keep << ": " << er.error().Message();
        EXPECT_TRUE(er.error().Message().starts_with(s.Words)) << keep << ": " << er.error().Message();
    }
}

// Decodes `bytes` into a fresh T and returns the error text ("" on success).
template <class T>
std::string DecodeError(const std::vector<uint8_t>& bytes) {
    T t;
    auto r = t.UnmarshalDefaultBinary(bytes, 0);
    return r ? std::string() : r.error().Message();
}

}  // namespace velmora::tns::wirecheck
