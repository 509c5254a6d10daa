/*
 * Checks how request and response headers, and the service fault that wraps a response header, are
 * written, read back and printed. A filled header is encoded, compared by bytes or size, decoded
 * into a second object and encoded again, so a field lost on one side shows up as a difference.
 * Damaged input is judged by the exact error text, which lists the levels from the outer record
 * down to the field.
 */
#include "messages/tns/headers.h"

#include <gtest/gtest.h>

#include "checks.h"

namespace velmora::tns {
namespace {

using checks::Encode;

TEST(ResponseHeader, FromNewResponseHeaderIs24BytesAndRoundTrips) {
    RequestHeader req;
    req.RequestHandle = 0x01020304;
    req.AuditEntryId = "ignored";
    auto h = NewResponseHeader(req, status_code::StatusCode(0));
    auto b = Encode(h);
    // 8 bytes of time, 4 of handle, 4 of status, 1 of diagnostics mask, 4 for the absent string
    // table (FF FF FF FF) and 3 for the empty additional header. The time has no fixed value, so
    // it is checked apart from the rest.
    ASSERT_EQ(b.size(), 24u);
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 8, b.end()),
              (std::vector<uint8_t>{0x04, 0x03, 0x02, 0x01, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00}));
    EXPECT_NE(std::vector<uint8_t>(b.begin(), b.begin() + 8), std::vector<uint8_t>(8, 0)) << "the time is set";

    ResponseHeader d;
    // A table is put in first so that a decoder which leaves the old value in place fails the
    // test.
    d.StringTable.emplace();
    auto r = d.UnmarshalDefaultBinary(b, 0);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, 24u);
    EXPECT_FALSE(d.StringTable.has_value());
    EXPECT_EQ(d.ServiceDiagnostics.EncodingMask, 0);
    EXPECT_EQ(d.AdditionalHeader.TypeId.Text, "i=0");
    EXPECT_EQ(d.AdditionalHeader.Encoding, 0);
    EXPECT_EQ(d.RequestHandle, 0x01020304u);
    EXPECT_EQ(Encode(d), b);
}

TEST(ResponseHeader, StringTableCountBeyondBytesFails) {
    // These 17 bytes lead up to the string table's count. The error names no level below the
    // header: the count itself is refused, not a string after it.
    std::vector<uint8_t> b(8 + 4 + 4 + 1, 0);
    for (uint8_t x : {0xE8, 0x03, 0x00, 0x00}) b.push_back(x);  // count 1000
    b.resize(b.size() + 20, 0);
    ResponseHeader h;
    auto r = h.UnmarshalDefaultBinary(b, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "response header: short buffer");
    EXPECT_FALSE(h.StringTable.has_value());
}

TEST(ServiceFault, CutInsideStatusNamesEveryLevel) {
    ServiceFault f;
    f.ResponseHeader = NewResponseHeader(RequestHeader{}, status_code::StatusCode(0x800B0000));
    auto b = Encode(f);
    ServiceFault d;
    // The status starts at 12, after time and handle, so 14 bytes hold half of it.
    auto r = d.UnmarshalDefaultBinary(std::span<const uint8_t>(b.data(), 14), 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(),
              "service fault: response header: status code: uint32 unmarshal default binary: short buffer");
    EXPECT_TRUE(r.error().Is(ShortBuffer()));
}

TEST(RequestHeader, SizeAndText) {
    RequestHeader h;
    h.AuthenticationToken = "ns=1;s=secret-token";
    h.Timestamp = opc::DateTime::Date(2024, 3, 5, 6, 7, 8, 0, 3600);
    h.RequestHandle = 42;
    h.ReturnDiagnostics = 0x100;
    h.AuditEntryId = "audit";
    h.TimeoutHint = 1500;
    h.AdditionalHeader = ua::NewExtensionObjectEmpty();
    // The 4 + 5 is the audit id's length prefix and text; the 20 is time 8 plus handle,
    // diagnostics and timeout at 4 each.
    EXPECT_EQ(h.SizeDefaultBinary(),
              h.AuthenticationToken.SizeDefaultBinary() + 4 + 5 + h.AdditionalHeader.SizeDefaultBinary() + 20);
    EXPECT_EQ(h.String(), "{2024-03-05T06:07:08+01:00 42 Empty audit 1500 EO}");
    EXPECT_EQ(h.String().find("secret"), std::string::npos);
    // The bit 0x100 alone prints as Empty; the low bits added here bring names into the text.
    h.ReturnDiagnostics = 0x105;
    EXPECT_EQ(h.String(), "{2024-03-05T06:07:08+01:00 42 SymbolicIdLocalizedText audit 1500 EO}");

    RequestHeader d;
    auto b = Encode(h);
    ASSERT_TRUE(d.UnmarshalDefaultBinary(b, 0));
    EXPECT_EQ(Encode(d), b);
    EXPECT_EQ(d.AuthenticationToken.Text, "ns=1;s=secret-token");
}

TEST(ResponseHeader, TextShowsDetailOnlyWhenThereIsSome) {
    ResponseHeader h;
    h.Timestamp = opc::DateTime::Date(2024, 3, 5, 6, 7, 8);
    h.RequestHandle = 7;
    h.AdditionalHeader = ua::NewExtensionObjectEmpty();
    EXPECT_EQ(h.String(), "{2024-03-05T06:07:08Z 7}");
    h.StringTable.emplace();
    EXPECT_EQ(h.String(), "{2024-03-05T06:07:08Z 7}") << "an empty string table is no detail";
    h.StringTable->push_back("a");
    h.StringTable->push_back("b");
    EXPECT_EQ(h.String(), "{2024-03-05T06:07:08Z 7 \x1b[0;32mGood\x1b[0m DI [a b] EO}");
    h.StringTable.reset();
    // A status other than zero is enough to bring out the long form, even with no string table.
    h.ServiceResult = status_code::StatusCode(0x80000000);
    EXPECT_EQ(h.String(), "{2024-03-05T06:07:08Z 7 \x1b[0;31mBad\x1b[0m DI [] EO}");
}

}  // namespace
}  // namespace velmora::tns
