#pragma once
// The secure channel of one connection as the rest of the stack sees it, and its three
// companions: the store of intermediate chunks, the reply queues of waiting senders and
// the send counters.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "address_space/ui/request_context.h"
#include "address_space/ui/session_memo.h"
#include "messages/enums/message_security_mode.h"
#include "messages/tns/discovery.h"
#include "messages/tns/headers.h"
#include "platform/error.h"
#include "platform/tcp.h"
#include "stack/uapolicy/policy.h"
#include "stack/ui/connection.h"
#include "stack/ui/message.h"

namespace velmora::ui {

using message_security_mode::MessageSecurityMode;

// The write deadline of a new channel's messages.
inline constexpr std::chrono::seconds DefaultWriteTimeout{10};

// The part this end of a connection plays in the connection protocol. A channel starts
// Undecided; the server handshake makes it Server, answering a peer's ReverseHello makes
// it Client. Only a Server channel holds its peer to issued tokens, and only a channel
// that is not Client reports a fatal error with an ERR message.
enum class ConnectionRole : uint8_t { Undecided, Server, Client };

// The share of a token's lifetime past its end during which chunks under it are still
// accepted: clients renew at three quarters of the lifetime, and a renewal that crosses a
// slow network must not cost them the channel.
inline constexpr uint32_t TokenGracePercent = 25;

// The security that one write applies: taken together, so that every chunk of a message
// is numbered, signed and encrypted under one mode, token and algorithm.
struct ChannelSecurity {
    MessageSecurityMode Mode = MessageSecurityMode::None;
    tns::ChannelSecurityToken Token;
    std::shared_ptr<uapolicy::Algorithm> Algorithm;
};

class Chunker {
public:
    virtual ~Chunker() = default;
    virtual void AppendChunk(std::shared_ptr<Message> m) = 0;
    virtual void DeleteChunk(uint32_t requestId) = 0;
    // The stored chunk bodies of the id in arrival order, followed by `final`.
    virtual opc::Bytes GetChunk(uint32_t requestId, std::span<const uint8_t> final) = 0;
};

class Sequencer {
public:
    virtual ~Sequencer() = default;
    virtual uint32_t NextRequestId() = 0;
    virtual uint32_t NextSequenceNumber() = 0;
    virtual void SetSequenceNumber(uint32_t n) = 0;
};

// An unbuffered hand-over of reply messages from the reading thread to one waiting sender.
class ReplyQueue {
public:
    // Waits until a taker has the message, the queue is closed or `stop` is requested;
    // false when the message was not taken.
    bool Put(std::shared_ptr<Message> m, std::stop_token stop);
    // Waits for a message; nullptr when the queue is closed or `stop` is requested.
    std::shared_ptr<Message> Take(std::stop_token stop);
    void Close();

private:
    // Guards everything below; held by no caller.
    std::mutex mu_;
    std::condition_variable_any cv_;
    std::shared_ptr<Message> slot_;
    bool taken_ = false;
    bool closed_ = false;
};

class Subscriber {
public:
    virtual ~Subscriber() = default;
    virtual void Subscribe(uint32_t requestId, std::shared_ptr<ReplyQueue> queue) = 0;
    virtual std::shared_ptr<ReplyQueue> Subscription(uint32_t requestId) = 0;
    virtual void Unsubscribe(uint32_t requestId) = 0;
};

// What the unfinished (chunked, not yet complete) messages of every channel may hold
// together. Each channel is bound by its own MaxMessageSize too, but many connections
// each holding that much would take the server's memory; past this budget a new chunk is
// refused. A stored chunk counts its body and ChunkOverhead bytes for its record.
class ChunkBudget {
public:
    static constexpr size_t ChunkOverhead = 256;

    explicit ChunkBudget(size_t limit) : limit_(limit) {}
    // Takes `n` bytes when they fit the limit (0: no limit); false, taking nothing, when not.
    [[nodiscard]] bool Take(size_t n);
    // Takes `n` bytes whatever the limit.
    void Force(size_t n) { held_.fetch_add(n, std::memory_order_relaxed); }
    void Give(size_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }
    size_t Held() const { return held_.load(std::memory_order_relaxed); }
    size_t Limit() const { return limit_.load(std::memory_order_relaxed); }
    void SetLimit(size_t limit) { limit_.store(limit, std::memory_order_relaxed); }

private:
    std::atomic<size_t> limit_;
    std::atomic<size_t> held_{0};
};

// 64 MiB: sixteen messages of the default MaxMessageSize under way at once.
inline constexpr size_t DefaultChunkBudget = size_t(64) << 20;
// The budget of every channel of the process (one server runs at a time).
const std::shared_ptr<ChunkBudget>& SharedChunkBudget();

// The intermediate chunks of a channel's incomplete messages, by request id. Each stored
// chunk owns a copy of its body. Besides joining, it reports what it holds, so that the
// reader can bound what a peer may make it keep. What it holds is charged to a budget
// shared by every channel (SharedChunkBudget unless one is given) and given back as the
// chunks go.
class ChunkerPool final : public Chunker {
public:
    ChunkerPool() = default;
    explicit ChunkerPool(std::shared_ptr<ChunkBudget> budget) : budget_(std::move(budget)) {}
    ~ChunkerPool() override;
    ChunkerPool(const ChunkerPool&) = delete;
    ChunkerPool& operator=(const ChunkerPool&) = delete;

    void AppendChunk(std::shared_ptr<Message> m) override;
    // AppendChunk within the budget: false, storing nothing, when the chunk would pass it.
    [[nodiscard]] bool TryAppendChunk(std::shared_ptr<Message> m);
    const ChunkBudget& Budget() const { return *budget_; }
    void DeleteChunk(uint32_t requestId) override;
    opc::Bytes GetChunk(uint32_t requestId, std::span<const uint8_t> final) override;

    // Chunks stored under the id.
    size_t Count(uint32_t requestId) const;
    // Body bytes stored under every id together.
    size_t Bytes() const;
    // Drops every stored chunk.
    void Clear();
    // Checks the sequence number of the next chunk received: each must be the previous plus
    // one, or, once the previous reached 4294966271, a number below 1024 (the wrap, which
    // our own sender makes right after 4294966271). The
    // first chunk of a channel may carry any number. A replayed or skipped chunk fails with
    // BadSequenceNumberInvalid.
    [[nodiscard]] velmora::Error AcceptSequenceNumber(uint32_t n);

    // The decoded request that the reader keeps to decode the next request of its type
    // into, so that a connection's stream of small Reads or Browses does not make and free
    // the same message, record and lists for every request. Only a message that no one
    // else holds is kept (a handler that keeps its request, as Publish does, holds a count
    // of its own), and only one the decoder marked as spare. Like the sequence check, this
    // is the reading thread's alone.
    void KeepSpare(std::shared_ptr<Message>&& m);
    std::shared_ptr<MSG> TakeSpare() { return std::move(spare_); }

private:
    static size_t BodySize(const Message& m);
    // What `bytes` of bodies in `chunks` chunks are charged.
    static size_t Charge(size_t bytes, size_t chunks) { return bytes + chunks * ChunkBudget::ChunkOverhead; }
    void Store(std::shared_ptr<Message> m, size_t n);
    const std::shared_ptr<ChunkBudget> budget_ = SharedChunkBudget();
    // Guards chunks_ and the changes of bytes_ and stored_; held only inside one operation.
    mutable std::mutex mu_;
    std::map<uint32_t, std::vector<std::shared_ptr<Message>>> chunks_;  // oldest first
    // Also read without the lock: nearly every request comes in one chunk, and its reader
    // learns from these alone that nothing is stored to join it with.
    std::atomic<size_t> bytes_{0};
    std::atomic<size_t> stored_{0};  // chunks in chunks_, of every id
    // The sequence check is made only by the channel's one reading thread, in the order
    // the chunks arrive; these two are that thread's alone.
    bool sequenced_ = false;
    uint32_t lastSequence_ = 0;
    std::shared_ptr<MSG> spare_;  // the reading thread's alone
};

// The secure channel of one connection.
class SecureChannel : public Chunker, public Sequencer, public Subscriber, public RequestWatch {
public:
    // Transport.
    virtual ui::Acknowledge Acknowledge() const = 0;
    virtual void SetAcknowledge(const ui::Acknowledge& limits) = 0;
    [[nodiscard]] virtual velmora::Error Close() = 0;
    // As the transport connection's (UACPConn).
    [[nodiscard]] virtual velmora::Error Shutdown() { return Close(); }
    virtual std::string LocalAddr() const = 0;
    virtual std::string RemoteAddr() const = 0;
    virtual std::string Path() const = 0;
    [[nodiscard]] virtual std::expected<size_t, velmora::Error> Read(std::span<uint8_t> buf) = 0;
    [[nodiscard]] virtual std::expected<size_t, velmora::Error> Write(std::span<const uint8_t> chunk) = 0;
    [[nodiscard]] virtual velmora::Error SetDeadline(tcp::Deadline d) = 0;
    [[nodiscard]] virtual velmora::Error SetReadDeadline(tcp::Deadline d) = 0;
    [[nodiscard]] virtual velmora::Error SetWriteDeadline(tcp::Deadline d) = 0;
    // Gathering of replies, as the transport connection's (UACPConn).
    virtual void SetGathering(bool) {}
    [[nodiscard]] virtual velmora::Error Flush(tcp::Deadline) { return velmora::Error(); }
    virtual bool HasKept() const { return true; }
    virtual bool WholeMessageBuffered() const { return false; }
    // As the transport connection's (UACPConn); ReleaseIdle also drops the request kept
    // for decoding the next one into.
    [[nodiscard]] virtual std::expected<bool, velmora::Error> AwaitInput(tcp::Clock::duration) { return true; }
    virtual void ReleaseIdle() {}
    // As the transport connection's (UACPConn): the instant the message read last had
    // arrived whole, and the look a request's waits take at the connection
    // (SendKeptAndStillWanted).
    virtual tcp::Clock::time_point Arrived() { return tcp::Clock::now(); }
    bool SendKeptAndStillWanted() const override { return true; }

    // Own state.
    virtual std::shared_ptr<uapolicy::Algorithm> Algorithm() const = 0;
    virtual ui::AsymmetricSecurityHeader AsymmetricSecurityHeader() const = 0;
    virtual opc::Bytes ClientNonce() const = 0;
    virtual uint32_t ClientProtocolVersion() const = 0;
    virtual std::chrono::system_clock::time_point CreatedAt() const = 0;
    // The EndpointUrl of the client's Hello as the handshake accepted it (the URL the
    // client connected with); empty before the Hello.
    virtual std::string EndpointUrl() const = 0;
    virtual tns::RequestHeader NextRequestHeader() = 0;
    virtual std::string RemoteApplicationURI() const = 0;
    virtual ui::AsymmetricSecurityHeader RemoteAsymmetricSecurityHeader() const = 0;
    virtual tns::RequestHeader RequestHeader() const = 0;
    virtual uint32_t RevisedLifetime(uint32_t requested) const = 0;
    virtual MessageSecurityMode SecurityMode() const = 0;
    virtual tns::ChannelSecurityToken SecurityToken() const = 0;
    // The ChannelId and TokenId of SecurityToken(), which every message is checked
    // against or stamped with; a channel may answer them without its lock.
    virtual uint32_t ChannelId() const { return SecurityToken().ChannelId; }
    virtual uint32_t TokenId() const { return SecurityToken().TokenId; }
    virtual opc::Bytes ServerNonce() const = 0;
    virtual uint32_t ServerProtocolVersion() const = 0;
    virtual void SetAlgorithm(std::shared_ptr<uapolicy::Algorithm> a) = 0;
    virtual void SetAsymmetricSecurityHeader(const ui::AsymmetricSecurityHeader& h) = 0;
    virtual void SetClientNonce(opc::Bytes n) = 0;
    virtual void SetClientProtocolVersion(uint32_t v) = 0;
    virtual void SetEndpointUrl(std::string url) = 0;
    virtual void SetRemoteApplicationURI(std::string uri) = 0;
    virtual void SetRemoteAsymmetricSecurityHeader(const ui::AsymmetricSecurityHeader& h) = 0;
    virtual void SetRemotePublicKey(uapolicy::RsaKey key) = 0;
    // The client's certificate as parsed when its OpenSecureChannel arrived, set once the
    // trust list accepted it; null on a channel without one. Session signatures are
    // checked with it rather than with the bytes parsed again.
    virtual std::shared_ptr<const pki::PeerCertificate> RemoteCertificate() const = 0;
    virtual void SetRemoteCertificate(std::shared_ptr<const pki::PeerCertificate> c) = 0;
    virtual void SetRequestHeader(const tns::RequestHeader& h) = 0;
    virtual void SetSecurityMode(MessageSecurityMode m) = 0;
    virtual void SetSecurityToken(const tns::ChannelSecurityToken& t) = 0;
    virtual void SetServerNonce(opc::Bytes n) = 0;
    virtual void SetServerProtocolVersion(uint32_t v) = 0;

    // Mode, token and algorithm in one snapshot, and all three replaced in one step.
    virtual ChannelSecurity Security() const = 0;
    virtual void SetSecurity(const ChannelSecurity& s) = 0;
    // The algorithm that opens a symmetric chunk sent under `tokenId`: the current
    // token's, or the previous token's until a chunk under the current one has arrived or
    // the previous lifetime has ended, each within its lifetime and grace period. Any other
    // id, or one whose time is up, fails with BadSecureChannelTokenUnknown. A channel on a
    // transport that tells its last receive measures the lifetimes at that instant, when
    // the chunk had arrived (UACPConn::LastReceive).
    [[nodiscard]] virtual std::expected<std::shared_ptr<uapolicy::Algorithm>, velmora::Error> ReceiveAlgorithm(
        uint32_t tokenId) = 0;
    // Whether a symmetric chunk under `tokenId` is accepted, as ReceiveAlgorithm decides
    // (with the same effects), for a reader that needs no keys.
    [[nodiscard]] virtual velmora::Error AcceptToken(uint32_t tokenId) {
        auto got = ReceiveAlgorithm(tokenId);
        return got ? velmora::Error() : got.error();
    }
    // How long the write of one message may take. A peer that stops reading would
    // otherwise block every writer of the channel (and the publishing threads behind
    // them) for ever; a write that misses the deadline closes the channel. Zero or less:
    // no deadline.
    virtual std::chrono::nanoseconds WriteTimeout() const = 0;
    virtual void SetWriteTimeout(std::chrono::nanoseconds d) = 0;
    virtual ui::ConnectionRole Role() const = 0;
    virtual void SetRole(ui::ConnectionRole r) = 0;
    // The time left before the current token and its grace period end; none before a
    // token was issued. Zero or less: the token has expired.
    virtual std::optional<std::chrono::steady_clock::duration> TokenTimeLeft() const = 0;
    // The same as the point in time (on tcp's clock) at which it runs out; a channel whose
    // clock is tcp's own answers without reading it.
    virtual std::optional<tcp::Deadline> TokenDeadline() const {
        auto left = TokenTimeLeft();
        if (!left) return std::nullopt;
        return tcp::After(std::max(*left, tcp::Clock::duration::zero()));
    }
    // True for the first caller only: the connection's one ERR message, and the one call
    // of the close hook however many paths close the channel.
    virtual bool TakeErrorReport() = 0;
    virtual bool TakeCloseReport() = 0;
    // Held while one message is numbered, secured and written, so that writers on several
    // threads never interleave chunks or disorder sequence numbers on the wire.
    [[nodiscard]] virtual std::unique_lock<std::mutex> LockSend() = 0;
    // The store of intermediate chunks, with its accounting.
    virtual ChunkerPool& Chunks() = 0;

    // The session this channel's last request named, for the next request with the same
    // token; the channel's request loop alone uses it.
    ui::SessionMemo& RememberedSession() { return rememberedSession_; }

private:
    ui::SessionMemo rememberedSession_;
};

}  // namespace velmora::ui
