#pragma once
// The one secure-channel object of an accepted connection: the channel's security state
// and its companions around the transport connection.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "address_space/ui/rw_mutex.h"
#include "stack/ui/secure_channel.h"
#include "stack/ui/uacp_conn.h"

namespace velmora::uasc {

class Sequencer final : public ui::Sequencer {
public:
    uint32_t NextRequestId() override;
    uint32_t NextSequenceNumber() override;
    void SetSequenceNumber(uint32_t n) override;

private:
    // Each counter moves in one atomic step: the sequence number is taken for every chunk
    // written, under the channel's send lock, and a lock of its own would guard nothing.
    std::atomic<uint32_t> sequenceNumber_{0};
    std::atomic<uint32_t> requestId_{0};
};

class Subscriber final : public ui::Subscriber {
public:
    void Subscribe(uint32_t requestId, std::shared_ptr<ui::ReplyQueue> queue) override;
    std::shared_ptr<ui::ReplyQueue> Subscription(uint32_t requestId) override;
    void Unsubscribe(uint32_t requestId) override;

private:
    std::mutex mu_;  // guards subscribes_ and the changes of count_; held only inside one call
    std::map<uint32_t, std::shared_ptr<ui::ReplyQueue>> subscribes_;
    // subscribes_.size(), read without the lock: a server's channel has no waiting senders,
    // and its reader asks for one after every message.
    std::atomic<size_t> count_{0};
};

class SecureConn final : public ui::SecureChannel {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    // `now` measures how long a replaced token's keys stay usable; tests pass their own.
    SecureConn(std::shared_ptr<ui::UACPConn> conn, uint32_t maxSecurityTokenLifetime, Now now = Clock::now);

    ui::Acknowledge Acknowledge() const override { return conn_->Acknowledge(); }
    void SetAcknowledge(const ui::Acknowledge& limits) override { conn_->SetAcknowledge(limits); }
    [[nodiscard]] velmora::Error Close() override { return conn_->Close(); }
    [[nodiscard]] velmora::Error Shutdown() override { return conn_->Shutdown(); }
    std::string LocalAddr() const override { return conn_->LocalAddr(); }
    std::string RemoteAddr() const override { return conn_->RemoteAddr(); }
    std::string Path() const override { return conn_->Path(); }
    [[nodiscard]] std::expected<size_t, velmora::Error> Read(std::span<uint8_t> buf) override { return conn_->Read(buf); }
    [[nodiscard]] std::expected<size_t, velmora::Error> Write(std::span<const uint8_t> chunk) override {
        return conn_->Write(chunk);
    }
    [[nodiscard]] velmora::Error SetDeadline(tcp::Deadline d) override { return conn_->SetDeadline(d); }
    [[nodiscard]] velmora::Error SetReadDeadline(tcp::Deadline d) override { return conn_->SetReadDeadline(d); }
    [[nodiscard]] velmora::Error SetWriteDeadline(tcp::Deadline d) override { return conn_->SetWriteDeadline(d); }
    void SetGathering(bool on) override { conn_->SetGathering(on); }
    [[nodiscard]] velmora::Error Flush(tcp::Deadline d) override { return conn_->Flush(d); }
    bool HasKept() const override { return conn_->HasKept(); }
    bool WholeMessageBuffered() const override { return conn_->WholeMessageBuffered(); }
    [[nodiscard]] std::expected<bool, velmora::Error> AwaitInput(tcp::Clock::duration idle) override {
        return conn_->AwaitInput(idle);
    }
    tcp::Clock::time_point Arrived() override { return conn_->Arrived(); }
    // Also sends the replies kept for a batch that this request's wait holds up: the
    // answers of the requests before it must not wait for its own.
    bool SendKeptAndStillWanted() const override;
    void ReleaseIdle() override {
        conn_->ReleaseIdle();
        (void)chunks_.TakeSpare();
    }

    void AppendChunk(std::shared_ptr<ui::Message> m) override { chunks_.AppendChunk(std::move(m)); }
    void DeleteChunk(uint32_t requestId) override { chunks_.DeleteChunk(requestId); }
    opc::Bytes GetChunk(uint32_t requestId, std::span<const uint8_t> final) override {
        return chunks_.GetChunk(requestId, final);
    }
    ui::ChunkerPool& Chunks() override { return chunks_; }

    uint32_t NextRequestId() override { return sequencer_.NextRequestId(); }
    uint32_t NextSequenceNumber() override { return sequencer_.NextSequenceNumber(); }
    void SetSequenceNumber(uint32_t n) override { sequencer_.SetSequenceNumber(n); }

    void Subscribe(uint32_t requestId, std::shared_ptr<ui::ReplyQueue> q) override {
        subscriber_.Subscribe(requestId, std::move(q));
    }
    std::shared_ptr<ui::ReplyQueue> Subscription(uint32_t requestId) override {
        return subscriber_.Subscription(requestId);
    }
    void Unsubscribe(uint32_t requestId) override { subscriber_.Unsubscribe(requestId); }

    std::shared_ptr<uapolicy::Algorithm> Algorithm() const override;
    ui::AsymmetricSecurityHeader AsymmetricSecurityHeader() const override;
    opc::Bytes ClientNonce() const override;
    uint32_t ClientProtocolVersion() const override;
    std::chrono::system_clock::time_point CreatedAt() const override { return createdAt_; }
    std::string EndpointUrl() const override;
    tns::RequestHeader NextRequestHeader() override;
    std::string RemoteApplicationURI() const override;
    ui::AsymmetricSecurityHeader RemoteAsymmetricSecurityHeader() const override;
    tns::RequestHeader RequestHeader() const override;
    uint32_t RevisedLifetime(uint32_t requested) const override;
    ui::MessageSecurityMode SecurityMode() const override;
    tns::ChannelSecurityToken SecurityToken() const override;
    uint32_t ChannelId() const override { return channelId_.load(std::memory_order_acquire); }
    uint32_t TokenId() const override { return tokenId_.load(std::memory_order_acquire); }
    opc::Bytes ServerNonce() const override;
    uint32_t ServerProtocolVersion() const override;
    void SetAlgorithm(std::shared_ptr<uapolicy::Algorithm> a) override;
    void SetAsymmetricSecurityHeader(const ui::AsymmetricSecurityHeader& h) override;
    void SetClientNonce(opc::Bytes n) override;
    void SetClientProtocolVersion(uint32_t v) override;
    void SetEndpointUrl(std::string url) override;
    void SetRemoteApplicationURI(std::string uri) override;
    void SetRemoteAsymmetricSecurityHeader(const ui::AsymmetricSecurityHeader& h) override;
    void SetRemotePublicKey(uapolicy::RsaKey key) override;
    std::shared_ptr<const pki::PeerCertificate> RemoteCertificate() const override;
    void SetRemoteCertificate(std::shared_ptr<const pki::PeerCertificate> c) override;
    void SetRequestHeader(const tns::RequestHeader& h) override;
    void SetSecurityMode(ui::MessageSecurityMode m) override;
    void SetSecurityToken(const tns::ChannelSecurityToken& t) override;
    void SetServerNonce(opc::Bytes n) override;
    void SetServerProtocolVersion(uint32_t v) override;

    ui::ChannelSecurity Security() const override;
    void SetSecurity(const ui::ChannelSecurity& s) override;
    [[nodiscard]] std::expected<std::shared_ptr<uapolicy::Algorithm>, velmora::Error> ReceiveAlgorithm(
        uint32_t tokenId) override;
    [[nodiscard]] velmora::Error AcceptToken(uint32_t tokenId) override;
    ui::ConnectionRole Role() const override { return role_.load(); }
    void SetRole(ui::ConnectionRole r) override { role_.store(r); }
    std::optional<Clock::duration> TokenTimeLeft() const override;
    std::optional<tcp::Deadline> TokenDeadline() const override;
    bool TakeErrorReport() override { return !errorReported_.exchange(true); }
    bool TakeCloseReport() override { return !closeReported_.exchange(true); }
    [[nodiscard]] std::unique_lock<std::mutex> LockSend() override { return std::unique_lock(sendLocker_); }
    std::chrono::nanoseconds WriteTimeout() const override { return std::chrono::nanoseconds(writeTimeout_.load()); }
    void SetWriteTimeout(std::chrono::nanoseconds d) override { writeTimeout_.store(d.count()); }

private:
    // The instant a token check of a received chunk takes: the receive that brought it,
    // which read the clock once for all its checks, on tcp's clock; the injected clock's
    // now otherwise.
    Clock::time_point CheckInstant() const { return tcpClock_ ? conn_->LastReceive() : now_(); }
    // Called under mu_ held exclusive: keeps the outgoing token's keys for chunks the peer
    // sent before it learnt of the new one.
    void ReplaceToken(const tns::ChannelSecurityToken& t);
    // The end of a token set at `at` with `lifetime` milliseconds, grace included.
    static Clock::time_point TokenEnds(Clock::time_point at, uint32_t lifetime);

    const std::shared_ptr<ui::UACPConn> conn_;
    ui::ChunkerPool chunks_;
    uasc::Subscriber subscriber_;
    uasc::Sequencer sequencer_;
    const std::chrono::system_clock::time_point createdAt_;
    const uint32_t maxSecurityTokenLifetime_;
    const Now now_;
    // Whether now_ is tcp's clock itself, so that a token's end is a deadline as it stands.
    const bool tcpClock_;
    std::atomic<int64_t> writeTimeout_{std::chrono::nanoseconds(ui::DefaultWriteTimeout).count()};
    std::atomic<ui::ConnectionRole> role_{ui::ConnectionRole::Undecided};
    std::atomic<bool> errorReported_{false};
    std::atomic<bool> closeReported_{false};

    // Lock order: sendLocker_, then mu_, then the sequencer's mutex, then the transport
    // connection's write lock. A writer holds sendLocker_ for a whole message; mu_ is
    // held only inside one operation and never while calling out.
    std::mutex sendLocker_;
    // Guards every field below. Each reply takes it shared once for its Security()
    // snapshot: the store's lock does that in one atomic step (it is not recursive, and
    // nothing here takes it again while holding it).
    mutable ui::RwMutex mu_;
    ui::MessageSecurityMode securityMode_ = ui::MessageSecurityMode::None;
    tns::ChannelSecurityToken securityToken_;
    // Copies of securityMode_ and of securityToken_'s two ids, written under mu_ with
    // them and read without it: every chunk read and every reply made asks for them.
    std::atomic<ui::MessageSecurityMode> mode_{ui::MessageSecurityMode::None};
    std::atomic<uint32_t> channelId_{0};
    std::atomic<uint32_t> tokenId_{0};
    // TokenEnds of the current token, likewise: the reader bounds its wait for every chunk
    // by it.
    std::atomic<Clock::rep> tokenEnds_{0};
    // Whether previous_ is set, likewise: a chunk under the current token of a channel
    // without one is accepted without the lock.
    std::atomic<bool> hasPrevious_{false};
    Clock::time_point tokenSetAt_;
    std::shared_ptr<uapolicy::Algorithm> algorithm_;
    struct Previous {
        uint32_t TokenId = 0;
        std::shared_ptr<uapolicy::Algorithm> Algorithm;
        Clock::time_point Ends;
    };
    std::optional<Previous> previous_;
    ui::AsymmetricSecurityHeader asymmetricSecurityHeader_;
    ui::AsymmetricSecurityHeader remoteAsymmetricSecurityHeader_;
    opc::Bytes serverNonce_;
    opc::Bytes clientNonce_;
    uapolicy::RsaKey remotePublicKey_;
    std::shared_ptr<const pki::PeerCertificate> remoteCertificate_;
    std::string remoteApplicationURI_;
    std::string endpointUrl_;
    tns::RequestHeader requestHeader_;
    uint32_t serverProtocolVersion_ = 0;
    uint32_t clientProtocolVersion_ = 0;
};

std::shared_ptr<SecureConn> NewSecureConn(std::shared_ptr<ui::UACPConn> conn, uint32_t maxSecurityTokenLifetime);

}  // namespace velmora::uasc
