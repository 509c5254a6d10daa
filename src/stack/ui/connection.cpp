/*
 * Encodes and decodes the bodies of the connection-protocol messages, agrees on transport limits,
 * and shares those limits between threads without a lock. The record codecs pass each field
 * through a Writer or Reader whose result holds the next offset, so the first failure stops the
 * rest and is returned as it is. On the receiving side a decoded Message goes through one of the
 * assert functions, which yields the expected record or the peer's error. AcceptAcknowledge then
 * combines a hello's limits with the local ones, and an AcknowledgeCell can publish the outcome to
 * concurrent readers.
 */
#include "stack/ui/connection.h"

#include <algorithm>

#include "stack/ui/fields.h"
#include "stack/ui/message.h"

namespace velmora::ui {

namespace {

using detail::Reader;
using detail::Writer;

// A null string prints as nothing, so log text does not tell null from empty.
std::string Text(const opc::String& s) { return s ? *s : std::string(); }

}  // namespace

// ---- Acknowledge ----

Acknowledge AcknowledgeCell::Load() const {
    // Each number is read with acquire order: one written by a setter that started after
    // `before` was read makes that setter's odd version visible to the second read.
    constexpr auto acquire = std::memory_order_acquire;
    // Readers spin until one pass sees a single even version at both ends. If the version was 4
    // before the reads and is 5 or 6 after them, a setter came in between and the numbers are
    // thrown away.
    for (;;) {
        const uint32_t before = version_.load(acquire);
        if (before & 1u) continue;  // a setter is half way
        Acknowledge a(fields_[0].load(acquire), fields_[1].load(acquire), fields_[2].load(acquire),
                      fields_[3].load(acquire), fields_[4].load(acquire));
        // Relaxed order is enough for this load because the acquire loads above keep it from
        // moving ahead of them.
        if (version_.load(std::memory_order_relaxed) == before) return a;
    }
}

// Two overlapping setters would break the scheme: from 0 the first makes the version 1, the second
// makes it 2, and readers would take that even number as settled while both still write.
void AcknowledgeCell::Store(const Acknowledge& a) {
    // The odd version comes before every number (acquire), the even one after (release).
    const uint32_t v = version_.fetch_add(1, std::memory_order_acquire);
    constexpr auto release = std::memory_order_release;
    fields_[0].store(a.ProtocolVersion, release);
    fields_[1].store(a.ReceiveBufferSize, release);
    fields_[2].store(a.SendBufferSize, release);
    fields_[3].store(a.MaxMessageSize, release);
    fields_[4].store(a.MaxChunkCount, release);
    // The variable holds the version from before the increment, so starting at 4 readers see 5
    // during the writes and 6 from here on.
    version_.store(v + 2, release);
}

// The order of the calls is the wire layout, five 4-byte numbers, and must stay the same as in the
// decoder below.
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
    // The nested limits take the first 20 bytes, so the URL starts at off + 20.
    return Writer{buf, off}(Acknowledge)(EndpointUrl).r;
}

opc::Result Hello::UnmarshalDefaultBinary(opc::ReadBuf buf, size_t off) {
    return Reader{buf, off}(Acknowledge)(EndpointUrl).r;
}

// This has to agree with the encoder, because MSG::Connection takes the message size in the header
// from it.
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
    // A null reason is passed through here and stays null instead of turning into an empty string.
    if (!reason || reason->size() <= Error::MaxReasonLength) return reason;
    return reason->substr(0, Error::MaxReasonLength);
}
}  // namespace

opc::Result Error::MarshalDefaultBinary(opc::WriteBuf buf, size_t off) const {
    auto r = StatusCode.MarshalDefaultBinary(buf, off);
    if (!r) return r;
    // Only an over-long reason pays for a copy: one of 5000 bytes is written as its first 4096.
    if (Reason && Reason->size() > MaxReasonLength) return opc::Encode(buf, *r, WrittenReason(Reason));
    return opc::Encode(buf, *r, Reason);
}

opc::Result Error::UnmarshalDefaultBinary(opc::ReadBuf buf, size_t off) {
    auto r = StatusCode.UnmarshalDefaultBinary(buf, off);
    if (!r) return r;
    return opc::Decode(buf, *r, Reason);
}

size_t Error::SizeDefaultBinary() const {
    // The status code takes 4 bytes. The reason's length is capped just as the encoder caps it;
    // otherwise the size in the header would exceed the bytes written.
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
    // The directions cross: what this side receives is what the peer sends. With a local receive
    // size of 65536 and a remote send size of 16384, the result is 16384.
    a.ReceiveBufferSize = std::min(local.ReceiveBufferSize, remote.SendBufferSize);
    a.SendBufferSize = std::min(local.SendBufferSize, remote.ReceiveBufferSize);
    // The client's message limits are taken as they stand. A minimum would be wrong here, since 0
    // means no limit and would win over every real one.
    a.MaxMessageSize = remote.MaxMessageSize;
    a.MaxChunkCount = remote.MaxChunkCount;
    return a;
}

namespace {
template <class T>
Expected<T> Take(const Message& m, uint32_t word) {
    Expected<T> out;
    const opc::UA* body = m.Body();
    // Both the type word and the body's actual class must fit. An expected word with the wrong
    // body stays unmatched and is not tried as an error.
    if (m.MessageType() == word) {
        if (auto t = dynamic_cast<const T*>(body)) {
            // The record is copied out, so the result does not depend on the message's lifetime.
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
