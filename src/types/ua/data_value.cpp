#include "types/ua/data_value.h"

#include <array>
#include <cstring>

#include "types/opc/depth.h"

namespace velmora::ua {

namespace {
namespace m = data_value_encoding_mask;
constexpr uint8_t kNullVariant = 0;
}  // namespace

namespace {
// The bytes of the fields after the value that a mask names: status, time-stamps and
// picosecond counts.
constexpr auto kFieldBytes = [] {
    std::array<uint8_t, 64> t{};
    for (size_t mask = 0; mask < t.size(); ++mask)
        t[mask] = static_cast<uint8_t>((mask & m::Status ? 4 : 0) + (mask & m::SourceTimestamp ? 8 : 0) +
                                       (mask & m::SourcePicoseconds ? 2 : 0) + (mask & m::ServerTimestamp ? 8 : 0) +
                                       (mask & m::ServerPicoseconds ? 2 : 0));
    return t;
}();

// The most bytes a data value holding a scalar number can take: mask, type byte and
// number, status, two time-stamps and two picosecond counts. With that many bytes left,
// any such value fits.
constexpr size_t kMaxNumberValue = 1 + 9 + 4 + 8 + 2 + 8 + 2;

// Writes the fields after the value that the mask names, at p, which has room for
// them; returns the end. This, FirstBytes and ScalarNumber are forced inline: the
// compiler's inlining budget for a whole library's translation unit is spent before them,
// and without the three attributes a Read response and a Publish response encode 31%
// slower (bench/value_bench).
template <class DV>
[[gnu::always_inline]] inline uint8_t* PutFields(const DV& dv, uint8_t* p) {
    const auto& mask = dv.EncodingMask;
    if (mask.Has(m::Status)) p = opc::StoreLE(p, dv.Status.Code);
    if (mask.Has(m::SourceTimestamp)) p = opc::StoreLE(p, dv.SourceTimestamp.Ticks());
    if (mask.Has(m::SourcePicoseconds)) p = opc::StoreLE(p, dv.SourcePicoseconds);
    if (mask.Has(m::ServerTimestamp)) p = opc::StoreLE(p, dv.ServerTimestamp.Ticks());
    if (mask.Has(m::ServerPicoseconds)) p = opc::StoreLE(p, dv.ServerPicoseconds);
    return p;
}

// Copies a number of 1, 2, 4 or 8 bytes with a copy of fixed width each.
inline void CopyNumber(uint8_t* to, const uint8_t* from, size_t width) {
    switch (width) {
        case 1: *to = *from; break;
        case 2: std::memcpy(to, from, 2); break;
        case 4: std::memcpy(to, from, 4); break;
        default: std::memcpy(to, from, 8); break;
    }
}

template <size_t I>
[[gnu::always_inline]] inline const uint8_t* FirstBytes(const VariantValues& values) {
    const auto& list = *std::get_if<I>(&values);
    return list.empty() ? nullptr : reinterpret_cast<const uint8_t*>(list.data());
}

// The bytes of a variant that holds one number (SByte to Double, not an array) and their
// width, or nullptr. Nearly every data value carries one, so the writer and the sizer
// below take it here in a few instructions; a call into the variant's own short way for
// each value cost a fifth more on a reply of a thousand Doubles.
[[gnu::always_inline]] inline const uint8_t* ScalarNumber(const Variant& v, size_t& width) {
    const uint8_t bits = v.EncodingMask.Bits;
    width = detail::ScalarNumberWidth(bits);
    if (!width || v.Values.index() != bits) return nullptr;
    switch (bits) {
        case 2: return FirstBytes<2>(v.Values);
        case 3: return FirstBytes<3>(v.Values);
        case 4: return FirstBytes<4>(v.Values);
        case 5: return FirstBytes<5>(v.Values);
        case 6: return FirstBytes<6>(v.Values);
        case 7: return FirstBytes<7>(v.Values);
        case 8: return FirstBytes<8>(v.Values);
        case 9: return FirstBytes<9>(v.Values);
        case 10: return FirstBytes<10>(v.Values);
        default: return FirstBytes<11>(v.Values);
    }
}

// The writers and sizer of both forms: `dv` gives the header fields, `value` the Variant
// (nullptr for none). Each is forced inline into its form's member, so that writing a
// value costs one call, not three: without the three attributes a Read response encodes
// 26% slower, a Publish response 21% (bench/value_bench).
template <class DV>
[[gnu::always_inline]] inline size_t MarshalFast(const DV& dv, const Variant* value, opc::WriteBuf buf, size_t off) {
    const auto& mask = dv.EncodingMask;
    // The values that reads and monitored items carry nearly always: none, or a scalar
    // the variant writes by its fast form (a number, a date-time, a BrowseName, a text);
    // then the fields after it without a bounds check each once they fit. The room
    // needed is this form's own, so a caller that sized its buffer exactly (a
    // notification body grows by each value's size) goes this way too.
    if (off < buf.size()) [[likely]] {
        if (buf.size() - off >= kMaxNumberValue) [[likely]] {
            // Room for the largest value of a number or none: no check per field.
            size_t width = 0;
            const uint8_t* number = value && mask.Has(m::Value) ? ScalarNumber(*value, width) : nullptr;
            if (number || !value || !mask.Has(m::Value)) {
                uint8_t* const start = buf.data() + off;
                uint8_t* p = start;
                *p++ = mask.Bits;
                if (number) {
                    *p++ = value->EncodingMask.Bits;
                    CopyNumber(p, number, width);
                    p += width;
                } else if (mask.Has(m::Value)) {
                    *p++ = kNullVariant;
                }
                return off + static_cast<size_t>(PutFields(dv, p) - start);
            }
        }
        size_t next = off + 1;
        if (mask.Has(m::Value)) [[likely]] {
            size_t width = 0;
            const uint8_t* number = value ? ScalarNumber(*value, width) : nullptr;
            if (number && buf.size() - next > width) {
                buf[next] = value->EncodingMask.Bits;
                CopyNumber(buf.data() + next + 1, number, width);
                next += 1 + width;
            } else if (value) {
                next = value->MarshalDefaultBinaryFast(buf, next);
            } else if (next < buf.size()) {
                buf[next++] = kNullVariant;
            } else {
                next = opc::NoOffset;
            }
        }
        if (const size_t fields = kFieldBytes[mask.Bits & 0x3f]; next != opc::NoOffset && buf.size() - next >= fields) {
            buf[off] = mask.Bits;
            PutFields(dv, buf.data() + next);
            return next + fields;
        }
    }
    return opc::NoOffset;
}

// Every other value, and the errors: the caller has let MarshalFast try first. Kept out
// of line, so the fast members keep a small frame.
template <class DV>
[[gnu::noinline]] opc::Result MarshalGeneral(const DV& dv, const Variant* value, opc::WriteBuf buf, size_t off) {
    const auto& mask = dv.EncodingMask;
    auto r = mask.MarshalDefaultBinary(buf, off);
    if (!r) return r;
    if (mask.Has(m::Value)) {
        r = value ? value->MarshalDefaultBinary(buf, *r) : opc::Codec<uint8_t>::Encode(buf, *r, kNullVariant);
        if (!r) return r;
    }
    if (const size_t fields = kFieldBytes[mask.Bits & 0x3f]; buf.size() - *r >= fields) {
        // Room for every field after the value (any other value of a Read, a BrowseName or
        // a text): no bounds check each.
        PutFields(dv, buf.data() + *r);
        return *r + fields;
    }
    if (mask.Has(m::Status) && !(r = dv.Status.MarshalDefaultBinary(buf, *r))) return r;
    if (mask.Has(m::SourceTimestamp) && !(r = dv.SourceTimestamp.MarshalDefaultBinary(buf, *r))) return r;
    if (mask.Has(m::SourcePicoseconds) && !(r = opc::Codec<uint16_t>::Encode(buf, *r, dv.SourcePicoseconds)))
        return r;
    if (mask.Has(m::ServerTimestamp) && !(r = dv.ServerTimestamp.MarshalDefaultBinary(buf, *r))) return r;
    if (mask.Has(m::ServerPicoseconds) && !(r = opc::Codec<uint16_t>::Encode(buf, *r, dv.ServerPicoseconds)))
        return r;
    return r;
}

// MarshalGeneral's offset, or NoOffset for its error: a tail call for the fast members.
template <class DV>
[[gnu::noinline]] size_t MarshalGeneralFast(const DV& dv, const Variant* value, opc::WriteBuf buf, size_t off) {
    const auto r = MarshalGeneral(dv, value, buf, off);
    return r ? *r : opc::NoOffset;
}

template <class DV>
[[gnu::always_inline]] inline opc::Result Marshal(const DV& dv, const Variant* value, opc::WriteBuf buf, size_t off) {
    if (const size_t next = MarshalFast(dv, value, buf, off); next != opc::NoOffset) return next;
    return MarshalGeneral(dv, value, buf, off);
}

template <class DV>
[[gnu::always_inline]] inline size_t Size(const DV& dv, const Variant* value) {
    const auto& mask = dv.EncodingMask;
    size_t s = 1;
    if (mask.Has(m::Value)) {
        size_t width = 0;
        if (!value) {
            s += 1;
        } else if (ScalarNumber(*value, width)) {
            s += 1 + width;
        } else {
            s += value->SizeDefaultBinary();
        }
    }
    return s + kFieldBytes[mask.Bits & 0x3f];
}

}  // namespace

opc::Result DataValue::MarshalDefaultBinary(opc::WriteBuf buf, size_t off) const {
    return Marshal(*this, Value ? &*Value : nullptr, buf, off);
}

size_t DataValue::SizeDefaultBinary() const { return Size(*this, Value ? &*Value : nullptr); }

size_t DataValue::MarshalDefaultBinaryFast(opc::WriteBuf buf, size_t off) const {
    const Variant* value = Value ? &*Value : nullptr;
    if (const size_t next = MarshalFast(*this, value, buf, off); next != opc::NoOffset) [[likely]]
        return next;
    // Any other value is written here too: a fast form that declined would make the list
    // around it write itself again from its start.
    return MarshalGeneralFast(*this, value, buf, off);
}

opc::Result DataValueParts::MarshalDefaultBinary(opc::WriteBuf buf, size_t off) const {
    return Marshal(*this, Value, buf, off);
}

size_t DataValueParts::SizeDefaultBinary() const { return Size(*this, Value); }

size_t DataValueParts::MarshalDefaultBinaryFast(opc::WriteBuf buf, size_t off) const {
    return MarshalFast(*this, Value, buf, off);
}

namespace {

// Whether the data value at `p`, with fewer than kMaxNumberValue bytes left, is whole
// there if it holds a number or nothing: the last values of a message.
[[gnu::noinline]] bool NumberValueFits(const uint8_t* p, size_t left) {
    const bool hasValue = p[0] & m::Value;
    if (hasValue && left < 2) return false;
    const size_t width = hasValue ? detail::ScalarNumberWidth(p[1]) : 0;
    return left >= 1 + (hasValue ? 1 + width : 0) + kFieldBytes[p[0] & 0x3f];
}

// A data value with a number or no value, whole in the buffer, decoded into `dv`; NoOffset,
// with `dv` untouched, for anything else. Forced inline: without it a Read response
// decodes 6% slower (bench/value_bench).
[[gnu::always_inline]] inline size_t UnmarshalShortWay(DataValue& dv, opc::ReadBuf buf, size_t off) {
    opc::DepthGuard guard;
    if (guard.TooDeep()) return opc::NoOffset;
    // A data value with a number or no value, whole in the buffer: read field by field
    // without a bounds check each. Anything else, and every fault, goes the general way.
    // The room asked is this value's own, so the last values of a message go this way
    // too.
    if (off < buf.size() && (buf.size() - off >= kMaxNumberValue || NumberValueFits(buf.data() + off, buf.size() - off))) {
        const uint8_t* p = buf.data() + off;
        const uint8_t mask = p[0];
        const uint8_t type = mask & m::Value ? p[1] : 0;
        const size_t width = detail::ScalarNumberWidth(type);
        // The variant's own decoder would count one more level of nesting.
        const bool roomForVariant = opc::DepthGuard::Level() < opc::kMaxNesting;
        if (!(mask & m::Value) || (roomForVariant && (type == kNullVariant || width))) {
            const uint8_t* start = p++;
            dv.EncodingMask = mask;
            if (width) {
                detail::EmplaceScalarNumber(dv.Value, type, p + 1);
                p += 1 + width;
            } else {
                dv.Value.emplace();
                if (mask & m::Value) ++p;
            }
            dv.Status = 0;
            if (mask & m::Status) p = opc::LoadLE(p, dv.Status.Code);
            int64_t ticks = 0;
            dv.SourceTimestamp = opc::ZeroDate;
            if (mask & m::SourceTimestamp) p = opc::LoadLE(p, ticks), dv.SourceTimestamp = opc::DateTime::FromTicks(ticks);
            dv.SourcePicoseconds = 0;
            if (mask & m::SourcePicoseconds) p = opc::LoadLE(p, dv.SourcePicoseconds);
            dv.ServerTimestamp = opc::ZeroDate;
            if (mask & m::ServerTimestamp) p = opc::LoadLE(p, ticks), dv.ServerTimestamp = opc::DateTime::FromTicks(ticks);
            dv.ServerPicoseconds = 0;
            if (mask & m::ServerPicoseconds) p = opc::LoadLE(p, dv.ServerPicoseconds);
            return off + static_cast<size_t>(p - start);
        }
    }
    return opc::NoOffset;
}

// Every other value, and the errors.
[[gnu::noinline]] opc::Result UnmarshalGeneral(DataValue& dv, opc::ReadBuf buf, size_t off) {
    opc::DepthGuard guard;
    if (guard.TooDeep()) return opc::Fail(opc::NestingTooDeep());
    const auto& mask = dv.EncodingMask;
    auto r = dv.EncodingMask.UnmarshalDefaultBinary(buf, off);
    if (!r) return r;
    dv.Value.emplace();
    if (mask.Has(m::Value) && !(r = dv.Value->UnmarshalDefaultBinary(buf, *r))) return r;
    dv.Status = 0;
    if (mask.Has(m::Status) && !(r = dv.Status.UnmarshalDefaultBinary(buf, *r))) return r;
    dv.SourceTimestamp = opc::ZeroDate;
    if (mask.Has(m::SourceTimestamp) && !(r = dv.SourceTimestamp.UnmarshalDefaultBinary(buf, *r))) return r;
    dv.SourcePicoseconds = 0;
    if (mask.Has(m::SourcePicoseconds) && !(r = opc::Codec<uint16_t>::Decode(buf, *r, dv.SourcePicoseconds)))
        return r;
    dv.ServerTimestamp = opc::ZeroDate;
    if (mask.Has(m::ServerTimestamp) && !(r = dv.ServerTimestamp.UnmarshalDefaultBinary(buf, *r))) return r;
    dv.ServerPicoseconds = 0;
    if (mask.Has(m::ServerPicoseconds) && !(r = opc::Codec<uint16_t>::Decode(buf, *r, dv.ServerPicoseconds)))
        return r;
    return r;
}

[[gnu::noinline]] size_t UnmarshalGeneralFast(DataValue& dv, opc::ReadBuf buf, size_t off) {
    const auto r = UnmarshalGeneral(dv, buf, off);
    return r ? *r : opc::NoOffset;
}

}  // namespace

opc::Result DataValue::UnmarshalDefaultBinary(opc::ReadBuf buf, size_t off) {
    if (const size_t next = UnmarshalShortWay(*this, buf, off); next != opc::NoOffset) return next;
    return UnmarshalGeneral(*this, buf, off);
}

size_t DataValue::UnmarshalDefaultBinaryFast(opc::ReadBuf buf, size_t off) {
    if (const size_t next = UnmarshalShortWay(*this, buf, off); next != opc::NoOffset) return next;
    // Any other value is decoded here too: a fast form that declined would make the list
    // around it decode itself again from its start.
    return UnmarshalGeneralFast(*this, buf, off);
}

std::string DataValue::String() const {
    if (EncodingMask == 0) return "DV";
    std::string s = "DV{";
    s += EncodingMask.String();
    auto field = [&s](const std::string& text) {
        s += ' ';
        s += text;
    };
    if (EncodingMask.Has(m::Value)) field(Value ? Value->String() : std::string("V"));
    // A status code given to the text as a value prints its reason text.
    if (EncodingMask.Has(m::Status)) field(Status.Reason());
    if (EncodingMask.Has(m::SourceTimestamp)) field(SourceTimestamp.RFC3339());
    if (EncodingMask.Has(m::SourcePicoseconds)) field(std::to_string(SourcePicoseconds));
    if (EncodingMask.Has(m::ServerTimestamp)) field(ServerTimestamp.RFC3339());
    if (EncodingMask.Has(m::ServerPicoseconds)) field(std::to_string(ServerPicoseconds));
    s += '}';
    return s;
}

}  // namespace velmora::ua
