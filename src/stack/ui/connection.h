#pragma once
// The bodies of the connection-protocol messages (hello, acknowledge, error, reverse
// hello) and the negotiation of the transport limits.
//
// Their codecs fail only through the scalar codecs' own words ("uint32 marshal default
// binary: short buffer", "string: ..."), with no record words added: the message around
// them is what a log line names.
#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "platform/error.h"
#include "types/opc/codec.h"
#include "types/status_code/status_code.h"

namespace velmora::ui {

class Message;

// The transport limits: those an endpoint offers, those a connection holds once
// negotiated, and the body of an ACKF.
struct Acknowledge : opc::UA {
    uint32_t ProtocolVersion = 0;
    uint32_t ReceiveBufferSize = 0;  // largest chunk this side receives
    uint32_t SendBufferSize = 0;     // largest chunk this side sends
    uint32_t MaxMessageSize = 0;     // 0: no limit
    uint32_t MaxChunkCount = 0;      // 0: no limit

    Acknowledge() = default;
    Acknowledge(uint32_t version, uint32_t receive, uint32_t send, uint32_t maxMessage, uint32_t maxChunks)
        : ProtocolVersion(version), ReceiveBufferSize(receive), SendBufferSize(send), MaxMessageSize(maxMessage),
          MaxChunkCount(maxChunks) {}
    bool operator==(const Acknowledge& o) const {
        return ProtocolVersion == o.ProtocolVersion && ReceiveBufferSize == o.ReceiveBufferSize &&
               SendBufferSize == o.SendBufferSize && MaxMessageSize == o.MaxMessageSize &&
               MaxChunkCount == o.MaxChunkCount;
    }

    opc::Result MarshalDefaultBinary(opc::WriteBuf buf, size_t off) const override;
    opc::Result UnmarshalDefaultBinary(opc::ReadBuf buf, size_t off) override;
    size_t SizeDefaultBinary() const override { return 20; }
    std::string String() const override;  // "ACK{0 65536 65536 0 0}"
};

// Limits that are set at the handshake and read for every chunk, by the connection's
// thread and by the threads that write publish replies. A reader takes no lock: it reads
// the five numbers between two reads of a version word that a setter makes odd while it
// writes, and reads again when the word moved, so it never sees a mix of two settings.
class AcknowledgeCell {
public:
    AcknowledgeCell() = default;
    explicit AcknowledgeCell(const Acknowledge& a) { Store(a); }
    AcknowledgeCell(const AcknowledgeCell&) = delete;
    AcknowledgeCell& operator=(const AcknowledgeCell&) = delete;

    Acknowledge Load() const;
    // Setters are serialised by the caller; readers may run at any time.
    void Store(const Acknowledge& a);

private:
    std::atomic<uint32_t> version_{0};
    std::atomic<uint32_t> fields_[5] = {};
};

struct Hello : opc::UA {
    ui::Acknowledge Acknowledge;  // the client's limits
    opc::String EndpointUrl;

    opc::Result MarshalDefaultBinary(opc::WriteBuf buf, size_t off) const override;
    opc::Result UnmarshalDefaultBinary(opc::ReadBuf buf, size_t off) override;
    size_t SizeDefaultBinary() const override;
    std::string String() const override;  // the limits' text, a space, the URL
};

struct ReverseHello : opc::UA {
    opc::String ServerUri;
    opc::String EndpointUrl;

    opc::Result MarshalDefaultBinary(opc::WriteBuf buf, size_t off) const override;
    opc::Result UnmarshalDefaultBinary(opc::ReadBuf buf, size_t off) override;
    size_t SizeDefaultBinary() const override;
    std::string String() const override;  // "REVERSE HELLO <server uri> <endpoint url>"
};

// The body of an ERRF or an MSGA, and an error value of its own.
struct Error : opc::UA {
    // The longest reason written; a longer one is cut on encoding, never on decoding.
    static constexpr size_t MaxReasonLength = 4096;

    status_code::StatusCode StatusCode;
    opc::String Reason;

    Error() = default;
    Error(status_code::StatusCode code, opc::String reason) : StatusCode(code), Reason(std::move(reason)) {}

    opc::Result MarshalDefaultBinary(opc::WriteBuf buf, size_t off) const override;
    opc::Result UnmarshalDefaultBinary(opc::ReadBuf buf, size_t off) override;
    size_t SizeDefaultBinary() const override;
    // The status code's reason text, then " Reason: " and the reason when there is one.
    std::string String() const override;
    // The record as an error: it prints String() and carries the status code.
    velmora::Error ToError() const;
};

// Negotiates the limits of a connection from the server's own (`local`) and those of
// the client's hello (`remote`).
[[nodiscard]] std::expected<Acknowledge, velmora::Error> AcceptAcknowledge(const Acknowledge& local,
                                                                           const Acknowledge& remote);

// What a received connection message holds: the expected record, or the peer's Error.
// Matched is false for any other type word, or for a body of the wrong kind.
template <class T>
struct Expected {
    std::optional<T> Record;
    std::optional<ui::Error> Err;
    bool Matched = false;
};

Expected<Acknowledge> AssertAcknowledge(const Message& m);
Expected<Hello> AssertHello(const Message& m);
Expected<ReverseHello> ReverseHelloMessage(const Message& m);

}  // namespace velmora::ui
