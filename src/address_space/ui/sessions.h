#pragma once
// Sessions as the services and subscriptions see them: the session table, one session,
// its browse and history continuation points, a Publish request waiting for a reply and a status
// change waiting for the next Publish reply.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "address_space/ui/clock.h"
#include "address_space/ui/namespace.h"
#include "address_space/ui/session_memo.h"
#include "messages/tns/browse.h"
#include "messages/tns/discovery.h"
#include "messages/tns/headers.h"
#include "messages/tns/publish.h"
#include "platform/error.h"
#include "platform/line_logger.h"
#include "types/opc/codec.h"
#include "types/status_code/status_code.h"
#include "types/ua/node_id.h"

namespace velmora::ui {

class SecureChannel;

// One Publish request that waits for a subscription to answer it.
struct PublishOperation {
    std::shared_ptr<ui::SecureChannel> SecureChannel;  // the channel it came over
    uint32_t RequestId = 0;
    tns::RequestHeader RequestHeader;
    // The results of the request's subscription acknowledgements.
    std::vector<status_code::StatusCode> Results;
    // The buffer a fault to this request is written with, from whichever thread; empty
    // while the request waits, and made when a fault is written.
    opc::Bytes Buf;
    // Where write errors of faults to this request go; may be absent.
    std::shared_ptr<const line_logger::Logger> Logger;
};

// A notification that a subscription leaves for its session's next Publish reply.
struct StateChange {
    uint32_t SubscriptionId = 0;
    tns::NotificationMessage NotificationMessage;
};

// Browse results not yet returned, each behind a continuation point: a ByteString of two
// bytes holding the point's number, little-endian. A point keeps where the browse stopped,
// not the results themselves: the browsed node's reference list as it was (a shared
// snapshot, no copy), the index of the first reference still to return, and the filters
// that pick the references. So a held point costs the same small amount whatever the list.
class BrowseContinuationPoints {
public:
    struct Point {
        ReferenceList References;
        size_t Next = 0;
        // The filters of the browse that made the point; its NodeId is not kept.
        tns::BrowseDescription Description;
        uint32_t RequestedMaxReferencesPerNode = 0;
    };

    virtual ~BrowseContinuationPoints() = default;

    // Tags the points that one Browse or BrowseNext request adds, so that a full store
    // frees the points of earlier requests and never one the same request just made.
    virtual uint64_t BeginRequest() = 0;
    // Stores the point under the next number not in use (1, 2, ... 65535, 0, 1, ...) and
    // returns it. While `limit` points or more are held, the oldest point of an earlier
    // request is released first; when every held point is this request's, nothing is
    // stored and the result is empty.
    virtual std::optional<opc::Bytes> Add(Point point, uint32_t limit, uint64_t request) = 0;
    // Takes the point out; empty when it is unknown (never given out, used, released or
    // given way to a newer one) or shorter than two bytes. Bytes after the second are
    // ignored.
    virtual std::optional<Point> Get(std::span<const uint8_t> continuationPoint) = 0;
    // The number of stored points (at most 65535 is reported).
    virtual uint16_t Len() const = 0;
};

// History reads that a back end cut short, each behind a continuation point: 16 random
// bytes, so that a point a client was not given cannot be guessed. A point holds the
// node it was given for and the back end's own resume bytes; it is used once, and only
// for that node of this session.
class HistoryContinuationPoints {
public:
    virtual ~HistoryContinuationPoints() = default;

    // Tags the points that one HistoryRead request adds, as for browse points.
    virtual uint64_t BeginRequest() = 0;
    // Stores `resume` for `node` under a fresh point and returns the point. While `limit`
    // points or more are held, the oldest point of an earlier request is freed first;
    // when every held point is this request's (or the store is closed), nothing is
    // stored and the result is empty.
    virtual std::optional<opc::Bytes> Add(const ua::NodeId& node, opc::Bytes resume, uint32_t limit,
                                          uint64_t request) = 0;
    // Takes the point out and returns its resume bytes when it is held for `node`;
    // empty otherwise (never given out, used, released, freed for a newer one, or given
    // for another node, in which case it stays held).
    virtual std::optional<opc::Bytes> Take(std::span<const uint8_t> continuationPoint, const ua::NodeId& node) = 0;
    // Holds a point taken out again, under the same bytes, for the same node and resume
    // bytes: a read that failed on it leaves it to the client to try again. Nothing is
    // held once the store is closed.
    virtual void Restore(std::span<const uint8_t> continuationPoint, const ua::NodeId& node, opc::Bytes resume) = 0;
    // The number of stored points (at most 65535 is reported).
    virtual uint16_t Len() const = 0;
    // Frees every point; later adds store nothing. Called when the session closes.
    virtual void Close() = 0;
};

// One session. Getters and setters are safe from any thread.
class Session {
public:
    using TimePoint = Clock::TimePoint;

    virtual ~Session() = default;

    virtual void Activate() = 0;
    // Who the last successful activation proved to be (the kind of token and its user),
    // as a text only compared for equality; empty before the first activation.
    virtual std::string UserIdentity() const = 0;
    virtual void SetUserIdentity(std::string identity) = 0;
    // Queues a waiting Publish request. When 64 already wait, the oldest is answered with
    // BadTooManyPublishRequests, written with `buf`; the error is that of the last such
    // write. After Close the request is answered with BadSessionClosed, written with `buf`.
    [[nodiscard]] virtual velmora::Error AddPublishRequest(std::span<uint8_t> buf,
                                                           std::shared_ptr<PublishOperation> op) = 0;
    virtual ua::NodeId AuthenticationToken() const = 0;
    virtual ui::BrowseContinuationPoints& BrowseContinuationPoints() = 0;
    virtual ui::HistoryContinuationPoints& HistoryContinuationPoints() = 0;
    // Records the current time as the client's last contact.
    virtual void ClientContact() = 0;
    virtual TimePoint ClientContactTime() const = 0;
    virtual tns::ApplicationDescription ClientDescription() const = 0;
    // Ends both queues: every waiting Publish request is answered with BadSessionClosed
    // (before Close returns, so before the reply of the request that closes the session),
    // waiting status changes are dropped, and later posts and takes find the queues
    // closed. Frees the history continuation points.
    virtual void Close() = 0;
    // Answers every waiting Publish request now, for a session that has nothing left to
    // answer them with (its last subscription went): each waiting status change goes to
    // one request as its Publish reply, oldest first, and the rest get a fault of
    // `status`. Nothing once closed.
    virtual void AnswerPublishRequests(status_code::StatusCode status) = 0;
    // The status-change queue (64 places). Post never waits: it returns false when the
    // queue is full or closed. Take returns the oldest change, or nothing.
    virtual bool PostStateChange(StateChange change) = 0;
    virtual std::optional<StateChange> TakeStateChange() = 0;
    virtual bool IsActivated() const = 0;
    // True when the last contact is older than the session timeout (a NaN timeout counts
    // as 30000 ms). A session that was never activated lives at most a short bound, so
    // that sessions made and left by someone who never logs in cannot fill the table.
    virtual bool IsExpired() const = 0;
    // The oldest waiting request that is still usable, or nullptr. A request whose
    // TimeoutHint has passed since it was queued is answered with BadTimeout, written
    // with its own buffer, and the next one is tried.
    virtual std::shared_ptr<PublishOperation> RemovePublishRequest() = 0;
    virtual opc::ByteString ServerNonce() const = 0;
    virtual ua::NodeId SessionId() const = 0;
    virtual opc::String SessionName() const = 0;
    // The revised timeout, milliseconds.
    virtual double SessionTimeout() const = 0;
    virtual void SetClientDescription(const tns::ApplicationDescription& description) = 0;
    virtual void SetServerNonce(opc::ByteString nonce) = 0;
    virtual void SetSessionTimeout(double milliseconds) = 0;
    virtual void SetUserRoles(std::vector<ua::NodeId> roles) = 0;
    virtual std::vector<ua::NodeId> UserRoles() const = 0;

    // A session belongs to the secure channel that created it, so that a token learnt by
    // someone else is no use over another connection.
    // The channel the session is on; nullptr once that channel is gone.
    virtual std::shared_ptr<ui::SecureChannel> SecureChannel() const = 0;
    virtual bool IsOnSecureChannel(const ui::SecureChannel& channel) const = 0;
    // The client certificate of the channel that created the session (null under None).
    virtual opc::ByteString ClientCertificate() const = 0;
    // Moves an activated session to `channel` when that channel's client certificate is the
    // one the session was created with (none on both counts as the same), else fails with
    // BadSecureChannelIdInvalid; and when `userIdentity` is the identity the session was
    // activated with, else fails with BadIdentityTokenRejected: someone who learnt the
    // token must not take over another user's session by logging in as someone else (or
    // anonymously). On failure the session stays where it was. The caller has checked the
    // user's proof over the new channel first.
    [[nodiscard]] virtual velmora::Error MoveToSecureChannel(std::shared_ptr<ui::SecureChannel> channel,
                                                             std::string_view userIdentity = {}) = 0;
};

// The session table: every session by the text of its authentication token.
class Sessions {
public:
    using ExpiryHook = std::function<void(const std::shared_ptr<Session>&)>;

    virtual ~Sessions() = default;

    // Stores the session under its token, replacing one stored under the same token.
    virtual void Add(const ua::NodeId& authenticationToken, std::shared_ptr<Session> session) = 0;
    // Ends the expiry sweep and waits for it; the sessions stay in the table.
    [[nodiscard]] virtual velmora::Error Close() = 0;
    // Removes the session stored under the token and returns it, or nullptr.
    virtual std::shared_ptr<Session> Delete(const ua::NodeId& authenticationToken) = 0;
    // Removes `session` when it is the one stored under its token; false when it is not
    // there (closed or replaced meanwhile).
    virtual bool Remove(const std::shared_ptr<Session>& session) = 0;
    // Removes the session that was never activated and has gone longest without contact,
    // and returns it (nullptr when every session is activated): a full table makes room
    // this way before it refuses a new session.
    virtual std::shared_ptr<Session> DeleteOldestNotActivated() = 0;
    virtual uint32_t Len() const = 0;
    // The session stored under the token, after recording the client's contact; an unknown
    // token fails with "session by authenticationToken <token> - not found".
    [[nodiscard]] virtual std::expected<std::shared_ptr<Session>, velmora::Error> SessionByAuthenticationToken(
        const ua::NodeId& authenticationToken) = 0;
    // The same, answered from `memo` when it holds this token of this table and no session
    // has left the table since it was filled (the contact is recorded then too); otherwise
    // from the table, after which `memo` holds what was found.
    [[nodiscard]] virtual std::expected<std::shared_ptr<Session>, velmora::Error> RememberedSessionByToken(
        const ua::NodeId& authenticationToken, SessionMemo& memo) {
        (void)memo;
        return SessionByAuthenticationToken(authenticationToken);
    }

    // Starts the expiry sweep: once a second every session whose last contact is older
    // than its timeout is removed from the table, closed and handed to the expiry hook.
    // Running a running table does nothing; a closed table may run again.
    [[nodiscard]] virtual velmora::Error Run() = 0;
    // Called on the sweep's thread once for every expired session, after it left the
    // table and was closed.
    virtual void SetExpiryHook(ExpiryHook hook) = 0;
    // The clock that sessions of this table keep their contact times on.
    virtual std::shared_ptr<ui::Clock> Clock() const = 0;
};

}  // namespace velmora::ui
