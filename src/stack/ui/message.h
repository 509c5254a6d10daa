#pragma once
// One OPC UA TCP message or chunk in memory, its headers and its wire layout; the cutting
// of an encoded body into chunks; the sequence counters; the one-line trace text.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "platform/error.h"
#include "types/opc/codec.h"
#include "types/ua/node_id.h"

namespace velmora::pki {
class PeerCertificate;
}

namespace velmora::ui {

// The message type words: three letters and the chunk letter, read as one little-endian
// UInt32, so the wire carries the letters in reading order.
namespace message_type {
constexpr uint32_t Word(const char (&s)[5]) {
    return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
           uint32_t(uint8_t(s[3])) << 24;
}
inline constexpr uint32_t Hello = Word("HELF");
inline constexpr uint32_t Acknowledge = Word("ACKF");
inline constexpr uint32_t Error = Word("ERRF");
inline constexpr uint32_t ReverseHello = Word("RHEF");
inline constexpr uint32_t Open = Word("OPNF");
inline constexpr uint32_t Close = Word("CLOF");
inline constexpr uint32_t Final = Word("MSGF");
inline constexpr uint32_t Intermediate = Word("MSGC");
inline constexpr uint32_t Abort = Word("MSGA");
// The four letters in wire order.
std::string Letters(uint32_t word);
}  // namespace message_type

// Bytes before the body of a chunk with a symmetric security header: type word, size,
// channel id, token id, sequence number, request id.
inline constexpr uint32_t SymmetricHeadersSize = 24;

struct AsymmetricSecurityHeader : opc::UA {
    opc::ByteString SecurityPolicyURI;
    opc::ByteString SenderCertificate;
    opc::ByteString ReceiverCertificateThumbprint;
    // Not on the wire: SenderCertificate as the decoder of a received OPNF parsed it, for
    // the later steps of the same exchange (null when nobody parsed it). Users take it
    // through PeerCertificate::Reuse, which holds it to the bytes above.
    std::shared_ptr<const pki::PeerCertificate> ParsedSenderCertificate;

    opc::Result MarshalDefaultBinary(opc::WriteBuf buf, size_t off) const override;
    opc::Result UnmarshalDefaultBinary(opc::ReadBuf buf, size_t off) override;
    size_t SizeDefaultBinary() const override;
    // "ASH{<policy name> <4 chars of the certificate's base64> <4 of the thumbprint's>}"
    std::string String() const override;
};

struct SymmetricSecurityHeader final : opc::UA {
    uint32_t TokenId = 0;

    SymmetricSecurityHeader() = default;
    explicit SymmetricSecurityHeader(uint32_t token) : TokenId(token) {}

    opc::Result MarshalDefaultBinary(opc::WriteBuf buf, size_t off) const override;
    opc::Result UnmarshalDefaultBinary(opc::ReadBuf buf, size_t off) override;
    size_t SizeDefaultBinary() const override { return 4; }
    std::string String() const override;  // "SSH<token id>"
};

// Also the two counters of a channel's sequencer, whose owner serialises the calls.
struct SequenceHeader : opc::UA {
    // The last sequence number before the count starts again at 1.
    static constexpr uint32_t WrapAt = 0xFFFFFFFFu - 1024;

    uint32_t SequenceNumber = 0;
    uint32_t RequestId = 0;

    opc::Result MarshalDefaultBinary(opc::WriteBuf buf, size_t off) const override;
    opc::Result UnmarshalDefaultBinary(opc::ReadBuf buf, size_t off) override;
    size_t SizeDefaultBinary() const override { return 8; }
    std::string String() const override;  // "<sequence number>:<request id>"

    uint32_t NextSequenceNumber();
    void SetSequenceNumber(uint32_t n) { SequenceNumber = n; }
    uint32_t NextRequestId();
};

// The raw bytes of one chunk's body: a view into a buffer it does not copy. Chunks made by
// Split share one buffer, which `owner` keeps alive; a chunk decoded from a received
// buffer views that buffer, which its reader keeps alive while it uses the chunk.
class Chunk final : public opc::UA {
public:
    Chunk() = default;
    // A view of bytes that may be written by decoding into the chunk.
    Chunk(std::span<uint8_t> bytes, std::shared_ptr<void> owner) : view_(bytes), writable_(bytes), owner_(std::move(owner)) {}
    // A read-only view; decoding into it copies nothing.
    explicit Chunk(std::span<const uint8_t> bytes) : view_(bytes) {}

    std::span<const uint8_t> Bytes() const { return view_; }

    // Copies what fits; never fails.
    opc::Result MarshalDefaultBinary(opc::WriteBuf buf, size_t off) const override;
    // Copies into the chunk's own storage, at most its length and what the buffer holds.
    opc::Result UnmarshalDefaultBinary(opc::ReadBuf buf, size_t off) override;
    size_t SizeDefaultBinary() const override { return view_.size(); }
    std::string String() const override;  // "chunk size <length>"

private:
    std::span<const uint8_t> view_;
    std::span<uint8_t> writable_;
    std::shared_ptr<void> owner_;
};

// The notification sequence counter; safe for concurrent callers.
class SequenceNumbers {
public:
    explicit SequenceNumbers(uint32_t current = 0) : current_(current) {}
    // 1, 2, ... 0xFFFFFFFF, 1, ...; never 0, and distinct numbers for concurrent callers.
    uint32_t NextSequenceNumber();

private:
    std::atomic<uint32_t> current_;
};

// One message or chunk, as the whole stack handles it. The JSON and XML operations of the
// value interface are never asked of a message.
class Message {
public:
    virtual ~Message() = default;

    virtual uint32_t MessageType() const = 0;
    virtual uint32_t MessageSize() const = 0;
    virtual void SetMessageSize(uint32_t size) = 0;
    // Whether the writer fills in MessageSize from the bytes it writes, rather than the
    // builder from a size walk of the record first: a reply is then encoded only once.
    virtual bool SizedOnWrite() const { return false; }
    virtual void SetSizedOnWrite(bool) {}
    virtual uint32_t SecureChannelId() const = 0;
    virtual const opc::UA* SecurityHeader() const = 0;
    // Names the channel and token the message is sent under: the writer stamps them from
    // the same snapshot as the keys it secures the message with.
    virtual void SetSymmetricToken(uint32_t secureChannelId, uint32_t tokenId) = 0;
    virtual uint32_t SequenceNumber() const = 0;
    virtual void SetSequenceNumber(uint32_t n) = 0;
    virtual uint32_t RequestId() const = 0;
    virtual const std::string& TypeId() const = 0;
    virtual const opc::UA* Body() const = 0;
    virtual std::shared_ptr<Message> Next() const = 0;
    virtual void SetNext(std::shared_ptr<Message> next) = 0;

    [[nodiscard]] virtual opc::Result MarshalDefaultBinary(opc::WriteBuf buf, size_t off) const = 0;
    [[nodiscard]] virtual opc::Result UnmarshalDefaultBinary(opc::ReadBuf buf, size_t off) = 0;
    virtual size_t SizeDefaultBinary() const = 0;
    [[nodiscard]] virtual std::expected<std::vector<std::shared_ptr<Message>>, velmora::Error> Split(
        uint32_t bodySize, uint32_t chunkCount, uint32_t chunkSize, uint32_t finalSize) const = 0;
    // The trace lines of this message and every message after it in the chain, each
    // ending in a line feed.
    virtual std::string String() const = 0;

    // The instant a received request had arrived whole on its connection, stamped by the
    // reader; its deadlines run from it. The default instant: not stamped.
    std::chrono::steady_clock::time_point Arrived() const { return arrived_; }
    void SetArrived(std::chrono::steady_clock::time_point at) { arrived_ = at; }

private:
    std::chrono::steady_clock::time_point arrived_{};
};

// `p` as a T when its dynamic type is exactly T, else nullptr. For final types this is
// what dynamic_cast answers, at the price of one type comparison instead of a walk of
// the hierarchy (which a failed cast of a deep record pays in full).
template <class T>
const T* ExactCast(const opc::UA* p) {
    static_assert(std::is_final_v<T>, "only a final type has no subtypes to miss");
    return p && typeid(*p) == typeid(T) ? static_cast<const T*>(p) : nullptr;
}

// The one implementation of Message. MessageSize is written as the record holds it: the
// builder sets it from SizeDefaultBinary (or Split does), unless the message is sized on
// write.
class MSG : public Message {
public:
    MSG() = default;
    MSG(uint32_t messageType, uint32_t messageSize, uint32_t secureChannelId, std::shared_ptr<opc::UA> securityHeader,
        uint32_t sequenceNumber, uint32_t requestId, std::string bodyTypeId, std::shared_ptr<opc::UA> body)
        : messageType_(messageType), messageSize_(messageSize), secureChannelId_(secureChannelId),
          securityHeader_(std::move(securityHeader)), sequenceNumber_(sequenceNumber), requestId_(requestId),
          bodyTypeId_(std::move(bodyTypeId)), sharedBody_(std::move(body)) {}
    MSG(uint32_t messageType, uint32_t messageSize, uint32_t secureChannelId, std::shared_ptr<opc::UA> securityHeader,
        uint32_t sequenceNumber, uint32_t requestId, std::string bodyTypeId, std::nullptr_t)
        : MSG(messageType, messageSize, secureChannelId, std::move(securityHeader), sequenceNumber, requestId,
              std::move(bodyTypeId), std::shared_ptr<opc::UA>()) {}
    // The same with a body that only this message holds, as a decoded request's is: it
    // needs no count of owners beside it.
    MSG(uint32_t messageType, uint32_t messageSize, uint32_t secureChannelId, std::shared_ptr<opc::UA> securityHeader,
        uint32_t sequenceNumber, uint32_t requestId, std::string bodyTypeId, std::unique_ptr<opc::UA> body)
        : messageType_(messageType), messageSize_(messageSize), secureChannelId_(secureChannelId),
          securityHeader_(std::move(securityHeader)), sequenceNumber_(sequenceNumber), requestId_(requestId),
          bodyTypeId_(std::move(bodyTypeId)), ownBody_(std::move(body)) {}

    // A connection message (HELF, ACKF, ERRF, RHEF) with its size filled in.
    static std::shared_ptr<MSG> Connection(uint32_t messageType, std::shared_ptr<opc::UA> body);

    uint32_t MessageType() const override { return messageType_; }
    uint32_t MessageSize() const override { return messageSize_; }
    void SetMessageSize(uint32_t size) override { messageSize_ = size; }
    bool SizedOnWrite() const override { return sizedOnWrite_; }
    void SetSizedOnWrite(bool on) override { sizedOnWrite_ = on; }
    uint32_t SecureChannelId() const override { return secureChannelId_; }
    const opc::UA* SecurityHeader() const override { return HeaderPtr(); }
    void SetSymmetricToken(uint32_t secureChannelId, uint32_t tokenId) override {
        secureChannelId_ = secureChannelId;
        SetSymmetricHeader(tokenId);
    }
    uint32_t SequenceNumber() const override { return sequenceNumber_; }
    void SetSequenceNumber(uint32_t n) override { sequenceNumber_ = n; }
    uint32_t RequestId() const override { return requestId_; }
    const std::string& TypeId() const override { return bodyTypeId_; }
    const opc::UA* Body() const override { return BodyPtr(); }
    std::shared_ptr<Message> Next() const override { return next_; }
    void SetNext(std::shared_ptr<Message> next) override { next_ = std::move(next); }

    [[nodiscard]] opc::Result MarshalDefaultBinary(opc::WriteBuf buf, size_t off) const override;
    [[nodiscard]] opc::Result UnmarshalDefaultBinary(opc::ReadBuf buf, size_t off) override;
    size_t SizeDefaultBinary() const override;
    [[nodiscard]] std::expected<std::vector<std::shared_ptr<Message>>, velmora::Error> Split(
        uint32_t bodySize, uint32_t chunkCount, uint32_t chunkSize, uint32_t finalSize) const override;
    std::string String() const override;

    // Whether the reader may keep this decoded request, once its handling is over and no one
    // else holds it, to decode the next request of the same type into (see ChunkerPool).
    bool Spare() const { return spare_; }
    void SetSpare(bool on) { spare_ = on; }
    // The record this message alone owns, to decode a new request of its type into; nullptr
    // when its body is shared or absent.
    opc::UA* OwnedBody() { return ownBody_.get(); }
    // Makes this message the one of a newly received symmetric chunk, its owned body kept
    // for the caller to decode into: every header field is the new chunk's, nothing of the
    // message it was before stays (no next message, not sized on write).
    void Renew(uint32_t messageType, uint32_t messageSize, uint32_t secureChannelId, uint32_t tokenId,
               uint32_t sequenceNumber, uint32_t requestId) {
        messageType_ = messageType;
        messageSize_ = messageSize;
        sizedOnWrite_ = false;
        sequenceNumber_ = sequenceNumber;
        requestId_ = requestId;
        next_.reset();
        SetSymmetricToken(secureChannelId, tokenId);
    }

private:
    bool BodyIsChunk() const;
    // What follows the headers of a secure message (Open, Close, Final, Intermediate,
    // Abort), written at `off`.
    [[nodiscard]] opc::Result MarshalSecureBody(opc::WriteBuf buf, size_t off) const;
    // A symmetric header is only a token id: held in the message itself, not shared.
    void SetSymmetricHeader(uint32_t tokenId) {
        symmetric_.TokenId = tokenId;
        securityHeader_.reset();
        symmetricInline_ = true;
    }
    void SetBody(std::shared_ptr<opc::UA> b) {
        ownBody_.reset();
        sharedBody_ = std::move(b);
    }
    void SetBody(std::unique_ptr<opc::UA> b) {
        sharedBody_.reset();
        ownBody_ = std::move(b);
    }
    opc::UA* MutableBody() { return ownBody_ ? ownBody_.get() : sharedBody_.get(); }
    const opc::UA* BodyPtr() const { return ownBody_ ? ownBody_.get() : sharedBody_.get(); }
    const opc::UA* HeaderPtr() const {
        return securityHeader_ ? securityHeader_.get() : symmetricInline_ ? &symmetric_ : nullptr;
    }

    uint32_t messageType_ = 0;
    uint32_t messageSize_ = 0;
    bool sizedOnWrite_ = false;
    uint32_t secureChannelId_ = 0;
    // The header as given (an asymmetric one, or any the builder shares), else symmetric_
    // when symmetricInline_.
    std::shared_ptr<opc::UA> securityHeader_;
    SymmetricSecurityHeader symmetric_;
    bool symmetricInline_ = false;
    uint32_t sequenceNumber_ = 0;
    uint32_t requestId_ = 0;
    std::string bodyTypeId_;
    // The body is held one of two ways (at most one is set).
    std::shared_ptr<opc::UA> sharedBody_;
    std::unique_ptr<opc::UA> ownBody_;
    std::shared_ptr<Message> next_;
    bool spare_ = false;
};

// The trace line of one message or chunk (no line feed).
std::string MessageString(const Message& m);
// Assembles a trace line from its texts: the type word's letters, the size right-aligned
// in five characters, then the channel id, the security header's text (when not empty),
// "<sequence number>:<request id>", the encoding id and the body's text (each when not
// empty), separated by single spaces.
std::string MessageStringBuild(std::string_view messageType, std::string_view messageSize,
                               std::string_view secureChannelId, std::string_view securityHeader,
                               std::string_view sequenceNumber, std::string_view requestId,
                               std::string_view requestTypeId, std::string_view body);

}  // namespace velmora::ui
