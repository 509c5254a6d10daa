/*
 * Pins the binary and printed forms of DiagnosticInfo. EncodingMask governs the wire: marshalling
 * writes a field when its bit is set, and unmarshalling reads the fields whose bits arrive and
 * leaves the others as they were. Full builds the sample with all seven bits set and one nested
 * info, which the round-trip, text and small-buffer checks share. The failure tests cover
 * truncated input, a destination that is too small and a chain nested deeper than the decoder
 * accepts.
 */
#include "types/ua/diagnostic_info.h"

#include <gtest/gtest.h>

#include <vector>

#include "checks.h"
#include "types/opc/depth.h"

namespace {
using velmora::ShortBuffer;
using velmora::opc::NestingTooDeep;
using velmora::ua::DiagnosticInfo;
using velmora::checks::Bytes;
using velmora::checks::Encode;

// Each field gets a different value, so two swapped fields show up in the bytes and in the text.
// The inner info sets just the field its mask names, which lets a decoded copy compare equal.
DiagnosticInfo Full() {
    DiagnosticInfo inner;
    inner.EncodingMask = DiagnosticInfo::SymbolicIdBit;
    inner.SymbolicId = 5;
    DiagnosticInfo d;
    d.EncodingMask = 0x7F;
    d.SymbolicId = 1;
    d.NamespaceUri = 2;
    d.Locale = 3;
    d.LocalizedText = 4;
    d.AdditionalInfo = Bytes{1, 2, 3};
    d.InnerStatusCode = 6;
    d.InnerDiagnosticInfo = inner;
    return d;
}

TEST(DiagnosticInfo, WireOrderPutsLocaleBeforeTextAndStatusBeforeInner) {
    struct Case {
        const char* Name;
        DiagnosticInfo Info;
        Bytes Wire;
    } cases[] = {
        {"empty", DiagnosticInfo{}, {0x00}},
        {"locale and text",
         [] {
             DiagnosticInfo d;
             d.EncodingMask = DiagnosticInfo::LocaleBit | DiagnosticInfo::LocalizedTextBit;
             d.Locale = 7;
             d.LocalizedText = 9;
             return d;
         }(),
         {0x0C, 7, 0, 0, 0, 9, 0, 0, 0}},
        {"absent inner under its bit",
         [] {
             DiagnosticInfo d;
             // The bit promises the reader an inner info, so with none present an empty one (a
             // single 0x00) is written in its place.
             d.EncodingMask = DiagnosticInfo::InnerDiagnosticInfoBit;
             return d;
         }(),
         {0x40, 0x00}},
        {"every field", Full(),
         {0x7F, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 3, 0, 0, 0, 1, 2, 3, 6, 0, 0, 0, 0x01, 5, 0, 0, 0}},
        {"fields outside the mask stay home",
         [] {
             DiagnosticInfo d = Full();
             d.EncodingMask = DiagnosticInfo::NamespaceUriBit | DiagnosticInfo::AdditionalInfoBit;
             // The bit stays set with no value behind it, so length -1 is written as four 0xFF
             // bytes: 1 mask + 4 NamespaceUri + 4 length = 9 bytes.
             d.AdditionalInfo.reset();
             return d;
         }(),
         {0x12, 2, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.Info.SizeDefaultBinary(), c.Wire.size()) << c.Name;
        EXPECT_EQ(Encode(c.Info), c.Wire) << c.Name;
        DiagnosticInfo back;
        auto r = back.UnmarshalDefaultBinary(c.Wire, 0);
        ASSERT_TRUE(r) << c.Name << ": " << r.error().Message();
        EXPECT_EQ(*r, c.Wire.size()) << c.Name;
        // Bytes are compared, not structs, because a round trip can change the struct: fields
        // outside the mask are lost, and an absent inner info comes back as an empty one.
        EXPECT_EQ(Encode(back), c.Wire) << c.Name;
    }
}

TEST(DiagnosticInfo, DecodeMakesAFreshInnerInfoAndKeepsClearFields) {
    DiagnosticInfo d;
    d.SymbolicId = 42;  // bit clear on the wire: kept
    Bytes wire = {0x40, 0x00};
    ASSERT_TRUE(d.UnmarshalDefaultBinary(wire, 0));
    EXPECT_EQ(d.SymbolicId, 42);
    ASSERT_TRUE(d.InnerDiagnosticInfo);
    EXPECT_EQ(d.InnerDiagnosticInfo->EncodingMask, 0);

    DiagnosticInfo full;
    Bytes fw = Encode(Full());
    ASSERT_TRUE(full.UnmarshalDefaultBinary(fw, 0));
    EXPECT_EQ(full, Full());
}

TEST(DiagnosticInfo, Texts) {
    struct Case {
        uint8_t Mask;
        const char* MaskText;
    } masks[] = {
        {0x00, "Empty"},         {0x01, "SymbolicId"},      {0x02, "NamespaceURI"},
        {0x04, "LocalizedText"}, {0x08, "Locale"},          {0x0C, "LocaleLocalizedText"},
        {0x10, "AdditionalInfo"}, {0x20, "InnerStatusCode"}, {0x40, "InnerDiagnosticInfo"},
        {0x80, ""},
        {0x7F, "SymbolicIdNamespaceURILocaleLocalizedTextAdditionalInfoInnerStatusCodeInnerDiagnosticInfo"},
    };
    for (const auto& c : masks) {
        DiagnosticInfo d;
        d.EncodingMask = c.Mask;
        EXPECT_EQ(d.EncodingMaskString(), c.MaskText) << int(c.Mask);
    }

    EXPECT_EQ(DiagnosticInfo{}.String(), "DI");
    // The text does not follow the wire order: the inner info is printed before status code 6.
    // AQID is base64 for the bytes 1, 2, 3, and the double space inside the inner info is its
    // absent AdditionalInfo.
    EXPECT_EQ(Full().String(),
              "DI{SymbolicIdNamespaceURILocaleLocalizedTextAdditionalInfoInnerStatusCodeInnerDiagnosticInfo 1 2 3 4 AQID "
              "DI{SymbolicId 5 0 0 0  <nil> 0} 6}");
    // Every field prints whatever the mask says.
    DiagnosticInfo d = Full();
    d.EncodingMask = 0x80;
    d.InnerDiagnosticInfo.reset();
    EXPECT_EQ(d.String(), "DI{ 1 2 3 4 AQID <nil> 6}");
}

TEST(DiagnosticInfo, ShortInputFailsWithTheFieldsError) {
    // The message names the read that ran out, with no prefix for the field or the nesting. Mask
    // 0x60 sets both inner bits and fails on the int32, since the status code is read first.
    struct Case {
        Bytes Wire;
        const char* Err;
    } cases[] = {
        {{}, "byte unmarshal default binary: short buffer"},
        {{0x01, 1, 0}, "int32 unmarshal default binary: short buffer"},
        {{0x10, 0xFF, 0xFF, 0xFF, 0x7F, 1}, "byte string unmarshal default binary: short buffer"},
        {{0x40}, "byte unmarshal default binary: short buffer"},
        {{0x60, 1, 0, 0}, "int32 unmarshal default binary: short buffer"},
    };
    for (const auto& c : cases) {
        DiagnosticInfo d;
        auto r = d.UnmarshalDefaultBinary(c.Wire, 0);
        ASSERT_FALSE(r) << c.Err;
        EXPECT_EQ(r.error().Message(), c.Err);
        EXPECT_TRUE(r.error().Is(ShortBuffer())) << c.Err;
    }
    // The mask takes one byte, leaving two for the four that SymbolicId needs.
    Bytes small(3);
    auto w = Full().MarshalDefaultBinary(small, 0);
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().Is(ShortBuffer()));
}

TEST(DiagnosticInfo, DeepChainFailsWithoutExhaustingTheStack) {
    // At one byte per level this asks for 1,048,576 nested infos. The depth bound has to stop the
    // recursion first, hence NestingTooDeep and not a short buffer.
    Bytes chain(1 << 20, 0x40);  // every info says an inner one follows
    DiagnosticInfo d;
    auto r = d.UnmarshalDefaultBinary(chain, 0);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(NestingTooDeep())) << r.error().Message();

    // A chain within the bound decodes, and the counter is back at zero afterwards.
    Bytes ok(50, 0x40);
    ok.push_back(0x00);
    DiagnosticInfo e;
    auto ro = e.UnmarshalDefaultBinary(ok, 0);
    ASSERT_TRUE(ro) << ro.error().Message();
    EXPECT_EQ(*ro, ok.size());
    // This covers the failed decode above too: a level it had not released would still be counted
    // here.
    EXPECT_EQ(velmora::opc::DepthGuard::Level(), 0);
    EXPECT_EQ(Encode(e), ok);
}

}  // namespace
