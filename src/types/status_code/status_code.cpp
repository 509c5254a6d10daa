/*
 * Carries a status code to and from its four-byte binary form, into log and reason texts, and into
 * and out of an Error. The texts all rest on Lookup, and each has its own fallback when the code
 * has no row, while encoding, decoding and error conversion accept any code without consulting the
 * table.
 */
#include "types/status_code/status_code.h"

#include <algorithm>

namespace velmora::status_code {

namespace {

constexpr std::string_view kInvalidReason = "Invalid status code";
constexpr std::string_view kInvalidName = "InvalidStatusCode";
constexpr std::string_view kGreen = "\x1b[0;32m";
constexpr std::string_view kRed = "\x1b[0;31m";
constexpr std::string_view kReset = "\x1b[0m";

}  // namespace

const Entry* Lookup(uint32_t code) {
    // The binary search needs the table in ascending order of code. lower_bound stops at the first
    // row not below the code, which may be a neighbour or the end, hence both tests. The pointer
    // refers to the table's own row, not to a copy.
    auto table = Table();
    auto it = std::ranges::lower_bound(table, code, {}, &Entry::Code);
    if (it == table.end() || it->Code != code) return nullptr;
    return &*it;
}

opc::Result StatusCode::MarshalDefaultBinary(opc::WriteBuf buf, size_t off) const {
    auto r = opc::Encode(buf, off, Code);
    if (!r) return opc::Fail("status code: ", r.error());
    return r;
}

opc::Result StatusCode::UnmarshalDefaultBinary(opc::ReadBuf buf, size_t off) {
    auto r = opc::Decode(buf, off, Code);
    if (!r) return opc::Fail("status code: ", r.error());
    return r;
}

std::string StatusCode::Reason() const {
    const Entry* e = Lookup(Code);
    if (!e) return std::string(kInvalidReason);
    std::string s;
    s.reserve(e->Name.size() + e->Description.size() + 3);
    s += '(';
    s += e->Name;
    s += ") ";
    s += e->Description;
    return s;
}

std::string StatusCode::String() const {
    const Entry* e = Lookup(Code);
    if (!e) return std::string(kInvalidName);
    // Only plain Good is green: the other Good codes carry a qualification the reader of
    // a log should notice.
    std::string_view colour = Code == 0 ? kGreen : kRed;
    std::string s;
    s.reserve(colour.size() + e->Name.size() + kReset.size());
    s += colour;
    s += e->Name;
    s += kReset;
    return s;
}

std::string_view StatusCode::Name() const {
    const Entry* e = Lookup(Code);
    return e ? e->Name : std::string_view();
}

velmora::Error StatusCode::ToError() const { return velmora::Error::Status(Code, Reason()); }

std::string StatusCodesToString(const opc::List<StatusCode>& codes) {
    std::string s = "[";
    if (codes)
        for (const auto& c : *codes) s += c.String();
    s += ']';
    return s;
}

std::optional<StatusCode> FromError(const velmora::Error& e) {
    // The condition tests whether a code is present, not its value, so a code of 0 held in the
    // error is still returned.
    if (auto c = e.AsStatus()) return StatusCode(*c);
    return std::nullopt;
}

}  // namespace velmora::status_code
