#include "types/ua/data_value.h"

#include "types/opc/depth.h"

namespace velmora::ua {

namespace {
namespace m = data_value_encoding_mask;
constexpr uint8_t kNullVariant = 0;
}  // namespace

opc::Result DataValue::MarshalDefaultBinary(opc::WriteBuf buf, size_t off) const {
    auto r = EncodingMask.MarshalDefaultBinary(buf, off);
    if (!r) return r;
    if (EncodingMask.Has(m::Value)) {
        r = Value ? Value->MarshalDefaultBinary(buf, *r) : opc::Codec<uint8_t>::Encode(buf, *r, kNullVariant);
        if (!r) return r;
    }
    if (EncodingMask.Has(m::Status) && !(r = Status.MarshalDefaultBinary(buf, *r))) return r;
    if (EncodingMask.Has(m::SourceTimestamp) && !(r = SourceTimestamp.MarshalDefaultBinary(buf, *r))) return r;
    if (EncodingMask.Has(m::SourcePicoseconds) && !(r = opc::Codec<uint16_t>::Encode(buf, *r, SourcePicoseconds)))
        return r;
    if (EncodingMask.Has(m::ServerTimestamp) && !(r = ServerTimestamp.MarshalDefaultBinary(buf, *r))) return r;
    if (EncodingMask.Has(m::ServerPicoseconds) && !(r = opc::Codec<uint16_t>::Encode(buf, *r, ServerPicoseconds)))
        return r;
    return r;
}

size_t DataValue::SizeDefaultBinary() const {
    size_t s = 1;
    if (EncodingMask.Has(m::Value)) s += Value ? Value->SizeDefaultBinary() : 1;
    if (EncodingMask.Has(m::Status)) s += 4;
    if (EncodingMask.Has(m::SourceTimestamp)) s += 8;
    if (EncodingMask.Has(m::SourcePicoseconds)) s += 2;
    if (EncodingMask.Has(m::ServerTimestamp)) s += 8;
    if (EncodingMask.Has(m::ServerPicoseconds)) s += 2;
    return s;
}

opc::Result DataValue::UnmarshalDefaultBinary(opc::ReadBuf buf, size_t off) {
    opc::DepthGuard guard;
    if (guard.TooDeep()) return opc::Fail(opc::NestingTooDeep());
    auto r = EncodingMask.UnmarshalDefaultBinary(buf, off);
    if (!r) return r;
    Value.emplace();
    if (EncodingMask.Has(m::Value) && !(r = Value->UnmarshalDefaultBinary(buf, *r))) return r;
    Status = 0;
    if (EncodingMask.Has(m::Status) && !(r = Status.UnmarshalDefaultBinary(buf, *r))) return r;
    SourceTimestamp = opc::ZeroDate;
    if (EncodingMask.Has(m::SourceTimestamp) && !(r = SourceTimestamp.UnmarshalDefaultBinary(buf, *r))) return r;
    SourcePicoseconds = 0;
    if (EncodingMask.Has(m::SourcePicoseconds) && !(r = opc::Codec<uint16_t>::Decode(buf, *r, SourcePicoseconds)))
        return r;
    ServerTimestamp = opc::ZeroDate;
    if (EncodingMask.Has(m::ServerTimestamp) && !(r = ServerTimestamp.UnmarshalDefaultBinary(buf, *r))) return r;
    ServerPicoseconds = 0;
    if (EncodingMask.Has(m::ServerPicoseconds) && !(r = opc::Codec<uint16_t>::Decode(buf, *r, ServerPicoseconds)))
        return r;
    return r;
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
