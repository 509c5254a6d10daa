#include "types/opc/codec.h"

#include "types/status_code/status_code.h"

namespace velmora::opc {

namespace {
const DecodeLimits kDefaultLimits;
// Per thread: the request loop sets its endpoint's limits around one request, which is
// read and served on its thread.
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

// Reads the length and checks it against the bytes left and `limit`; nothing is
// allocated here. Returns the offset after the length, with `len` -1 for a null value,
// or NoOffset for a length the decoders fail on.
size_t PeekLength(ReadBuf buf, size_t off, int64_t& len, size_t limit) {
    int32_t n = 0;
    off = Codec<int32_t>::DecodeFast(buf, off, n);
    if (off == NoOffset) return off;
    if (n < 0) {
        len = -1;
        return off;
    }
    if (static_cast<size_t>(n) > buf.size() - off || static_cast<size_t>(n) > limit) return NoOffset;
    len = n;
    return off;
}

// PeekLength with the error named where it declines: what the decoders report once their
// fast form has declined.
[[nodiscard]] Result ReadLength(ReadBuf buf, size_t off, size_t limit) {
    int64_t len = 0;
    const size_t next = PeekLength(buf, off, len, limit);
    if (next != NoOffset) return next;
    int32_t n = 0;
    auto r = Codec<int32_t>::Decode(buf, off, n);
    if (!r) return r;
    if (static_cast<size_t>(n) > buf.size() - *r) return Fail(kByteStringUnmarshal, ShortBuffer());
    return Fail(kByteStringUnmarshal, EncodingLimitsExceeded());
}

// The value of a nullable byte sequence, `len` bytes at `off` after its length, decoded
// straight into its receiver: the bytes assigned into what it holds (a fresh copy, never
// a view into the message). The receiver is touched only once the length has passed
// every check, `limit` among them.
template <class Opt>
size_t DecodeOptionalValue(ReadBuf buf, size_t off, size_t len, Opt& v, size_t limit) {
    if (len > buf.size() - off || len > limit) return NoOffset;
    using C = typename Opt::value_type::value_type;
    const C* p = reinterpret_cast<const C*>(buf.data() + off);
    if (v) {
        v->assign(p, p + len);
    } else {
        v.emplace(p, p + len);
    }
    return off + len;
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

size_t SkipByteSequenceFast(ReadBuf buf, size_t off) {
    int64_t len = 0;
    off = PeekLength(buf, off, len, tCurrentLimits->MaxStringLength);
    return off == NoOffset || len < 0 ? off : off + static_cast<size_t>(len);
}

size_t Codec<ByteString>::DecodeValueFast(ReadBuf buf, size_t off, size_t len, ByteString& v) {
    return DecodeOptionalValue(buf, off, len, v, tCurrentLimits->MaxByteStringLength);
}

Result Codec<ByteString>::Encode(WriteBuf buf, size_t off, const ByteString& v) {
    const size_t next = EncodeFast(buf, off, v);
    if (next != NoOffset) return next;
    return EncodeByteSequence(buf, off, v ? v->data() : nullptr, v ? v->size() : 0, !v);
}

Result Codec<ByteString>::Decode(ReadBuf buf, size_t off, ByteString& v) {
    const size_t next = DecodeFast(buf, off, v);
    if (next != NoOffset) return next;
    // Fails where the fast form declined: the receiver stays as it was.
    return ReadLength(buf, off, tCurrentLimits->MaxByteStringLength);
}

namespace {
size_t DecodeOpaqueValueFast(ReadBuf buf, size_t off, size_t len, ByteString& v) {
    return DecodeOptionalValue(buf, off, len, v, MaxByteStringLength);
}
}  // namespace

size_t DecodeOpaqueBodyFast(ReadBuf buf, size_t off, ByteString& v) {
    return DecodeByteSequenceFast(buf, off, v, &DecodeOpaqueValueFast);
}

Result DecodeOpaqueBody(ReadBuf buf, size_t off, ByteString& v) {
    const size_t next = DecodeOpaqueBodyFast(buf, off, v);
    if (next != NoOffset) return next;
    return ReadLength(buf, off, MaxByteStringLength);  // the receiver stays as it was
}

size_t Codec<String>::DecodeValueFast(ReadBuf buf, size_t off, size_t len, String& v) {
    return DecodeOptionalValue(buf, off, len, v, tCurrentLimits->MaxStringLength);
}

Result Codec<String>::Encode(WriteBuf buf, size_t off, const String& v) {
    const size_t next = EncodeFast(buf, off, v);
    if (next != NoOffset) return next;
    auto r = EncodeByteSequence(buf, off, v ? reinterpret_cast<const uint8_t*>(v->data()) : nullptr, v ? v->size() : 0, !v);
    if (!r) return Fail("string: ", r.error());
    return r;
}

Result Codec<String>::Decode(ReadBuf buf, size_t off, String& v) {
    const size_t next = DecodeFast(buf, off, v);
    if (next != NoOffset) return next;
    auto r = ReadLength(buf, off, tCurrentLimits->MaxStringLength);  // fails where the fast form declined
    if (!r) return Fail("string: ", r.error());
    return r;
}

Result Codec<XmlElement>::Encode(WriteBuf buf, size_t off, const XmlElement& v) {
    const size_t next = EncodeFast(buf, off, v);
    if (next != NoOffset) return next;
    const auto& s = v.Value;
    auto r = EncodeByteSequence(buf, off, s ? reinterpret_cast<const uint8_t*>(s->data()) : nullptr, s ? s->size() : 0, !s);
    if (!r) return Fail("xml element: ", r.error());
    return r;
}

Result Codec<XmlElement>::Decode(ReadBuf buf, size_t off, XmlElement& v) {
    const size_t next = DecodeFast(buf, off, v);
    if (next != NoOffset) return next;
    auto r = ReadLength(buf, off, tCurrentLimits->MaxStringLength);  // fails where the fast form declined
    if (!r) return Fail("xml element: ", r.error());
    return r;
}

}  // namespace velmora::opc
