#include "types/opc/codec.h"

#include "types/status_code/status_code.h"

namespace velmora::opc {

namespace {
const DecodeLimits kDefaultLimits;
thread_local const DecodeLimits* tCurrentLimits = &kDefaultLimits;
}  // namespace

const DecodeLimits& CurrentDecodeLimits() { return *tCurrentLimits; }

DecodeLimitsScope::DecodeLimitsScope(const DecodeLimits& limits) : prev_(tCurrentLimits) { tCurrentLimits = &limits; }
DecodeLimitsScope::~DecodeLimitsScope() { tCurrentLimits = prev_; }

const Error& EncodingLimitsExceeded() {
    static const Error e = status_code::BadEncodingLimitsExceeded.ToError();
    return e;
}

namespace {
constexpr const char* kByteStringMarshal = "byte string marshal default binary: ";
constexpr const char* kByteStringUnmarshal = "byte string unmarshal default binary: ";

// Reads the length and checks it against the bytes left; nothing is allocated here.
// Returns the offset after the length; `len` is -1 for a null value.
[[nodiscard]] Result ReadLength(ReadBuf buf, size_t off, int64_t& len) {
    int32_t n = 0;
    auto r = Codec<int32_t>::Decode(buf, off, n);
    if (!r) return r;
    if (n < 0) {
        len = -1;
        return *r;
    }
    if (static_cast<size_t>(n) > buf.size() - *r) return Fail(kByteStringUnmarshal, ShortBuffer());
    if (static_cast<size_t>(n) > CurrentDecodeLimits().MaxStringLength) return Fail(kByteStringUnmarshal, EncodingLimitsExceeded());
    len = n;
    return *r;
}

template <class Out>
[[nodiscard]] Result DecodeInto(ReadBuf buf, size_t off, Out& out, bool& null) {
    int64_t len = 0;
    auto r = ReadLength(buf, off, len);
    if (!r) return r;
    null = len < 0;
    if (null) {
        out.clear();
        return *r;
    }
    const auto* p = buf.data() + *r;
    out.assign(p, p + len);  // a fresh copy: never a view into the message
    return *r + static_cast<size_t>(len);
}
}  // namespace

[[nodiscard]] Result EncodeByteSequence(WriteBuf buf, size_t off, const uint8_t* data, size_t len, bool null) {
    size_t n = std::min(len, MaxByteStringLength);
    auto r = Codec<int32_t>::Encode(buf, off, null ? -1 : static_cast<int32_t>(n));
    if (!r) return r;
    if (null || n == 0) return *r;
    if (buf.size() - *r < n) return Fail(kByteStringMarshal, ShortBuffer());
    std::memcpy(buf.data() + *r, data, n);
    return *r + n;
}

[[nodiscard]] Result DecodeByteSequence(ReadBuf buf, size_t off, std::string& out, bool& null) { return DecodeInto(buf, off, out, null); }
[[nodiscard]] Result DecodeByteSequence(ReadBuf buf, size_t off, Bytes& out, bool& null) { return DecodeInto(buf, off, out, null); }

Result Codec<ByteString>::Encode(WriteBuf buf, size_t off, const ByteString& v) {
    return EncodeByteSequence(buf, off, v ? v->data() : nullptr, v ? v->size() : 0, !v);
}

Result Codec<ByteString>::Decode(ReadBuf buf, size_t off, ByteString& v) {
    Bytes tmp;
    bool null = false;
    auto r = DecodeByteSequence(buf, off, tmp, null);
    if (!r) return r;  // the receiver stays as it was
    if (null) v.reset(); else v = std::move(tmp);
    return r;
}

Result Codec<String>::Encode(WriteBuf buf, size_t off, const String& v) {
    auto r = EncodeByteSequence(buf, off, v ? reinterpret_cast<const uint8_t*>(v->data()) : nullptr, v ? v->size() : 0, !v);
    if (!r) return Fail("string: ", r.error());
    return r;
}

Result Codec<String>::Decode(ReadBuf buf, size_t off, String& v) {
    std::string tmp;
    bool null = false;
    auto r = DecodeByteSequence(buf, off, tmp, null);
    if (!r) return Fail("string: ", r.error());
    if (null) v.reset(); else v = std::move(tmp);
    return r;
}

Result Codec<XmlElement>::Encode(WriteBuf buf, size_t off, const XmlElement& v) {
    const auto& s = v.Value;
    auto r = EncodeByteSequence(buf, off, s ? reinterpret_cast<const uint8_t*>(s->data()) : nullptr, s ? s->size() : 0, !s);
    if (!r) return Fail("xml element: ", r.error());
    return r;
}

Result Codec<XmlElement>::Decode(ReadBuf buf, size_t off, XmlElement& v) {
    std::string tmp;
    bool null = false;
    auto r = DecodeByteSequence(buf, off, tmp, null);
    if (!r) return Fail("xml element: ", r.error());
    if (null) v.Value.reset(); else v.Value = std::move(tmp);
    return r;
}

}  // namespace velmora::opc
