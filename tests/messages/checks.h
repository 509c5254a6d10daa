#pragma once
// Checks shared by the record tests: fixed headers with known texts, field sizes and
// encodings, decoding helpers, and the round-trip and list checks that every filled
// sample of a record goes through. The byte helpers (Hex, Cat, Encode) come from the
// built-in types' tests.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "../types/checks.h"
#include "messages/tns/headers.h"
#include "messages/tns/record.h"
#include "platform/error.h"
#include "sample.h"
#include "types/opc/codec.h"
#include "types/opc/datetime.h"
#include "types/opc/ua.h"
#include "types/ua/extension_object.h"

namespace velmora::checks {

// Bytes of a string or byte string, 0 when null.
inline size_t Len(const opc::String& s) { return s ? s->size() : 0; }
inline size_t Len(const opc::ByteString& s) { return s ? s->size() : 0; }

// The fields' own encodings one after another, in the order given: what a record's
// encoding must be when the given order is the standard's.
template <class... T>
Bytes Concat(const T&... fields) {
    Bytes out;
    auto add = [&out](const auto& v) {
        using V = std::remove_cvref_t<decltype(v)>;
        Bytes b(opc::Codec<V>::Size(v));
        auto r = opc::Codec<V>::Encode(b, 0, v);
        EXPECT_TRUE(r.has_value()) << r.error().Message();
        out.insert(out.end(), b.begin(), b.end());
    };
    (add(fields), ...);
    return out;
}

// Decodes all of `bytes` into `into`, failing the test when bytes are left over.
inline void DecodeAll(opc::DefaultBinary& into, const Bytes& bytes) {
    auto r = into.UnmarshalDefaultBinary(bytes, 0);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(*r, bytes.size()) << "decoder did not read the whole body";
}

// Decodes `bytes` into a fresh T and returns the error text ("" on success).
template <class T>
std::string DecodeError(const Bytes& bytes) {
    T t;
    auto r = t.UnmarshalDefaultBinary(bytes, 0);
    return r ? std::string() : r.error().Message();
}

// ---- fixed headers ----

inline opc::DateTime TestTime() { return opc::DateTime::Date(2024, 1, 2, 3, 4, 5); }

inline tns::RequestHeader TestRequestHeader() {
    tns::RequestHeader h;
    h.AuthenticationToken = "ns=1;i=77";
    h.Timestamp = TestTime();
    h.RequestHandle = 7;
    h.AuditEntryId = "audit";
    h.TimeoutHint = 1000;
    h.AdditionalHeader = ua::NewExtensionObjectEmpty();
    return h;
}
inline constexpr std::string_view kRequestHeaderText = "{2024-01-02T03:04:05Z 7 Empty audit 1000 EO}";

// A good response header with only a time and a handle, and the empty additional header.
inline tns::ResponseHeader ResponseHeaderAt(opc::DateTime t, uint32_t handle) {
    tns::ResponseHeader h;
    h.Timestamp = t;
    h.RequestHandle = handle;
    h.AdditionalHeader = ua::NewExtensionObjectEmpty();
    return h;
}

inline tns::ResponseHeader TestResponseHeader() { return ResponseHeaderAt(TestTime(), 7); }
inline constexpr std::string_view kResponseHeaderText = "{2024-01-02T03:04:05Z 7}";

// 2024-01-01T00:00:00Z and one hour later, with their eight wire bytes: the times of the
// history and server status samples.
inline const opc::DateTime kNewYear = opc::DateTime::Date(2024, 1, 1);
inline const opc::DateTime kNewYearOneAm = opc::DateTime::Date(2024, 1, 1, 1);
inline const std::string kNewYearHex = "00C08976453CDA01";
inline const std::string kNewYearOneAmHex = "00284ED84D3CDA01";

// ---- the round trip of a filled sample ----

// A filled sample of one record and a way to make an empty one of the same type.
struct RoundTripCase {
    std::string Name;
    std::string Words;  // the error words the record's codec puts first, "read request: "
    std::function<std::unique_ptr<opc::UA>()> Filled;
    std::function<std::unique_ptr<opc::UA>()> Fresh;
};

// A sample from a function that makes the filled record; the words are the record's own.
template <class T>
RoundTripCase MakeSample(std::string name, std::function<T()> fill) {
    return RoundTripCase{std::move(name), T::Words(), [fill] { return std::make_unique<T>(fill()); },
                         [] { return std::make_unique<T>(); }};
}

// A sample from a function that fills a record in place, with the words written out.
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

// A sample named by its type, with the words derived from that name.
template <class R>
RoundTripCase Of(R (*fill)()) {
    return RoundTripCase{std::string(R::TypeName), tns::ErrorWords(R::TypeName) + ": ",
                         [fill] { return std::make_unique<R>(fill()); }, [] { return std::make_unique<R>(); }};
}

// The deterministic sample of sample.h, every field filled.
template <class T>
RoundTripCase FilledSample() {
    return MakeSample<T>(std::string(T::TypeName), [] { return tns::testing::Sample<T>(); });
}

// What every record must do with a filled sample:
//  - the size is what the encoder writes; a fresh record decodes the bytes entirely,
//    re-encodes them unchanged and prints the same text;
//  - the same at an offset inside a larger buffer, ending with the record or followed by
//    other bytes, without the encoder touching a byte outside the record;
//  - every cut of the bytes (its own allocation, so that ASan sees an overread) fails to
//    decode, and every shorter buffer fails to encode, with the record's own words first
//    and the short-buffer error at the bottom of the chain.
inline void CheckRoundTrip(const RoundTripCase& c) {
    SCOPED_TRACE(c.Name);
    auto filled = c.Filled();
    const Bytes bytes = Encode(*filled);
    ASSERT_FALSE(bytes.empty());

    auto back = c.Fresh();
    auto r = back->UnmarshalDefaultBinary(bytes, 0);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(*r, bytes.size());
    EXPECT_EQ(Encode(*back), bytes) << "decode and re-encode changed the bytes";
    EXPECT_EQ(back->String(), filled->String());

    constexpr size_t head = 3;
    for (size_t tail : {size_t{0}, size_t{2}}) {
        SCOPED_TRACE(tail ? "at an offset, followed by other bytes" : "at an offset, ending the buffer");
        Bytes framed(head + bytes.size() + tail, 0xEE);
        auto w = filled->MarshalDefaultBinary(framed, head);
        ASSERT_TRUE(w.has_value()) << w.error().Message();
        EXPECT_EQ(*w, head + bytes.size());
        EXPECT_EQ(Bytes(framed.begin() + head, framed.begin() + head + bytes.size()), bytes);
        EXPECT_EQ(Bytes(framed.begin(), framed.begin() + head), Bytes(head, 0xEE)) << "wrote before the offset";
        EXPECT_EQ(Bytes(framed.end() - tail, framed.end()), Bytes(tail, 0xEE)) << "wrote past the record";

        auto atOffset = c.Fresh();
        r = atOffset->UnmarshalDefaultBinary(framed, head);
        ASSERT_TRUE(r.has_value()) << r.error().Message();
        EXPECT_EQ(*r, head + bytes.size());
        EXPECT_EQ(Encode(*atOffset), bytes);
        EXPECT_EQ(atOffset->String(), filled->String());
    }

    for (size_t keep = 0; keep < bytes.size(); ++keep) {
        Bytes cut(bytes.begin(), bytes.begin() + keep);
        auto d = c.Fresh();
        auto dr = d->UnmarshalDefaultBinary(cut, 0);
        ASSERT_FALSE(dr.has_value()) << "decoded from " << keep << " of " << bytes.size() << " bytes";
        EXPECT_TRUE(dr.error().Message().starts_with(c.Words)) << keep << ": " << dr.error().Message();
        EXPECT_TRUE(dr.error().Is(ShortBuffer())) << keep << ": " << dr.error().Message();

        Bytes small(keep);
        auto er = filled->MarshalDefaultBinary(small, 0);
        ASSERT_FALSE(er.has_value()) << "encoded into " << keep << " of " << bytes.size() << " bytes";
        EXPECT_TRUE(er.error().Message().starts_with(c.Words)) << keep << ": " << er.error().Message();
        EXPECT_TRUE(er.error().Is(ShortBuffer())) << keep << ": " << er.error().Message();
    }
}

// ---- absent and empty lists ----

// A list field of a record: the filled sample with that list absent and with it empty
// must encode to the same bytes except for the count, FF FF FF FF against 00 00 00 00;
// each decodes back to its own state and re-encodes unchanged; any negative count also
// decodes as absent.
struct ListCase {
    std::string Name;
    std::function<void(const std::string&)> Check;
};

template <class R, class Get>
ListCase ListOf(std::string name, R (*fill)(), Get get) {
    auto check = [fill, get](const std::string& label) {
        SCOPED_TRACE(label);
        R absent = fill();
        get(absent).reset();
        R empty = fill();
        get(empty).emplace();
        auto a = Encode(absent);
        auto e = Encode(empty);
        ASSERT_EQ(a.size(), e.size());
        std::vector<size_t> diff;
        for (size_t i = 0; i < a.size(); ++i)
            if (a[i] != e[i]) diff.push_back(i);
        ASSERT_EQ(diff.size(), 4u) << "only the count may differ";
        const size_t at = diff[0];
        ASSERT_EQ(diff[3], at + 3);
        EXPECT_EQ(Bytes(a.begin() + at, a.begin() + at + 4), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
        EXPECT_EQ(Bytes(e.begin() + at, e.begin() + at + 4), (Bytes{0, 0, 0, 0}));

        R da, de;
        ASSERT_TRUE(da.UnmarshalDefaultBinary(a, 0));
        ASSERT_TRUE(de.UnmarshalDefaultBinary(e, 0));
        EXPECT_FALSE(get(da).has_value());
        ASSERT_TRUE(get(de).has_value());
        EXPECT_TRUE(get(de)->empty());
        EXPECT_EQ(Encode(da), a);
        EXPECT_EQ(Encode(de), e);

        auto minus7 = a;
        minus7[at] = 0xF9;
        R d7 = fill();
        ASSERT_TRUE(d7.UnmarshalDefaultBinary(minus7, 0));
        EXPECT_FALSE(get(d7).has_value());
    };
    return ListCase{std::move(name), check};
}

}  // namespace velmora::checks
