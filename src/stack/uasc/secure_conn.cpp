#include "stack/uasc/secure_conn.h"

#include <algorithm>
#include <cstring>

#include "stack/uapolicy/name.h"
#include "stack/ui/secure_message.h"
#include "types/status_code/status_code.h"

namespace velmora::uasc {

namespace {

opc::ByteString NoneURIBytes() {
    return opc::Bytes(uapolicy::NoneURI.begin(), uapolicy::NoneURI.end());
}

}  // namespace

// ---- companions ----

uint32_t Sequencer::NextRequestId() { return requestId_.fetch_add(1) + 1; }

uint32_t Sequencer::NextSequenceNumber() {
    // The same count as SequenceHeader's: 1 after WrapAt, in one step for every caller.
    uint32_t cur = sequenceNumber_.load();
    for (;;) {
        const uint32_t next = cur == ui::SequenceHeader::WrapAt ? 1 : cur + 1;
        if (sequenceNumber_.compare_exchange_weak(cur, next)) return next;
    }
}

void Sequencer::SetSequenceNumber(uint32_t n) { sequenceNumber_.store(n); }

void Subscriber::Subscribe(uint32_t requestId, std::shared_ptr<ui::ReplyQueue> queue) {
    std::lock_guard lock(mu_);
    subscribes_[requestId] = std::move(queue);
    count_.store(subscribes_.size(), std::memory_order_release);
}

std::shared_ptr<ui::ReplyQueue> Subscriber::Subscription(uint32_t requestId) {
    // A sender subscribes before it writes its request, so a reply to it finds the count
    // raised.
    if (count_.load(std::memory_order_acquire) == 0) return nullptr;
    std::lock_guard lock(mu_);
    auto it = subscribes_.find(requestId);
    return it == subscribes_.end() ? nullptr : it->second;
}

void Subscriber::Unsubscribe(uint32_t requestId) {
    std::lock_guard lock(mu_);
    subscribes_.erase(requestId);
    count_.store(subscribes_.size(), std::memory_order_release);
}

// ---- the channel ----

SecureConn::SecureConn(std::shared_ptr<ui::UACPConn> conn, uint32_t maxSecurityTokenLifetime, Now now)
    : conn_(std::move(conn)), createdAt_(std::chrono::system_clock::now()),
      maxSecurityTokenLifetime_(maxSecurityTokenLifetime), now_(std::move(now)),
      tcpClock_(std::is_same_v<Clock, tcp::Clock> && now_.target<Clock::time_point (*)() noexcept>() &&
                *now_.target<Clock::time_point (*)() noexcept>() == &Clock::now) {
    tokenSetAt_ = now_();
    asymmetricSecurityHeader_.SecurityPolicyURI = NoneURIBytes();
    remoteAsymmetricSecurityHeader_.SecurityPolicyURI = NoneURIBytes();
    requestHeader_.AuthenticationToken = ua::NodeId("i=0");
}

std::shared_ptr<SecureConn> NewSecureConn(std::shared_ptr<ui::UACPConn> conn, uint32_t maxSecurityTokenLifetime) {
    return std::make_shared<SecureConn>(std::move(conn), maxSecurityTokenLifetime);
}

#define VELMORA_GET(Type, Name, field)          \
    Type SecureConn::Name() const {             \
        std::shared_lock lock(mu_);             \
        return field;                           \
    }
#define VELMORA_SET(Type, Name, field)          \
    void SecureConn::Name(Type v) {             \
        std::unique_lock lock(mu_);             \
        field = std::move(v);                   \
    }

VELMORA_GET(std::shared_ptr<uapolicy::Algorithm>, Algorithm, algorithm_)
VELMORA_GET(ui::AsymmetricSecurityHeader, AsymmetricSecurityHeader, asymmetricSecurityHeader_)
VELMORA_GET(opc::Bytes, ClientNonce, clientNonce_)
VELMORA_GET(uint32_t, ClientProtocolVersion, clientProtocolVersion_)
VELMORA_GET(std::string, RemoteApplicationURI, remoteApplicationURI_)
VELMORA_GET(std::string, EndpointUrl, endpointUrl_)
VELMORA_GET(ui::AsymmetricSecurityHeader, RemoteAsymmetricSecurityHeader, remoteAsymmetricSecurityHeader_)
VELMORA_GET(tns::RequestHeader, RequestHeader, requestHeader_)
VELMORA_GET(tns::ChannelSecurityToken, SecurityToken, securityToken_)
VELMORA_GET(opc::Bytes, ServerNonce, serverNonce_)
VELMORA_GET(uint32_t, ServerProtocolVersion, serverProtocolVersion_)
VELMORA_GET(std::shared_ptr<const pki::PeerCertificate>, RemoteCertificate, remoteCertificate_)

VELMORA_SET(const ui::AsymmetricSecurityHeader&, SetAsymmetricSecurityHeader, asymmetricSecurityHeader_)
VELMORA_SET(opc::Bytes, SetClientNonce, clientNonce_)
VELMORA_SET(uint32_t, SetClientProtocolVersion, clientProtocolVersion_)
VELMORA_SET(std::string, SetRemoteApplicationURI, remoteApplicationURI_)
VELMORA_SET(std::string, SetEndpointUrl, endpointUrl_)
VELMORA_SET(const ui::AsymmetricSecurityHeader&, SetRemoteAsymmetricSecurityHeader, remoteAsymmetricSecurityHeader_)
VELMORA_SET(uapolicy::RsaKey, SetRemotePublicKey, remotePublicKey_)
VELMORA_SET(std::shared_ptr<const pki::PeerCertificate>, SetRemoteCertificate, remoteCertificate_)
VELMORA_SET(const tns::RequestHeader&, SetRequestHeader, requestHeader_)
VELMORA_SET(opc::Bytes, SetServerNonce, serverNonce_)
VELMORA_SET(uint32_t, SetServerProtocolVersion, serverProtocolVersion_)

#undef VELMORA_GET
#undef VELMORA_SET

void SecureConn::SetAlgorithm(std::shared_ptr<uapolicy::Algorithm> a) {
    std::unique_lock lock(mu_);
    algorithm_ = std::move(a);
}

ui::MessageSecurityMode SecureConn::SecurityMode() const { return mode_.load(std::memory_order_acquire); }

void SecureConn::SetSecurityMode(ui::MessageSecurityMode m) {
    std::unique_lock lock(mu_);
    securityMode_ = m;
    mode_.store(m, std::memory_order_release);
}

tns::RequestHeader SecureConn::NextRequestHeader() {
    std::unique_lock lock(mu_);
    if (requestHeader_.AuthenticationToken.Text.empty()) requestHeader_.AuthenticationToken = ua::NodeId("i=0");
    requestHeader_.Timestamp = opc::DateTime::NowUTC();
    ++requestHeader_.RequestHandle;
    return requestHeader_;
}

uint32_t SecureConn::RevisedLifetime(uint32_t requested) const {
    if (requested == 0 || requested > maxSecurityTokenLifetime_) return maxSecurityTokenLifetime_;
    return requested;
}

SecureConn::Clock::time_point SecureConn::TokenEnds(Clock::time_point at, uint32_t lifetime) {
    const uint64_t withGrace = uint64_t(lifetime) + uint64_t(lifetime) * ui::TokenGracePercent / 100;
    return at + std::chrono::milliseconds(withGrace);
}

void SecureConn::ReplaceToken(const tns::ChannelSecurityToken& t) {
    const Clock::time_point at = now_();
    // Kept also without an algorithm: an unsecured channel holds its peer to the token
    // ids as much as a secured one.
    if (t.TokenId != securityToken_.TokenId && securityToken_.ChannelId != 0) {
        previous_ = Previous{securityToken_.TokenId, algorithm_, TokenEnds(tokenSetAt_, securityToken_.RevisedLifetime)};
        hasPrevious_.store(true, std::memory_order_release);
    }
    if (t.TokenId != securityToken_.TokenId) tokenSetAt_ = at;
    securityToken_ = t;
    tokenEnds_.store(TokenEnds(tokenSetAt_, t.RevisedLifetime).time_since_epoch().count(), std::memory_order_release);
    tokenId_.store(t.TokenId, std::memory_order_release);
    channelId_.store(t.ChannelId, std::memory_order_release);
}

std::optional<SecureConn::Clock::duration> SecureConn::TokenTimeLeft() const {
    if (channelId_.load(std::memory_order_acquire) == 0) return std::nullopt;
    return Clock::time_point(Clock::duration(tokenEnds_.load(std::memory_order_acquire))) - now_();
}

std::optional<tcp::Deadline> SecureConn::TokenDeadline() const {
    if (!tcpClock_) return ui::SecureChannel::TokenDeadline();
    if (channelId_.load(std::memory_order_acquire) == 0) return std::nullopt;
    // An end already passed is a deadline already passed: the read times out at once, as
    // it does for a deadline of now.
    return tcp::Deadline(tcp::Clock::duration(tokenEnds_.load(std::memory_order_acquire)));
}

void SecureConn::SetSecurityToken(const tns::ChannelSecurityToken& t) {
    std::unique_lock lock(mu_);
    ReplaceToken(t);
}

ui::ChannelSecurity SecureConn::Security() const {
    std::shared_lock lock(mu_);
    return ui::ChannelSecurity{securityMode_, securityToken_, algorithm_};
}

void SecureConn::SetSecurity(const ui::ChannelSecurity& s) {
    std::unique_lock lock(mu_);
    ReplaceToken(s.Token);
    securityMode_ = s.Mode;
    mode_.store(s.Mode, std::memory_order_release);
    algorithm_ = s.Algorithm;
}

std::expected<std::shared_ptr<uapolicy::Algorithm>, velmora::Error> SecureConn::ReceiveAlgorithm(uint32_t tokenId) {
    const Clock::time_point at = CheckInstant();
    std::unique_lock lock(mu_);
    // A token that was never issued (channel id 0) has no lifetime to run out; the receive
    // path refuses symmetric chunks on such a channel before it asks for keys.
    const bool current = tokenId == securityToken_.TokenId &&
                         (securityToken_.ChannelId == 0 || at < TokenEnds(tokenSetAt_, securityToken_.RevisedLifetime));
    if (current) {
        // The peer has moved to the current token: the old keys are no longer needed.
        previous_.reset();
        hasPrevious_.store(false, std::memory_order_release);
        return algorithm_;
    }
    if (previous_ && previous_->TokenId == tokenId) {
        if (at < previous_->Ends) return previous_->Algorithm;
        previous_.reset();
        hasPrevious_.store(false, std::memory_order_release);
    }
    return std::unexpected(velmora::Error::Wrap("token id " + std::to_string(tokenId) + ": ",
                                                status_code::BadSecureChannelTokenUnknown.ToError()));
}

velmora::Error SecureConn::AcceptToken(uint32_t tokenId) {
    // The current token with no previous one to forget is accepted without the lock, as
    // ReceiveAlgorithm would accept it, at the instant the chunk was received.
    if (!hasPrevious_.load(std::memory_order_acquire) && tokenId == tokenId_.load(std::memory_order_acquire) &&
        (channelId_.load(std::memory_order_acquire) == 0 ||
         CheckInstant() < Clock::time_point(Clock::duration(tokenEnds_.load(std::memory_order_acquire)))))
        return {};
    auto got = ReceiveAlgorithm(tokenId);
    return got ? velmora::Error() : got.error();
}

bool SecureConn::SendKeptAndStillWanted() const {
    // A client that takes no answers is as good as gone. The channel stays open: the
    // connection's own thread closes it when its next flush misses the deadline too.
    if (conn_->HasKept() && conn_->Flush(ui::WriteDeadline(*this))) return false;
    return conn_->NoteArrivals();
}

}  // namespace velmora::uasc
