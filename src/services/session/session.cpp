#include "services/session/session.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cmath>

#include "services/service/receive_service_set.h"
#include "stack/ui/secure_channel.h"
#include "stack/ui/secure_message.h"
#include "types/status_code/status_codes.h"

namespace velmora::session {

// ---- continuation points ----

uint64_t BrowseContinuationPoints::BeginRequest() {
    std::lock_guard lock(mu_);
    return ++requests_;
}

std::optional<opc::Bytes> BrowseContinuationPoints::Add(Point point, uint32_t limit, uint64_t request) {
    std::lock_guard lock(mu_);
    // At most 65535 points, so that a free number is always left.
    if (!points_.MakeRoom(std::min<uint32_t>(limit, 0xFFFF), request)) return std::nullopt;
    do ++last_;  // 65535 wraps to 0
    while (points_.Contains(last_));
    point.Description.NodeId = ua::NodeId{};  // the snapshot stands for the node
    points_.Put(last_, std::move(point), request);
    return opc::Bytes{uint8_t(last_ & 0xFF), uint8_t(last_ >> 8)};
}

std::optional<BrowseContinuationPoints::Point> BrowseContinuationPoints::Get(std::span<const uint8_t> continuationPoint) {
    if (continuationPoint.size() < 2) return std::nullopt;
    const uint16_t n = uint16_t(continuationPoint[0] | continuationPoint[1] << 8);
    std::lock_guard lock(mu_);
    return points_.Take(n, [](const Point&) { return true; });
}

uint16_t BrowseContinuationPoints::Len() const {
    std::lock_guard lock(mu_);
    // All 65536 numbers in use would read as 0 and let a caller add more.
    return points_.Size() > 0xFFFF ? uint16_t(0xFFFF) : uint16_t(points_.Size());
}

uint64_t HistoryContinuationPoints::BeginRequest() {
    std::lock_guard lock(mu_);
    return ++requests_;
}

bool HistoryContinuationPoints::RandomKey(std::span<uint8_t> key) {
    return RAND_bytes(key.data(), static_cast<int>(key.size())) == 1;
}

void HistoryContinuationPoints::CipherFree::operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }

HistoryContinuationPoints::HistoryContinuationPoints(KeySource draw) : draw_(std::move(draw)) {}

HistoryContinuationPoints::~HistoryContinuationPoints() = default;

bool HistoryContinuationPoints::NextToken(Token& out) {
    if (!cipher_) {
        std::array<uint8_t, KeySize> key{};
        std::unique_ptr<EVP_CIPHER_CTX, CipherFree> c(EVP_CIPHER_CTX_new());
        const bool keyed = c && draw_ && draw_(key) &&
                           EVP_EncryptInit_ex(c.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr) == 1 &&
                           EVP_CIPHER_CTX_set_padding(c.get(), 0) == 1;
        OPENSSL_cleanse(key.data(), key.size());
        if (!keyed) return false;
        cipher_ = std::move(c);
    }
    // One block: the number, little-endian, then zeros.
    std::array<uint8_t, PointSize> block{};
    for (size_t i = 0; i < sizeof issued_; ++i) block[i] = static_cast<uint8_t>(issued_ >> (8 * i));
    int len = 0;
    if (EVP_EncryptUpdate(cipher_.get(), out.data(), &len, block.data(), static_cast<int>(block.size())) != 1 ||
        len != static_cast<int>(PointSize))
        return false;
    ++issued_;
    return true;
}

std::optional<opc::Bytes> HistoryContinuationPoints::Add(const ua::NodeId& node, opc::Bytes resume, uint32_t limit,
                                                         uint64_t request) {
    std::lock_guard lock(mu_);
    if (closed_) return std::nullopt;
    // A point is the only proof that a client was given it: a counter would let anyone
    // on the session guess the next. A number enciphered under the session's own random
    // key is as hard to guess and never repeats (the cipher is a permutation), and costs
    // a block encryption a page where a random draw costs tens of microseconds.
    Token t;
    if (!NextToken(t)) return std::nullopt;
    if (!points_.MakeRoom(std::min<uint32_t>(limit, 0xFFFF), request)) return std::nullopt;
    points_.Put(t, Point{node.Text, std::move(resume)}, request);
    return opc::Bytes(t.begin(), t.end());
}

std::optional<opc::Bytes> HistoryContinuationPoints::Take(std::span<const uint8_t> continuationPoint,
                                                          const ua::NodeId& node) {
    if (continuationPoint.size() != PointSize) return std::nullopt;
    Token t;
    std::copy(continuationPoint.begin(), continuationPoint.end(), t.begin());
    std::lock_guard lock(mu_);
    auto p = points_.Take(t, [&](const Point& held) { return held.Node == node.Text; });
    if (!p) return std::nullopt;
    return std::move(p->Resume);
}

void HistoryContinuationPoints::Restore(std::span<const uint8_t> continuationPoint, const ua::NodeId& node,
                                        opc::Bytes resume) {
    if (continuationPoint.size() != PointSize) return;
    Token t;
    std::copy(continuationPoint.begin(), continuationPoint.end(), t.begin());
    std::lock_guard lock(mu_);
    // It held a place before it was taken, so it takes one again without making room; as
    // a point of no request, a later request's points may free it like any older one.
    if (closed_ || points_.Contains(t)) return;
    points_.Put(t, Point{node.Text, std::move(resume)}, 0);
}

uint16_t HistoryContinuationPoints::Len() const {
    std::lock_guard lock(mu_);
    return points_.Size() > 0xFFFF ? uint16_t(0xFFFF) : uint16_t(points_.Size());
}

void HistoryContinuationPoints::Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    points_.Clear();
}

// ---- session ----

namespace {

bool SameCertificate(const opc::ByteString& a, const opc::ByteString& b) {
    // Under None a channel has no certificate, whether the header held null or empty.
    const bool noneA = !a || a->empty();
    const bool noneB = !b || b->empty();
    if (noneA || noneB) return noneA == noneB;
    return *a == *b;
}

// Answers a waiting Publish request with a fault; reports a write error to its logger.
velmora::Error Fault(const ui::PublishOperation& op, status_code::StatusCode status, std::span<uint8_t> buf,
                     const char* words) {
    if (!op.SecureChannel) return {};
    auto fault = ui::NewServiceFault(*op.SecureChannel, op.RequestId, op.RequestHeader, status);
    velmora::Error e = ui::WriteMessage(*op.SecureChannel, fault, buf);
    if (e && op.Logger) op.Logger->Println(words + e.Message());
    return e;
}

// Makes `buf` at least as large as the channel's negotiated send buffer (8192 at the
// least). A waiting request holds no buffer of its own (64 per session, each as large as
// the send buffer, would add up): it gets one only when it is answered from here.
void FitSendBuffer(opc::Bytes& buf, const ui::SecureChannel& ch) {
    const uint32_t n = ch.Acknowledge().SendBufferSize;
    const size_t want = n < 8192 ? 8192 : n;
    if (buf.size() < want) buf.resize(want);
}

}  // namespace

opc::ByteString ChannelClientCertificate(const ui::SecureChannel& channel) {
    return channel.RemoteAsymmetricSecurityHeader().SenderCertificate;
}

Session::Session(Params p)
    : clock_(p.Clock ? std::move(p.Clock) : ui::SystemClock()),
      sessionId_(std::move(p.SessionId)),
      authenticationToken_(std::move(p.AuthenticationToken)),
      sessionName_(std::move(p.SessionName)),
      clientCertificate_(p.SecureChannel ? ChannelClientCertificate(*p.SecureChannel) : opc::ByteString{}),
      clientLastContactTime_(clock_->Now().time_since_epoch().count()),
      serverNonce_(std::move(p.ServerNonce)),
      sessionTimeout_(p.SessionTimeout),
      clientDescription_(std::move(p.ClientDescription)),
      secureChannel_(p.SecureChannel), secureChannelAddress_(p.SecureChannel.get()) {}

std::shared_ptr<Session> NewSession(Params p) { return std::make_shared<Session>(std::move(p)); }

void Session::Activate() {
    std::unique_lock lock(mu_);
    activated_ = true;
}

velmora::Error Session::AddPublishRequest(std::span<uint8_t> buf, std::shared_ptr<ui::PublishOperation> op) {
    if (!op) return {};
    std::vector<std::shared_ptr<ui::PublishOperation>> evicted;
    bool closed = false;
    {
        std::unique_lock lock(mu_);
        closed = closed_;
        while (!closed && publishRequests_.size() >= MaxPublishRequests) {
            evicted.push_back(std::move(publishRequests_.front().Op));
            publishRequests_.pop_front();
        }
        if (!closed) publishRequests_.push_back(Waiting{op, clock_->Now()});
    }
    // A request that lost the race with the session's close is answered as the waiting
    // ones were.
    if (closed) return Fault(*op, status_code::BadSessionClosed, buf, "AddPublishRequest: ");
    // The evicted request left the queue under the lock, so no other thread answers it.
    velmora::Error last;
    for (const auto& old : evicted) last = Fault(*old, status_code::BadTooManyPublishRequests, buf, "AddPublishRequest: ");
    return last;
}

std::shared_ptr<ui::PublishOperation> Session::RemovePublishRequest() {
    for (;;) {
        Waiting w;
        {
            std::unique_lock lock(mu_);
            if (closed_ || publishRequests_.empty()) return nullptr;
            w = std::move(publishRequests_.front());
            publishRequests_.pop_front();
        }
        const uint32_t hint = w.Op->RequestHeader.TimeoutHint;
        // The deadline counts from when this server received the request, not from the
        // client's Timestamp: a client clock behind by more than the hint would otherwise
        // have every waiting request time out at once.
        if (hint == 0 || !(clock_->Now() > w.QueuedAt + std::chrono::milliseconds(hint))) return w.Op;
        if (w.Op->SecureChannel) FitSendBuffer(w.Op->Buf, *w.Op->SecureChannel);
        (void)Fault(*w.Op, status_code::BadTimeout, w.Op->Buf, "RemovePublishRequest: ");
    }
}

void Session::Close() {
    std::deque<Waiting> waiting;
    {
        std::unique_lock lock(mu_);
        closed_ = true;
        waiting.swap(publishRequests_);
        stateChanges_.clear();
    }
    // Its own lock, taken after this one is let go: a closed session's resume positions
    // (and the memory they hold) go now, not when the last reference to it does.
    historyContinuationPoints_.Close();
    // A client waits for an answer to every request it sent, and nothing else would answer
    // these once the session is gone. Written outside the lock, each on its own channel.
    opc::Bytes buf;
    for (const Waiting& w : waiting) {
        if (!w.Op->SecureChannel) continue;
        FitSendBuffer(buf, *w.Op->SecureChannel);
        (void)Fault(*w.Op, status_code::BadSessionClosed, buf, "Close: ");
    }
}

void Session::AnswerPublishRequests(status_code::StatusCode status) {
    std::deque<Waiting> waiting;
    std::vector<ui::StateChange> changes;
    {
        std::unique_lock lock(mu_);
        if (closed_) return;
        waiting.swap(publishRequests_);
        while (changes.size() < waiting.size() && !stateChanges_.empty()) {
            changes.push_back(std::move(stateChanges_.front()));
            stateChanges_.pop_front();
        }
    }
    opc::Bytes buf;
    for (size_t i = 0; i < waiting.size(); ++i) {
        const ui::PublishOperation& op = *waiting[i].Op;
        if (!op.SecureChannel) continue;
        FitSendBuffer(buf, *op.SecureChannel);
        if (i >= changes.size()) {
            (void)Fault(op, status, buf, "AnswerPublishRequests: ");
            continue;
        }
        auto res = StateChangeResponse(op.RequestHeader, std::move(changes[i]), op.Results);
        velmora::Error e = ui::WriteMSG(*op.SecureChannel, buf, op.RequestId, std::string(service::PublishReplyId()),
                                     std::move(res))
                            .Err;
        if (e && op.Logger) op.Logger->Println("AnswerPublishRequests: " + e.Message());
    }
}

std::shared_ptr<tns::PublishResponse> StateChangeResponse(const tns::RequestHeader& request, ui::StateChange change,
                                                          std::vector<status_code::StatusCode> results) {
    auto res = std::make_shared<tns::PublishResponse>();
    res->ResponseHeader = tns::NewResponseHeader(request, status_code::Good);
    res->SubscriptionId = change.SubscriptionId;
    res->AvailableSequenceNumbers.emplace();
    res->MoreNotifications = false;
    res->NotificationMessage = std::move(change.NotificationMessage);
    res->Results = std::move(results);
    res->DiagnosticInfos = std::nullopt;
    return res;
}

bool Session::PostStateChange(ui::StateChange change) {
    std::unique_lock lock(mu_);
    if (closed_ || stateChanges_.size() >= MaxStateChanges) return false;
    stateChanges_.push_back(std::move(change));
    return true;
}

std::optional<ui::StateChange> Session::TakeStateChange() {
    std::unique_lock lock(mu_);
    if (closed_ || stateChanges_.empty()) return std::nullopt;
    ui::StateChange c = std::move(stateChanges_.front());
    stateChanges_.pop_front();
    return c;
}

bool Session::IsExpired() const {
    TimePoint last;
    double ms;
    {
        std::shared_lock lock(mu_);
        last = ClientContactTime();
        ms = sessionTimeout_;
    }
    bool activated;
    {
        std::shared_lock lock(mu_);
        activated = activated_;
    }
    if (std::isnan(ms)) ms = DefaultSessionTimeout;
    if (ms < 0) ms = 0;
    if (!activated) ms = std::min(ms, MaxNotActivatedLifetime);
    // Far beyond any revised timeout; also keeps the conversion below finite.
    if (!(ms < 1e12)) return false;
    const auto timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double, std::milli>(ms));
    return clock_->Now() - last > timeout;
}

void Session::ClientContact() { clientLastContactTime_.store(clock_->Now().time_since_epoch().count()); }

Session::TimePoint Session::ClientContactTime() const {
    return TimePoint(TimePoint::duration(clientLastContactTime_.load()));
}

#define VELMORA_GET(T, Name, field)     \
    T Session::Name() const {           \
        std::shared_lock lock(mu_);     \
        return field;                   \
    }
#define VELMORA_SET(T, Name, field, value) \
    void Session::Name(T v) {              \
        std::unique_lock lock(mu_);        \
        field = value;                     \
    }

VELMORA_GET(tns::ApplicationDescription, ClientDescription, clientDescription_)
VELMORA_GET(bool, IsActivated, activated_)
VELMORA_GET(opc::ByteString, ServerNonce, serverNonce_)
VELMORA_GET(std::string, UserIdentity, userIdentity_)
VELMORA_SET(std::string, SetUserIdentity, userIdentity_, std::move(v))
VELMORA_GET(double, SessionTimeout, sessionTimeout_)
VELMORA_GET(std::vector<ua::NodeId>, UserRoles, userRoles_)
VELMORA_SET(const tns::ApplicationDescription&, SetClientDescription, clientDescription_, v)
VELMORA_SET(opc::ByteString, SetServerNonce, serverNonce_, std::move(v))
VELMORA_SET(double, SetSessionTimeout, sessionTimeout_, v)
VELMORA_SET(std::vector<ua::NodeId>, SetUserRoles, userRoles_, std::move(v))

#undef VELMORA_GET
#undef VELMORA_SET

// Fixed at creation, so read without the lock.
ua::NodeId Session::AuthenticationToken() const { return authenticationToken_; }
ua::NodeId Session::SessionId() const { return sessionId_; }
opc::String Session::SessionName() const { return sessionName_; }
opc::ByteString Session::ClientCertificate() const { return clientCertificate_; }

std::shared_ptr<ui::SecureChannel> Session::SecureChannel() const {
    std::shared_lock lock(mu_);
    return secureChannel_.lock();
}

bool Session::IsOnSecureChannel(const ui::SecureChannel& channel) const {
    // A channel that is gone cannot be `channel`, even if a new one took its address.
    std::shared_lock lock(mu_);
    return secureChannelAddress_ == &channel && !secureChannel_.expired();
}

velmora::Error Session::MoveToSecureChannel(std::shared_ptr<ui::SecureChannel> channel, std::string_view userIdentity) {
    if (!channel) return status_code::BadSecureChannelIdInvalid.ToError();
    const opc::ByteString cert = ChannelClientCertificate(*channel);
    std::unique_lock lock(mu_);
    if (!activated_ || !SameCertificate(cert, clientCertificate_)) return status_code::BadSecureChannelIdInvalid.ToError();
    if (userIdentity != userIdentity_) return status_code::BadIdentityTokenRejected.ToError();
    secureChannelAddress_ = channel.get();
    secureChannel_ = std::move(channel);
    return {};
}

}  // namespace velmora::session
