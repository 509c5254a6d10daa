// Binary codecs of the scalar types: wire bytes, short buffers, null versus empty, and
// the untrusted length of the byte-string form.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "types/opc/boxed.h"
#include "types/opc/codec.h"
#include "types/opc/datetime.h"

namespace velmora::opc {
namespace {

using Buf = std::vector<uint8_t>;

// Buffers are compared as this text so that a failed check prints readable bytes: {0x0A, 0xFF}
// becomes "0a ff".
std::string Hex(const Buf& b) {
    static constexpr char d[] = "0123456789abcdef";
    std::string s;
    for (auto c : b) {
        if (!s.empty()) s += ' ';
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

// ---------------------------------------------------------------------------------------
// Allocation probe. The sanitizer runtime reports every allocation to an installed hook;
// without it (a build without sanitizers) the allocation checks are skipped.
extern "C" __attribute__((weak)) int __sanitizer_install_malloc_and_free_hooks(
    void (*malloc_hook)(const volatile void*, size_t), void (*free_hook)(const volatile void*));

// Gate for the hook, which sees the allocations of the whole process. The counters move only while
// this is true, and they are atomic because other threads may allocate at the same time.
std::atomic<bool> gProbing{false};
std::atomic<size_t> gAllocations{0};
std::atomic<size_t> gLargest{0};

// Runs inside the allocator, so it must not allocate itself; it touches nothing but the atomics.
void OnMalloc(const volatile void*, size_t n) {
    if (!gProbing.load(std::memory_order_relaxed)) return;
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    size_t cur = gLargest.load(std::memory_order_relaxed);
    // A failed exchange reloads cur, so the loop ends either when n is stored or when another
    // thread has stored a value at least as large.
    while (n > cur && !gLargest.compare_exchange_weak(cur, n, std::memory_order_relaxed)) {
    }
}
// Frees are not counted, but the installer takes the two hooks together.
void OnFree(const volatile void*) {}

// The installer is a weak symbol, so its address is null when no sanitizer runtime is linked and
// has to be tested before the call. The static local makes the installation happen once, and a
// result of 0 from the installer counts as unavailable.
bool ProbeAvailable() {
    static const bool installed =
        __sanitizer_install_malloc_and_free_hooks != nullptr && __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree) != 0;
    return installed;
}

struct AllocStats {
    size_t Count = 0;
    size_t Largest = 0;
};

// Clears the counters before opening the gate and closes it before reading them, so only
// allocations made during f are reported. Calls must not be nested, because they share the same
// globals.
template <class F>
AllocStats CountAllocations(F&& f) {
    gAllocations = 0;
    gLargest = 0;
    gProbing = true;
    f();
    gProbing = false;
    return {gAllocations.load(), gLargest.load()};
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in; it has to
// be expanded directly in the test body.
#define REQUIRE_ALLOC_PROBE() \
    if (!ProbeAvailable()) GTEST_SKIP() << "allocation probe needs the sanitizer runtime"

// ---------------------------------------------------------------------------------------
// Fixed-size types.

struct FixedCase {
    std::string Name;  // the type's error words
    Buf Bytes;
    // std::function hides the value type, so rows for bool, double or DateTime fit in one vector
    // and go through the same loops.
    std::function<Result(WriteBuf, size_t)> Encode;
    // Decodes and reports whether the result equals the case's value (bit for bit for
    // the floating-point types).
    std::function<Result(ReadBuf, size_t, bool&)> DecodeSame;
    // Decodes into a receiver preset to a marker and reports whether it is untouched.
    std::function<Result(ReadBuf, size_t, bool&)> DecodeKeeps;
};

// Comparing floating-point bytes tells -0.0 from 0.0, which == treats as equal, and lets a NaN
// match itself, which == does not.
template <class T>
bool Same(const T& a, const T& b) {
    if constexpr (std::is_floating_point_v<T>) {
        return std::memcmp(&a, &b, sizeof(T)) == 0;
    } else {
        return a == b;
    }
}

// Ties a value to its hand-written wire bytes and captures typed copies in the three callbacks.
// The marker has to differ from v; otherwise a receiver that was overwritten would look the same
// as one left alone.
template <class T>
FixedCase Fixed(std::string name, T v, Buf bytes, T marker) {
    FixedCase c;
    c.Name = std::move(name);
    c.Bytes = std::move(bytes);
    c.Encode = [v](WriteBuf b, size_t off) { return Codec<T>::Encode(b, off, v); };
    c.DecodeSame = [v](ReadBuf b, size_t off, bool& same) {
        T got{};
        auto r = Codec<T>::Decode(b, off, got);
        same = Same(got, v);
        return r;
    };
    c.DecodeKeeps = [marker](ReadBuf b, size_t off, bool& kept) {
        T got = marker;
        auto r = Codec<T>::Decode(b, off, got);
        kept = Same(got, marker);
        return r;
    };
    return c;
}

const std::vector<FixedCase>& FixedCases() {
    // Multi-byte rows list the least significant byte first: 0x1234 is 34 12, and the int64
    // minimum has its 0x80 in the last byte. The date row is built from a number of intervals
    // after ZeroDate, and that count is what appears on the wire.
    static const std::vector<FixedCase> cases = {
        Fixed<bool>("boolean", true, {0x01}, false),
        Fixed<bool>("boolean", false, {0x00}, true),
        Fixed<int8_t>("sbyte", -2, {0xFE}, 7),
        Fixed<uint8_t>("byte", 0xAB, {0xAB}, 7),
        Fixed<int16_t>("int16", -2, {0xFE, 0xFF}, 7),
        Fixed<uint16_t>("uint16", 0x1234, {0x34, 0x12}, 7),
        Fixed<int32_t>("int32", -1, {0xFF, 0xFF, 0xFF, 0xFF}, 7),
        Fixed<int32_t>("int32", 0x01020304, {0x04, 0x03, 0x02, 0x01}, 7),
        Fixed<uint32_t>("uint32", 0xDEADBEEF, {0xEF, 0xBE, 0xAD, 0xDE}, 7),
        Fixed<int64_t>("int64", std::numeric_limits<int64_t>::min(), {0, 0, 0, 0, 0, 0, 0, 0x80}, 7),
        Fixed<uint64_t>("uint64", 0x0102030405060708, {8, 7, 6, 5, 4, 3, 2, 1}, 7),
        Fixed<float>("float", 1.0f, {0x00, 0x00, 0x80, 0x3F}, 7.0f),
        Fixed<float>("float", -0.0f, {0x00, 0x00, 0x00, 0x80}, 7.0f),
        Fixed<double>("double", 1.0, {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}, 7.0),
        Fixed<double>("double", -2.5, {0, 0, 0, 0, 0, 0, 0x04, 0xC0}, 7.0),
        Fixed<double>("double", std::numeric_limits<double>::infinity(), {0, 0, 0, 0, 0, 0, 0xF0, 0x7F}, 7.0),
        Fixed<DateTime>("date time", AddIntervals(ZeroDate, 0x0102030405060708), {8, 7, 6, 5, 4, 3, 2, 1},
                        DateTime::Date(2020, 1, 2)),
    };
    return cases;
}

// Several rows share a type name, so the bytes are added to tell them apart, as in "int32 ff ff ff
// ff".
std::string Label(const FixedCase& c) { return c.Name + " " + Hex(c.Bytes); }

TEST(OpcFixedCodec, EncodesLittleEndianBytesAtTheOffset) {
    for (const auto& c : FixedCases()) {
        const size_t off = 3;
        // Three guard bytes before the value and two after it show a write outside its place. An
        // int16 fills bytes 3 and 4 of a 7-byte buffer.
        Buf buf(off + c.Bytes.size() + 2, 0xAA);
        auto r = c.Encode(buf, off);
        ASSERT_TRUE(r) << Label(c) << ": " << r.error().Message();
        // The result is the offset just behind the value, not the number of bytes written, so it
        // can be passed on as the start of the next value.
        EXPECT_EQ(*r, off + c.Bytes.size()) << Label(c);
        Buf want(off, 0xAA);
        want.insert(want.end(), c.Bytes.begin(), c.Bytes.end());
        want.insert(want.end(), 2, 0xAA);
        EXPECT_EQ(Hex(buf), Hex(want)) << Label(c);
    }
}

TEST(OpcFixedCodec, DecodesBackToTheSameValue) {
    for (const auto& c : FixedCases()) {
        // Two filler bytes come first, so a decoder that ignored the offset would read 55 instead
        // of the value.
        Buf buf = {0x55, 0x55};
        buf.insert(buf.end(), c.Bytes.begin(), c.Bytes.end());
        bool same = false;
        auto r = c.DecodeSame(buf, 2, same);
        ASSERT_TRUE(r) << Label(c) << ": " << r.error().Message();
        EXPECT_EQ(*r, buf.size()) << Label(c);
        EXPECT_TRUE(same) << Label(c);
    }
}

TEST(OpcFixedCodec, OneByteShortWritesNothingAndNamesTheType) {
    for (const auto& c : FixedCases()) {
        // At offset 5 the whole buffer is larger than some of the values. An int16 gets 6 bytes
        // with only one behind the offset, so comparing the value's size with the buffer's total
        // size would wrongly pass.
        for (size_t off : {size_t{0}, size_t{5}}) {
            Buf buf(off + c.Bytes.size() - 1, 0xAA);
            auto r = c.Encode(buf, off);
            ASSERT_FALSE(r) << Label(c) << " at " << off;
            EXPECT_EQ(r.error().Message(), c.Name + " marshal default binary: short buffer") << Label(c);
            EXPECT_TRUE(r.error().Is(ShortBuffer())) << Label(c);
            EXPECT_EQ(Hex(buf), Hex(Buf(buf.size(), 0xAA))) << Label(c) << ": bytes were written";
        }
    }
}

// The counterpart for reading: the last wire byte is dropped, and the preset marker must survive,
// so a failed decode leaves no partial value behind.
TEST(OpcFixedCodec, OneByteShortReadsNothingAndNamesTheType) {
    for (const auto& c : FixedCases()) {
        for (size_t off : {size_t{0}, size_t{5}}) {
            Buf buf(off, 0x00);
            buf.insert(buf.end(), c.Bytes.begin(), c.Bytes.end() - 1);
            bool kept = false;
            auto r = c.DecodeKeeps(buf, off, kept);
            ASSERT_FALSE(r) << Label(c) << " at " << off;
            EXPECT_EQ(r.error().Message(), c.Name + " unmarshal default binary: short buffer") << Label(c);
            EXPECT_TRUE(r.error().Is(ShortBuffer())) << Label(c);
            EXPECT_TRUE(kept) << Label(c) << ": the receiver changed";
        }
    }
}

TEST(OpcFixedCodec, OffsetPastTheEndFailsCleanly) {
    for (const auto& c : FixedCases()) {
        // The offset lies beyond the end, not at it. Computing the space left as 2 - 9 in size_t
        // would wrap to a huge number and let the access through.
        Buf buf(2, 0);
        EXPECT_FALSE(c.Encode(buf, 9)) << Label(c);
        bool kept = false;
        EXPECT_FALSE(c.DecodeKeeps(buf, 9, kept)) << Label(c);
        EXPECT_TRUE(kept) << Label(c);
    }
}

// Decoding accepts more than encoding produces, so a round trip need not keep the byte: 0x80 is
// read as true and written back as 01.
TEST(OpcFixedCodec, BooleanReadsAnyNonzeroByteAsTrue) {
    for (uint8_t byte : {uint8_t{0x01}, uint8_t{0x02}, uint8_t{0x80}, uint8_t{0xFF}}) {
        Buf in = {byte};
        bool v = false;
        ASSERT_TRUE(Decode(ReadBuf(in), 0, v)) << int(byte);
        EXPECT_TRUE(v) << int(byte);
        Buf out(1);
        ASSERT_TRUE(Encode(WriteBuf(out), 0, v));
        EXPECT_EQ(out[0], 0x01) << "true is always written as 1";
    }
}

TEST(OpcFixedCodec, NaNKeepsItsBits) {
    Buf in = {0x01, 0x00, 0xF8, 0x7F};  // a quiet NaN with a payload
    float f = 0;
    ASSERT_TRUE(Decode(ReadBuf(in), 0, f));
    // A NaN is unequal even to itself, so the value is checked with isnan and the payload by
    // comparing the bytes written back.
    EXPECT_TRUE(std::isnan(f));
    Buf out(4);
    ASSERT_TRUE(Encode(WriteBuf(out), 0, f));
    EXPECT_EQ(Hex(out), Hex(in));
}

// ---------------------------------------------------------------------------------------
// The byte-string form, shared by String, ByteString and XmlElement.

template <class T>
struct Seq;
// The Seq specializations give the typed tests one way to build and inspect three types that store
// their content differently. Words is the prefix the type's codec puts before an inner error; it
// is empty for ByteString, which adds none.
template <>
struct Seq<String> {
    static constexpr const char* Words = "string: ";
    static String Null() { return std::nullopt; }
    static String Of(std::string_view s) { return std::string(s); }
    static bool IsNull(const String& v) { return !v; }
    // Null and empty content both come out as "", so a test that must tell them apart also has to
    // ask IsNull.
    static std::string Content(const String& v) { return v.value_or(""); }
};
template <>
struct Seq<ByteString> {
    static constexpr const char* Words = "";
    static ByteString Null() { return std::nullopt; }
    static ByteString Of(std::string_view s) { return Bytes(s.begin(), s.end()); }
    static bool IsNull(const ByteString& v) { return !v; }
    static std::string Content(const ByteString& v) { return v ? std::string(v->begin(), v->end()) : ""; }
};
template <>
struct Seq<XmlElement> {
    static constexpr const char* Words = "xml element: ";
    static XmlElement Null() { return {}; }
    static XmlElement Of(std::string_view s) { return XmlElement{std::string(s)}; }
    static bool IsNull(const XmlElement& v) { return !v.Value; }
    static std::string Content(const XmlElement& v) { return v.Value.value_or(""); }
};

template <class T>
class OpcByteSequence : public ::testing::Test {
protected:
    using S = Seq<T>;
    static std::string Words() { return S::Words; }
    // A receiver that no successful or failed decode in these tests would produce.
    static T Marker() { return S::Of("marker"); }
};
using SequenceTypes = ::testing::Types<String, ByteString, XmlElement>;
// Each TYPED_TEST below runs once for each of the three types. The fixture is then a base class
// that depends on a template parameter, which is why its members are reached through this->.
TYPED_TEST_SUITE(OpcByteSequence, SequenceTypes);

TYPED_TEST(OpcByteSequence, NullAndEmptyStayApartBothWays) {
    using S = Seq<TypeParam>;
    struct Case {
        const char* Name;
        TypeParam Value;
        Buf Wire;
    };
    // Null is written as length -1 and empty as length 0, both without a body. The last row passes
    // an explicit length of 3, because a string built from the bare literal would end at its first
    // zero byte.
    const Case cases[] = {
        {"null", S::Null(), {0xFF, 0xFF, 0xFF, 0xFF}},
        {"empty", S::Of(""), {0x00, 0x00, 0x00, 0x00}},
        {"abc", S::Of("abc"), {0x03, 0x00, 0x00, 0x00, 'a', 'b', 'c'}},
        {"embedded zero and high bytes", S::Of(std::string("\x00\xff\x80", 3)), {0x03, 0, 0, 0, 0x00, 0xFF, 0x80}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Size(c.Value), c.Wire.size()) << c.Name;
        Buf out(c.Wire.size());
        auto w = Encode(WriteBuf(out), 0, c.Value);
        ASSERT_TRUE(w) << c.Name << ": " << w.error().Message();
        EXPECT_EQ(*w, c.Wire.size()) << c.Name;
        EXPECT_EQ(Hex(out), Hex(c.Wire)) << c.Name;

        // Starting from a non-null marker shows that decoding null or empty really replaces the
        // old content and does not just leave a default in place.
        TypeParam got = this->Marker();
        auto r = Decode(ReadBuf(c.Wire), 0, got);
        ASSERT_TRUE(r) << c.Name << ": " << r.error().Message();
        EXPECT_EQ(*r, c.Wire.size()) << c.Name;
        EXPECT_EQ(S::IsNull(got), S::IsNull(c.Value)) << c.Name;
        EXPECT_EQ(S::Content(got), S::Content(c.Value)) << c.Name;
        EXPECT_TRUE(got == c.Value) << c.Name;
    }
}

TYPED_TEST(OpcByteSequence, AnyNegativeLengthIsNullAndConsumesOnlyTheLength) {
    using S = Seq<TypeParam>;
    struct Case {
        const char* Name;
        Buf Length;
    };
    const Case cases[] = {
        {"-1", {0xFF, 0xFF, 0xFF, 0xFF}},
        {"-2", {0xFE, 0xFF, 0xFF, 0xFF}},
        {"int32 min", {0x00, 0x00, 0x00, 0x80}},
    };
    for (const auto& c : cases) {
        Buf in = c.Length;
        // These bytes stand for the next field of a message. The decoder must return 4 and leave
        // them unread, whatever size the negative length seems to announce.
        in.insert(in.end(), {'x', 'y', 'z'});
        TypeParam got = this->Marker();
        auto r = Decode(ReadBuf(in), 0, got);
        ASSERT_TRUE(r) << c.Name << ": " << r.error().Message();
        EXPECT_EQ(*r, 4u) << c.Name;
        EXPECT_TRUE(S::IsNull(got)) << c.Name;
    }
}

// The length is read by the int32 codec and the body by the byte string codec, so the inner words
// tell which part ran short. The type's own words come in front: a cut XmlElement body gives "xml
// element: byte string unmarshal default binary: short buffer".
TYPED_TEST(OpcByteSequence, DecodeFailuresKeepTheReceiverAndTheChain) {
    struct Case {
        const char* Name;
        Buf In;
        size_t Off;
        std::string Inner;  // below the type's own words
    };
    const Case cases[] = {
        {"length field of 3 bytes", {0x01, 0x00, 0x00}, 0, "int32 unmarshal default binary: short buffer"},
        {"empty buffer", {}, 0, "int32 unmarshal default binary: short buffer"},
        {"offset past the end", {0x00, 0x00, 0x00, 0x00}, 6, "int32 unmarshal default binary: short buffer"},
        {"body one byte short", {0x04, 0x00, 0x00, 0x00, 'a', 'b', 'c'}, 0,
         "byte string unmarshal default binary: short buffer"},
        {"largest length, ten bytes behind", {0xFF, 0xFF, 0xFF, 0x7F, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 0,
         "byte string unmarshal default binary: short buffer"},
    };
    for (const auto& c : cases) {
        TypeParam got = this->Marker();
        auto r = Decode(ReadBuf(c.In), c.Off, got);
        ASSERT_FALSE(r) << c.Name;
        EXPECT_EQ(r.error().Message(), this->Words() + c.Inner) << c.Name;
        EXPECT_TRUE(r.error().Is(ShortBuffer())) << c.Name;
        EXPECT_TRUE(got == this->Marker()) << c.Name << ": the receiver changed";
    }
}

TYPED_TEST(OpcByteSequence, AWireLengthNeverCausesALargeAllocation) {
    REQUIRE_ALLOC_PROBE();
    // The length field claims 2147483647 bytes while ten follow. It has to be compared with the
    // bytes left before any storage is reserved for the body.
    Buf in = {0xFF, 0xFF, 0xFF, 0x7F, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    TypeParam got = this->Marker();
    auto stats = CountAllocations([&] { EXPECT_FALSE(Decode(ReadBuf(in), 0, got)); });
    // The limit is not zero, which leaves room for small allocations, such as those an error may
    // need, while a buffer of the claimed size would go far beyond it.
    EXPECT_LT(stats.Largest, 4096u) << "a length read from the wire was trusted";
}

// A failed encode is not always without effect. If even the length does not fit, the buffer keeps
// its 0xAA bytes, but once the length is written it stays, so a caller must not treat the buffer
// as unchanged after an error.
TYPED_TEST(OpcByteSequence, EncodeFailures) {
    struct Case {
        const char* Name;
        TypeParam Value;
        size_t BufSize;
        std::string Inner;
        Buf Written;  // what the buffer holds afterwards (from 0xAA)
    };
    using S = Seq<TypeParam>;
    const Case cases[] = {
        {"null, no room for the length", S::Null(), 3, "int32 marshal default binary: short buffer", {0xAA, 0xAA, 0xAA}},
        {"text, no room for the length", S::Of("ab"), 2, "int32 marshal default binary: short buffer", {0xAA, 0xAA}},
        // The length stays written when the body does not fit.
        {"body one byte short", S::Of("abc"), 6, "byte string marshal default binary: short buffer",
         {0x03, 0x00, 0x00, 0x00, 0xAA, 0xAA}},
    };
    for (const auto& c : cases) {
        Buf buf(c.BufSize, 0xAA);
        auto r = Encode(WriteBuf(buf), 0, c.Value);
        ASSERT_FALSE(r) << c.Name;
        EXPECT_EQ(r.error().Message(), this->Words() + c.Inner) << c.Name;
        EXPECT_TRUE(r.error().Is(ShortBuffer())) << c.Name;
        EXPECT_EQ(Hex(buf), Hex(c.Written)) << c.Name;
    }
}

TYPED_TEST(OpcByteSequence, DecodedBytesAreACopyOfTheMessage) {
    using S = Seq<TypeParam>;
    Buf in = {0x05, 0x00, 0x00, 0x00, 'h', 'e', 'l', 'l', 'o'};
    TypeParam got{};
    ASSERT_TRUE(Decode(ReadBuf(in), 0, got));
    // Overwriting the source exposes a result that still points into it: a view would now show
    // zeros instead of hello.
    std::fill(in.begin(), in.end(), 0);  // the message buffer is reused
    EXPECT_EQ(S::Content(got), "hello");
}

// The size is the 4-byte length plus the content, with the content capped at 0x7FFFFFFF, the
// largest length an int32 can carry. That gives 4 + 0x7FFFFFFF = 0x80000003 for every larger input
// too.
TEST(OpcByteSequenceSize, CutsAtTheLargestInt32) {
    EXPECT_EQ(SizeByteSequence(0), 4u);
    EXPECT_EQ(SizeByteSequence(0x7FFFFFFF), 0x80000003u);
    EXPECT_EQ(SizeByteSequence(0x80000000), 0x80000003u);
    EXPECT_EQ(SizeByteSequence(size_t{1} << 40), 0x80000003u);
}

// An exact count is checked on ByteString alone, because a std::string also reserves room for its
// terminator and would not ask for exactly 200 bytes.
TEST(OpcByteSequenceAlloc, DecodingAllocatesOnlyTheDecodedLength) {
    REQUIRE_ALLOC_PROBE();
    Buf in = {200, 0, 0, 0};
    in.resize(4 + 200, 'q');
    ByteString got;
    // An ASSERT inside a lambda returns from the lambda only, so the gate is still closed and the
    // two checks below still run after a failed decode.
    auto stats = CountAllocations([&] { ASSERT_TRUE(Decode(ReadBuf(in), 0, got)); });
    EXPECT_EQ(stats.Count, 1u);
    EXPECT_EQ(stats.Largest, 200u);
}

// ---------------------------------------------------------------------------------------
// Encoding writes into the caller's buffer and allocates nothing.

TEST(OpcCodecEncode, AllocatesNothing) {
    REQUIRE_ALLOC_PROBE();
    // 300 characters are too many for a string's internal buffer, so a temporary copy made while
    // encoding would show up as an allocation.
    const String s = std::string(300, 's');
    const ByteString b = Bytes(300, 0x42);
    const XmlElement x{std::string(300, '<')};
    const DateTime t = DateTime::Date(2024, 5, 6, 7, 8, 9, 123456789);
    const List<int32_t> ints = std::vector<int32_t>{1, 2, 3};
    const List<String> strs = std::vector<String>{std::nullopt, std::string("a")};
    // The sizes are added and the buffer is allocated before the probe starts. The integer list,
    // for example, takes 4 bytes for the count and 3 * 4 for the elements, 16 in all.
    size_t total = Size(s) + Size(b) + Size(x) + Size(t) + Size(ints) + Size(strs) + Size(int64_t{}) + Size(3.5);
    Buf buf(total);
    // Declared outside the lambda so that the final offset can be checked after the gate has
    // closed; a failing check inside would build its message there and add to the count.
    size_t end = 0;
    auto stats = CountAllocations([&] {
        size_t off = 0;
        // Each call starts where the previous one ended, so a codec returning a wrong offset
        // shifts everything behind it and shows up as end differing from total.
        off = *Encode(WriteBuf(buf), off, s);
        off = *Encode(WriteBuf(buf), off, b);
        off = *Encode(WriteBuf(buf), off, x);
        off = *Encode(WriteBuf(buf), off, t);
        off = *Encode(WriteBuf(buf), off, ints);
        off = *Encode(WriteBuf(buf), off, strs);
        off = *Encode(WriteBuf(buf), off, int64_t{-5});
        off = *Encode(WriteBuf(buf), off, 3.5);
        end = off;
    });
    EXPECT_EQ(end, total) << "the sizes and the written bytes disagree";
    EXPECT_EQ(stats.Count, 0u);
}

// ---------------------------------------------------------------------------------------
// Lists and enumerations, which every structure codec builds on.

TEST(OpcListCodec, AbsentEmptyAndElements) {
    struct Case {
        const char* Name;
        List<uint16_t> Value;
        Buf Wire;
    };
    // Lists use the same length convention as byte strings, but the number counts elements and not
    // bytes: two uint16 values have count 2 and take 4 + 2 * 2 = 8 bytes.
    const Case cases[] = {
        {"absent", std::nullopt, {0xFF, 0xFF, 0xFF, 0xFF}},
        {"empty", std::vector<uint16_t>{}, {0, 0, 0, 0}},
        {"two", std::vector<uint16_t>{0x1234, 1}, {2, 0, 0, 0, 0x34, 0x12, 0x01, 0x00}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Size(c.Value), c.Wire.size()) << c.Name;
        Buf out(c.Wire.size());
        ASSERT_TRUE(Encode(WriteBuf(out), 0, c.Value)) << c.Name;
        EXPECT_EQ(Hex(out), Hex(c.Wire)) << c.Name;
        // Three old elements are more than any row holds, so appending to them or leaving a tail
        // behind would be noticed.
        List<uint16_t> got = std::vector<uint16_t>{9, 9, 9};
        auto r = Decode(ReadBuf(c.Wire), 0, got);
        ASSERT_TRUE(r) << c.Name;
        EXPECT_EQ(*r, c.Wire.size()) << c.Name;
        EXPECT_EQ(got, c.Value) << c.Name;
    }
}

// A count far beyond the bytes left fails with the bare "short buffer", before an element is read.
// Count 2 with 3 bytes behind it passes that check and fails in the second uint16, which has one
// byte left, so that message names the element type.
TEST(OpcListCodec, UntrustedCounts) {
    struct Case {
        const char* Name;
        Buf Wire;
        bool Ok;
        std::string Error;
    };
    const Case cases[] = {
        {"-2 is absent", {0xFE, 0xFF, 0xFF, 0xFF}, true, ""},
        {"count beyond the bytes left", {0xFF, 0xFF, 0xFF, 0x7F, 1, 2}, false, "short buffer"},
        {"element cut short", {0x02, 0, 0, 0, 1, 2, 3}, false, "uint16 unmarshal default binary: short buffer"},
        {"count cut short", {0x02, 0}, false, "int32 unmarshal default binary: short buffer"},
    };
    for (const auto& c : cases) {
        List<uint16_t> got;
        auto r = Decode(ReadBuf(c.Wire), 0, got);
        EXPECT_EQ(bool(r), c.Ok) << c.Name;
        if (c.Ok) {
            EXPECT_FALSE(got.has_value()) << c.Name;
        } else {
            EXPECT_EQ(r.error().Message(), c.Error) << c.Name;
            EXPECT_TRUE(r.error().Is(ShortBuffer())) << c.Name;
        }
    }
}

// Two enumerations alike in everything but their EnumTraits, so a difference in the error texts
// can come only from Words.
enum class Wrapped : uint32_t { A = 1 };
enum class Bare : uint32_t { A = 1 };
}  // namespace

// The unnamed namespace is closed around the two specializations because a specialization must
// stand in a namespace that encloses its primary template. They also have to come before the first
// Encode or Decode of these types, which would otherwise use the primary template.
template <>
struct EnumTraits<Wrapped> {
    static constexpr const char* Words = "wrapped: ";
};
template <>
struct EnumTraits<Bare> {
    // A null pointer, unlike a text, means that no prefix is added and the integer codec's error
    // passes through as it is.
    static constexpr const char* Words = nullptr;
};

namespace {
TEST(OpcEnumCodec, WordsWrapTheIntegerErrorOrPassItThrough) {
    Buf wire = {0x01, 0x00, 0x00, 0x00};
    Wrapped w{};
    ASSERT_TRUE(Decode(ReadBuf(wire), 0, w));
    EXPECT_EQ(w, Wrapped::A);
    // Three bytes are one short of a uint32, so the same buffer makes both reading and writing
    // fail.
    Buf shortBuf(3);
    EXPECT_EQ(Decode(ReadBuf(shortBuf), 0, w).error().Message(), "wrapped: uint32 unmarshal default binary: short buffer");
    EXPECT_EQ(Encode(WriteBuf(shortBuf), 0, w).error().Message(), "wrapped: uint32 marshal default binary: short buffer");
    Bare b{};
    EXPECT_EQ(Decode(ReadBuf(shortBuf), 0, b).error().Message(), "uint32 unmarshal default binary: short buffer");
}

// ---------------------------------------------------------------------------------------
// Values behind the UA interface.

TEST(OpcBoxed, CodecsAndTextsThroughTheInterface) {
    // Value is encoded and Empty is decoded into. Both are held as UA pointers, so the calls below
    // go through the virtual interface and not through the concrete Boxed type.
    struct Case {
        const char* Name;
        std::unique_ptr<UA> Value;
        std::unique_ptr<UA> Empty;
        std::string Text;
        Buf Wire;
    };
    // The one-byte integers must print as numbers and not as characters, hence "-7" and "200". A
    // byte string prints as Base64: the bytes 1, 2, 3 become "AQID".
    Case cases[] = {
        {"int32", std::make_unique<Boxed<int32_t>>(-7), std::make_unique<Boxed<int32_t>>(), "-7", {0xF9, 0xFF, 0xFF, 0xFF}},
        {"sbyte", std::make_unique<Boxed<int8_t>>(-7), std::make_unique<Boxed<int8_t>>(), "-7", {0xF9}},
        {"byte", std::make_unique<Boxed<uint8_t>>(200), std::make_unique<Boxed<uint8_t>>(), "200", {0xC8}},
        {"boolean", std::make_unique<Boxed<bool>>(true), std::make_unique<Boxed<bool>>(), "true", {0x01}},
        {"double", std::make_unique<Boxed<double>>(1e6), std::make_unique<Boxed<double>>(), "1e+06",
         {0, 0, 0, 0, 0x80, 0x84, 0x2E, 0x41}},
        {"string", std::make_unique<Boxed<String>>(std::string("hi")), std::make_unique<Boxed<String>>(), "hi",
         {2, 0, 0, 0, 'h', 'i'}},
        {"byte string", std::make_unique<Boxed<ByteString>>(Bytes{1, 2, 3}), std::make_unique<Boxed<ByteString>>(),
         "AQID", {3, 0, 0, 0, 1, 2, 3}},
        {"date time", std::make_unique<Boxed<DateTime>>(ZeroDate), std::make_unique<Boxed<DateTime>>(),
         "1601-01-01T00:00:00Z", {0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (auto& c : cases) {
        EXPECT_EQ(c.Value->String(), c.Text) << c.Name;
        // The size must be right before going on, because the buffer for the encode below is
        // allocated from the expected bytes.
        ASSERT_EQ(c.Value->SizeDefaultBinary(), c.Wire.size()) << c.Name;
        Buf out(c.Wire.size());
        ASSERT_TRUE(c.Value->MarshalDefaultBinary(out, 0)) << c.Name;
        EXPECT_EQ(Hex(out), Hex(c.Wire)) << c.Name;
        ASSERT_TRUE(c.Empty->UnmarshalDefaultBinary(c.Wire, 0)) << c.Name;
        // The interface offers no comparison here, so the decoded object is checked through its
        // text, which has to equal that of the original.
        EXPECT_EQ(c.Empty->String(), c.Text) << c.Name;
        // The narrower interfaces reach the same operations.
        const DefaultBinaryMarshaler& m = *c.Value;
        const DefaultBinarySizer& s = *c.Value;
        EXPECT_EQ(s.SizeDefaultBinary(), c.Wire.size()) << c.Name;
        Buf again(c.Wire.size());
        ASSERT_TRUE(m.MarshalDefaultBinary(again, 0)) << c.Name;
        EXPECT_EQ(again, out) << c.Name;
    }
}

TEST(OpcBoxed, TheJsonAndXmlOperationsSayTheyAreUnsupported) {
    Boxed<int32_t> v(1);
    // 16 bytes are plenty for an int32, so the failures below cannot be put down to a short
    // buffer. The size calls have no error to return and report 0 instead.
    Buf buf(16);
    EXPECT_FALSE(v.MarshalDefaultJSON(buf, 0));
    EXPECT_FALSE(v.UnmarshalDefaultJSON(buf, 0));
    EXPECT_FALSE(v.MarshalDefaultXML(buf, 0));
    EXPECT_FALSE(v.UnmarshalDefaultXML(buf, 0));
    EXPECT_EQ(v.SizeDefaultJSON(), 0u);
    EXPECT_EQ(v.SizeDefaultXML(), 0u);
}

}  // namespace
}  // namespace velmora::opc
