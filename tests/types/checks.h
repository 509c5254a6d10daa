#pragma once
// Helpers shared by the codec tests: hexadecimal byte literals, an encoder that insists
// on the reported size, and failure messages that show values by their debug texts.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "types/opc/codec.h"
#include "types/opc/text.h"
#include "types/ua/variant.h"

namespace velmora::checks {

using Bytes = std::vector<uint8_t>;

// "01 02 0a" -> the bytes; blanks are for reading only, and anything else that is no
// pair of hexadecimal digits fails the test.
inline Bytes Hex(std::string_view s) {
    std::string digits;
    for (char c : s)
        if (c != ' ') digits += c;
    auto b = opc::HexDecode(digits);
    EXPECT_TRUE(b.has_value()) << s;
    return b.value_or(Bytes{});
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Encodes into a buffer of exactly the reported size and insists that the encoder fills
// it. Takes records and values with the binary members (also through a reference to the
// interface) as well as the plain codec values (time-stamps, scalars).
template <class T>
Bytes Encode(const T& v) {
    Bytes b;
    opc::Result r;
    if constexpr (requires { v.SizeDefaultBinary(); }) {
        b.resize(v.SizeDefaultBinary());
        r = v.MarshalDefaultBinary(b, 0);
    } else {
        b.resize(opc::Size(v));
        r = opc::Encode(opc::WriteBuf(b), 0, v);
    }
    if constexpr (requires { v.String(); }) {
        EXPECT_TRUE(r.has_value()) << v.String() << ": " << r.error().Message();
    } else {
        EXPECT_TRUE(r.has_value()) << r.error().Message();
    }
    if (r) {
        EXPECT_EQ(*r, b.size()) << "size and written bytes differ";
    }
    return b;
}

// `value` reports the size of `want`, encodes into a buffer of exactly that size as
// `want`, and `want` decodes into `receiver` (which starts out different) as `value`,
// each reading or writing all of it.
template <class T>
void ExpectBothWays(const T& value, const Bytes& want, T receiver, const std::string& label) {
    SCOPED_TRACE(label);
    EXPECT_EQ(value.SizeDefaultBinary(), want.size());
    Bytes out(want.size());
    auto r = value.MarshalDefaultBinary(out, 0);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, want.size());
    EXPECT_EQ(out, want);
    r = receiver.UnmarshalDefaultBinary(want, 0);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, want.size());
    EXPECT_EQ(receiver, value);
}

}  // namespace velmora::checks

// Failure messages show the values' debug texts instead of their raw bytes.
namespace velmora::ua {
inline void PrintTo(const Variant& v, std::ostream* os) { *os << v.String(); }
inline void PrintTo(const DataValue& v, std::ostream* os) { *os << v.String(); }
inline void PrintTo(const DiagnosticInfo& v, std::ostream* os) { *os << v.String(); }
inline void PrintTo(const ExtensionObject& v, std::ostream* os) { *os << v.String(); }
}  // namespace velmora::ua
