#include "stack/ui/connection.h"

#include <algorithm>

#include "stack/ui/fields.h"
#include "stack/ui/message.h"

namespace velmora::ui {

namespace {

using detail::Reader;
using detail::Writer;

std::string Text(const opc::String& s) { return s ? *s : std::string(); }

}  // namespace

// ---- Acknowledge ----

opc::Result Acknowledge::MarshalDefaultBinary(opc::WriteBuf buf, size_t off) const {
    return Writer{buf, off}(ProtocolVersion)(ReceiveBufferSize)(SendBufferSize)(MaxMessageSize)(MaxChunkCount).r;
}

opc::Result Acknowledge::UnmarshalDefaultBinary(opc::ReadBuf buf, size_t off) {
    return Reader{buf, off}(ProtocolVersion)(ReceiveBufferSize)(SendBufferSize)(MaxMessageSize)(MaxChunkCount).r;
}

std::string Acknowledge::String() const {
    return "ACK{" + std::to_string(ProtocolVersion) + " " + std::to_string(ReceiveBufferSize) + " " +
           std::to_string(SendBufferSize) + " " + std::to_string(MaxMessageSize) + " " +
           std::to_string(MaxChunkCount) + "}";
}

// ---- Hello ----

opc::Result Hello::MarshalDefaultBinary(opc::WriteBuf buf, size_t off) const {
    return Writer{buf, off}(Acknowledge)(EndpointUrl).r;
}

opc::Result Hello::UnmarshalDefaultBinary(opc::ReadBuf buf, size_t off) {
    return Reader{buf, off}(Acknowledge)(EndpointUrl).r;
}

size_t Hello::SizeDefaultBinary() const { return Acknowledge.SizeDefaultBinary() + opc::Size(EndpointUrl); }

std::string Hello::String() const { return Acknowledge.String() + " " + Text(EndpointUrl); }

// ---- ReverseHello ----

opc::Result ReverseHello::MarshalDefaultBinary(opc::WriteBuf buf, size_t off) const {
    return Writer{buf, off}(ServerUri)(EndpointUrl).r;
}

opc::Result ReverseHello::UnmarshalDefaultBinary(opc::ReadBuf buf, size_t off) {
    return Reader{buf, off}(ServerUri)(EndpointUrl).r;
}

size_t ReverseHello::SizeDefaultBinary() const { return opc::Size(ServerUri) + opc::Size(EndpointUrl); }

std::string ReverseHello::String() const { return "REVERSE HELLO " + Text(ServerUri) + " " + Text(EndpointUrl); }

// ---- Error ----

namespace {
// The reason as written: at most its first MaxReasonLength bytes.
opc::String WrittenReason(const opc::String& reason) {
    if (!reason || reason->size() <= Error::MaxReasonLength) return reason;
    return reason->substr(0, Error::MaxReasonLength);
}
}  // namespace

opc::Result Error::MarshalDefaultBinary(opc::WriteBuf buf, size_t off) const {
    auto r = StatusCode.MarshalDefaultBinary(buf, off);
    if (!r) return r;
    if (Reason && Reason->size() > MaxReasonLength) return opc::Encode(buf, *r, WrittenReason(Reason));
    return opc::Encode(buf, *r, Reason);
}

opc::Result Error::UnmarshalDefaultBinary(opc::ReadBuf buf, size_t off) {
    auto r = StatusCode.UnmarshalDefaultBinary(buf, off);
    if (!r) return r;
    return opc::Decode(buf, *r, Reason);
}

size_t Error::SizeDefaultBinary() const {
    return 4 + opc::SizeByteSequence(Reason ? std::min(Reason->size(), MaxReasonLength) : 0);
}

std::string Error::String() const {
    std::string s = StatusCode.Reason();
    if (Reason && !Reason->empty()) s += " Reason: " + *Reason;
    return s;
}

velmora::Error Error::ToError() const { return velmora::Error::Status(StatusCode.Code, String()); }

// ---- negotiation ----

std::expected<Acknowledge, velmora::Error> AcceptAcknowledge(const Acknowledge& local, const Acknowledge& remote) {
    // Below the smallest chunk the protocol allows, no secure message fits. The status
    // goes back to the peer in the ERR that ends its connection.
    if (remote.ReceiveBufferSize < 8192)
        return std::unexpected(velmora::Error::Status(status_code::BadConnectionRejected.Code,
                                                      "accept acknowledge: invalid ReceiveBufferSize"));
    if (remote.SendBufferSize < 8192)
        return std::unexpected(velmora::Error::Status(status_code::BadConnectionRejected.Code,
                                                      "accept acknowledge: invalid SendBufferSize"));
    Acknowledge a;
    // A client newer than us is answered in our own version, which it must then speak;
    // an older one in its own.
    a.ProtocolVersion = std::min(local.ProtocolVersion, remote.ProtocolVersion);
    a.ReceiveBufferSize = std::min(local.ReceiveBufferSize, remote.SendBufferSize);
    a.SendBufferSize = std::min(local.SendBufferSize, remote.ReceiveBufferSize);
    a.MaxMessageSize = remote.MaxMessageSize;
    a.MaxChunkCount = remote.MaxChunkCount;
    return a;
}

namespace {
template <class T>
Expected<T> Take(const Message& m, uint32_t word) {
    Expected<T> out;
    const opc::UA* body = m.Body();
    if (m.MessageType() == word) {
        if (auto t = dynamic_cast<const T*>(body)) {
            out.Record = *t;
            out.Matched = true;
        }
    } else if (m.MessageType() == message_type::Error) {
        if (auto e = dynamic_cast<const Error*>(body)) {
            out.Err = *e;
            out.Matched = true;
        }
    }
    return out;
}
}  // namespace

Expected<Acknowledge> AssertAcknowledge(const Message& m) { return Take<Acknowledge>(m, message_type::Acknowledge); }
Expected<Hello> AssertHello(const Message& m) { return Take<Hello>(m, message_type::Hello); }
Expected<ReverseHello> ReverseHelloMessage(const Message& m) {
    return Take<ReverseHello>(m, message_type::ReverseHello);
}

}  // namespace velmora::ui
