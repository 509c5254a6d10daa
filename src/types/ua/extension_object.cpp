/*
 * Writes and reads a type id, an encoding byte and, for two of the encodings, an opaque body. The
 * general methods try the fast form first and, when it yields NoOffset, repeat the work from the
 * same starting offset to get either a result or a worded error. The builder at the end goes the
 * other way from a typed value, encoding it into a new body.
 */
#include "types/ua/extension_object.h"

#include "types/opc/text.h"

namespace velmora::ua {

namespace {
namespace eoe = extension_object_encoding;

// Encoders, decoders and the size all ask this one question, so they agree on when a length and
// body follow the encoding byte.
bool HasBody(ExtensionObjectEncoding e) { return e == eoe::ByteString || e == eoe::XmlElement; }
}  // namespace

// Both body forms are the same length-prefixed byte sequence; only the general forms
// error words tell them apart.
size_t ExtensionObject::MarshalDefaultBinaryFast(opc::WriteBuf buf, size_t off) const {
    off = opc::EncodeFast(buf, off, TypeId);
    if (off != opc::NoOffset) off = opc::EncodeFast(buf, off, Encoding.Value);
    // One test covers two exits: NoOffset passes a failure on, and a valid offset with a bodiless
    // encoding is already the final result.
    if (off == opc::NoOffset || !HasBody(Encoding)) return off;
    return opc::EncodeFast(buf, off, Body);
}

size_t ExtensionObject::UnmarshalDefaultBinaryFast(opc::ReadBuf buf, size_t off) {
    off = opc::DecodeFast(buf, off, TypeId);
    if (off != opc::NoOffset) off = opc::DecodeFast(buf, off, Encoding.Value);
    // Without a body this returns before Body is touched, so Body keeps what the receiver held.
    if (off == opc::NoOffset || !HasBody(Encoding)) return off;
    // A body is no ByteString value: the decoders' ByteString limit is not its bound.
    return opc::DecodeOpaqueBodyFast(buf, off, Body);
}

opc::Result ExtensionObject::MarshalDefaultBinary(opc::WriteBuf buf, size_t off) const {
    const size_t next = MarshalDefaultBinaryFast(buf, off);
    if (next != opc::NoOffset) return next;
    // Restarts at off, not where the fast attempt stopped, since NoOffset does not tell how far it
    // got; bytes it may have written are simply overwritten.
    auto r = TypeId.MarshalDefaultBinary(buf, off);
    if (!r) return r;
    r = Encoding.MarshalDefaultBinary(buf, *r);
    if (!r || !HasBody(Encoding)) return r;
    if (Encoding == eoe::ByteString) return opc::Codec<opc::ByteString>::Encode(buf, *r, Body);
    // The XmlElement form is the same length-prefixed byte sequence under its own words.
    auto x = opc::EncodeByteSequence(buf, *r, Body ? Body->data() : nullptr, Body ? Body->size() : 0, !Body);
    if (!x) return opc::Fail("xml element: ", x.error());
    return x;
}

size_t ExtensionObject::SizeDefaultBinary() const {
    size_t s = TypeId.SizeDefaultBinary() + 1;
    // An absent body is sized like an empty one, because its length prefix is still written: a
    // 5-byte body adds 9 bytes, an absent one 4.
    if (HasBody(Encoding)) s += opc::SizeByteSequence(Body ? Body->size() : 0);
    return s;
}

opc::Result ExtensionObject::UnmarshalDefaultBinary(opc::ReadBuf buf, size_t off) {
    const size_t next = UnmarshalDefaultBinaryFast(buf, off);
    if (next != opc::NoOffset) return next;
    auto r = TypeId.UnmarshalDefaultBinary(buf, off);
    if (!r) return r;
    r = Encoding.UnmarshalDefaultBinary(buf, *r);
    if (!r || !HasBody(Encoding)) return r;
    if (Encoding == eoe::ByteString) return opc::DecodeOpaqueBody(buf, *r, Body);
    // The XmlElement form is the same byte sequence under its own words.
    auto x = opc::DecodeOpaqueBody(buf, *r, Body);
    if (!x) return opc::Fail("xml element: ", x.error());
    return x;
}

std::string ExtensionObject::String() const {
    if (Encoding == eoe::Empty) return "EO";
    std::string s = "EO{";
    s += TypeId.Text;
    s += ' ';
    s += Encoding.String();
    s += ' ';
    if (Encoding == eoe::ByteString) {
        s += opc::Text(Body);
    } else if (Encoding == eoe::XmlElement) {
        opc::XmlElement x;
        if (Body) x.Value.emplace(Body->begin(), Body->end());
        s += opc::Text(x);
    }
    s += '}';
    return s;
}

ExtensionObject NewExtensionObjectEmpty() { return ExtensionObject{ExpandedNodeId("i=0"), eoe::Empty, std::nullopt}; }

ExtensionObject NewExtensionObjectDefaultBinary(ExpandedNodeId typeId, ExtensionObjectEncoding encoding,
                                                const opc::DefaultBinary& value) {
    ExtensionObject eo{std::move(typeId), encoding, opc::Bytes(value.SizeDefaultBinary())};
    // The body was sized just above, so encoding starts at 0 and fills it in place. Only success
    // is checked, not the end offset, so the value's size method must match what it writes.
    if (!value.MarshalDefaultBinary(*eo.Body, 0)) eo.Body.reset();
    return eo;
}

}  // namespace velmora::ua
