#pragma once
// The session object: identifiers, activation, timeout and last contact, the client's
// description, browse and history continuation points, the waiting Publish requests, the status
// changes waiting for a Publish reply, and the secure channel the session is on.
#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include <openssl/types.h>

#include "address_space/ui/clock.h"
#include "address_space/ui/rw_mutex.h"
#include "address_space/ui/sessions.h"

namespace velmora::session {

// The places of each of a session's two queues.
inline constexpr size_t MaxPublishRequests = 64;
inline constexpr size_t MaxStateChanges = 64;
// The timeout of a session whose revised timeout is NaN.
inline constexpr double DefaultSessionTimeout = 30000;
// The longest a session may wait for its first activation (less when its revised timeout
// is shorter): a client that means to use its session activates it at once.
inline constexpr double MaxNotActivatedLifetime = 10000;

// The points of one store, each under its key with the request that added it, in the
// order of adding, so that a full store frees the oldest point of an earlier request and
// never one that the request adding it just made. The store that holds it locks it.
template <class Key, class Payload, class Hash = std::hash<Key>>
class HeldPoints {
public:
    // Frees the oldest points until fewer than `limit` are held; false (nothing to store)
    // when the oldest is `request`'s own, since points are added in request order and
    // then all are, or when the limit is 0.
    bool MakeRoom(uint32_t limit, uint64_t request) {
        while (!points_.empty() && points_.size() >= limit) {
            auto oldest = order_.begin();
            auto held = points_.find(oldest->second);
            if (held->second.Request == request) return false;
            points_.erase(held);
            order_.erase(oldest);
        }
        return limit != 0;
    }
    bool Contains(const Key& k) const { return points_.contains(k); }
    void Put(const Key& k, Payload p, uint64_t request) {
        if (points_.empty()) points_.reserve(16);
        points_.insert_or_assign(k, Held{std::move(p), ++added_, request});
        order_.emplace(added_, k);
    }
    // Takes the point out when it is held and `accept(payload)` lets it go.
    template <class Accept>
    std::optional<Payload> Take(const Key& k, Accept accept) {
        auto it = points_.find(k);
        if (it == points_.end() || !accept(it->second.P)) return std::nullopt;
        Payload p = std::move(it->second.P);
        order_.erase(it->second.Added);
        points_.erase(it);
        return p;
    }
    size_t Size() const { return points_.size(); }
    void Clear() {
        points_ = {};
        order_.clear();
    }

private:
    struct Held {
        Payload P;
        uint64_t Added = 0;    // the point's place in the order of adding
        uint64_t Request = 0;  // the request that added it
    };
    std::unordered_map<Key, Held, Hash> points_;
    std::map<uint64_t, Key> order_;  // Added -> key: the oldest point first
    uint64_t added_ = 0;
};

class BrowseContinuationPoints final : public ui::BrowseContinuationPoints {
public:
    uint64_t BeginRequest() override;
    std::optional<opc::Bytes> Add(Point point, uint32_t limit, uint64_t request) override;
    std::optional<Point> Get(std::span<const uint8_t> continuationPoint) override;
    uint16_t Len() const override;

private:
    // Lock order: a leaf lock, held only inside one operation.
    mutable std::mutex mu_;  // guards the fields below
    HeldPoints<uint16_t, Point> points_;
    uint64_t requests_ = 0;
    uint16_t last_ = 0;
};

class HistoryContinuationPoints final : public ui::HistoryContinuationPoints {
public:
    // The bytes of a point on the wire.
    static constexpr size_t PointSize = 16;
    // The bytes of the store's key.
    static constexpr size_t KeySize = 16;
    // Fills the store's key with random bytes; false when the system has none to give.
    using KeySource = std::function<bool(std::span<uint8_t> key)>;
    // The cryptographic random source.
    static bool RandomKey(std::span<uint8_t> key);

    // The key is drawn from `draw` once, at the first point given out.
    explicit HistoryContinuationPoints(KeySource draw = RandomKey);
    ~HistoryContinuationPoints() override;
    HistoryContinuationPoints(const HistoryContinuationPoints&) = delete;
    HistoryContinuationPoints& operator=(const HistoryContinuationPoints&) = delete;

    uint64_t BeginRequest() override;
    std::optional<opc::Bytes> Add(const ua::NodeId& node, opc::Bytes resume, uint32_t limit,
                                  uint64_t request) override;
    std::optional<opc::Bytes> Take(std::span<const uint8_t> continuationPoint, const ua::NodeId& node) override;
    void Restore(std::span<const uint8_t> continuationPoint, const ua::NodeId& node, opc::Bytes resume) override;
    uint16_t Len() const override;
    void Close() override;

private:
    using Token = std::array<uint8_t, PointSize>;
    struct TokenHash {
        // The bytes are a block cipher's output: any eight of them spread as well as a
        // full hash.
        size_t operator()(const Token& t) const noexcept {
            uint64_t h;
            std::memcpy(&h, t.data(), sizeof h);
            return static_cast<size_t>(h);
        }
    };
    struct Point {
        std::string Node;  // the node's text, as the client named it
        opc::Bytes Resume;
    };

    struct CipherFree {
        void operator()(EVP_CIPHER_CTX* c) const;
    };
    // Under mu_: the point of the next number, keying the cipher first when it has no key
    // yet; false when there is no key or the cipher fails.
    bool NextToken(Token& out);

    // Lock order: a leaf lock, held only inside one operation.
    mutable std::mutex mu_;  // guards the fields below
    HeldPoints<Token, Point, TokenHash> points_;
    uint64_t requests_ = 0;
    bool closed_ = false;
    KeySource draw_;
    // AES-128 under the store's key, set at the first point: a point is the encipherment
    // of the number of points given out before it.
    std::unique_ptr<EVP_CIPHER_CTX, CipherFree> cipher_;
    uint64_t issued_ = 0;
};

// What a new session starts with.
struct Params {
    ua::NodeId SessionId;
    ua::NodeId AuthenticationToken;
    opc::String SessionName;
    opc::ByteString ServerNonce;
    tns::ApplicationDescription ClientDescription;
    double SessionTimeout = DefaultSessionTimeout;
    // The channel that creates the session; its client certificate is kept.
    std::shared_ptr<ui::SecureChannel> SecureChannel;
    // Contact times and Publish deadlines; the system clock when empty.
    std::shared_ptr<ui::Clock> Clock;
};

class Session final : public ui::Session {
public:
    // Not activated; the contact time is the clock's current time.
    explicit Session(Params p);

    void Activate() override;
    std::string UserIdentity() const override;
    void SetUserIdentity(std::string identity) override;
    [[nodiscard]] velmora::Error AddPublishRequest(std::span<uint8_t> buf,
                                                   std::shared_ptr<ui::PublishOperation> op) override;
    ua::NodeId AuthenticationToken() const override;
    ui::BrowseContinuationPoints& BrowseContinuationPoints() override { return browseContinuationPoints_; }
    ui::HistoryContinuationPoints& HistoryContinuationPoints() override { return historyContinuationPoints_; }
    void ClientContact() override;
    TimePoint ClientContactTime() const override;
    tns::ApplicationDescription ClientDescription() const override;
    void Close() override;
    void AnswerPublishRequests(status_code::StatusCode status) override;
    bool PostStateChange(ui::StateChange change) override;
    std::optional<ui::StateChange> TakeStateChange() override;
    bool IsActivated() const override;
    bool IsExpired() const override;
    std::shared_ptr<ui::PublishOperation> RemovePublishRequest() override;
    opc::ByteString ServerNonce() const override;
    ua::NodeId SessionId() const override;
    opc::String SessionName() const override;
    double SessionTimeout() const override;
    void SetClientDescription(const tns::ApplicationDescription& description) override;
    void SetServerNonce(opc::ByteString nonce) override;
    void SetSessionTimeout(double milliseconds) override;
    void SetUserRoles(std::vector<ua::NodeId> roles) override;
    std::vector<ua::NodeId> UserRoles() const override;

    std::shared_ptr<ui::SecureChannel> SecureChannel() const override;
    bool IsOnSecureChannel(const ui::SecureChannel& channel) const override;
    opc::ByteString ClientCertificate() const override;
    [[nodiscard]] velmora::Error MoveToSecureChannel(std::shared_ptr<ui::SecureChannel> channel,
                                                     std::string_view userIdentity = {}) override;

private:
    struct Waiting {
        std::shared_ptr<ui::PublishOperation> Op;
        TimePoint QueuedAt;  // the server's receive time: TimeoutHint counts from here
    };

    const std::shared_ptr<ui::Clock> clock_;
    const ua::NodeId sessionId_;
    const ua::NodeId authenticationToken_;
    const opc::String sessionName_;
    const opc::ByteString clientCertificate_;
    session::BrowseContinuationPoints browseContinuationPoints_;    // has its own mutex
    session::HistoryContinuationPoints historyContinuationPoints_;  // has its own mutex

    // Guards every field below. Lock order: the session table's lock, then this one; it is
    // never held while writing to a channel or calling out of the session.
    // The client's last contact, as TimePoint's count: every request records it, so it
    // takes no lock of its own (the table's lock orders it against the sweep).
    std::atomic<TimePoint::rep> clientLastContactTime_;
    // The store's lock: every request checks its session's channel and activation under
    // it, shared, and that takes one atomic step. It is not recursive; nothing here takes
    // it again while holding it.
    mutable ui::RwMutex mu_;
    bool activated_ = false;
    std::string userIdentity_;
    std::vector<ua::NodeId> userRoles_;
    opc::ByteString serverNonce_;
    double sessionTimeout_;
    tns::ApplicationDescription clientDescription_;
    // The channel is not kept alive by the session: a closed connection's channel goes.
    std::weak_ptr<ui::SecureChannel> secureChannel_;
    // secureChannel_'s address, for the channel check of every request, which then needs
    // only to know that the channel still lives, not to hold it.
    const ui::SecureChannel* secureChannelAddress_ = nullptr;
    std::deque<Waiting> publishRequests_;
    std::deque<ui::StateChange> stateChanges_;
    bool closed_ = false;
};

std::shared_ptr<Session> NewSession(Params p);

// The Publish reply that delivers a status change to a request: its subscription id, no
// available sequence numbers, no more notifications, the change's message and the
// request's acknowledgement results.
std::shared_ptr<tns::PublishResponse> StateChangeResponse(const tns::RequestHeader& request, ui::StateChange change,
                                                          std::vector<status_code::StatusCode> results);

// The client certificate a channel was opened with (the sender certificate of the client's
// asymmetric security header); null under None.
opc::ByteString ChannelClientCertificate(const ui::SecureChannel& channel);

}  // namespace velmora::session
