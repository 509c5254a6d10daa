#pragma once
// The browser client's WebSocket: the request packets it sends, one reply per request, and
// every event of the event bus pushed to it.
//
// Threads of one socket: the reader (the HTTP connection's thread), which hands each
// message to a worker of its own, at most WebSocketOptionsT::Workers at once (the reader
// waits for a free one); the writer `workerOut`, which sends the workers' replies and the
// events, in the order they joined the socket's outgoing queue; and the socket's executor,
// which does every read and write of the WebSocket stream, since that stream must not be
// used from two threads. The writer hands each message to the executor and waits until it
// is written, at most the write time-out; a write that misses it closes the socket.
//
// A thread raising an event only queues it and never waits: it may hold the project's
// command lock, and every other operator's change waits for that lock. A socket whose
// queue already holds more events than a client that reads lets pile up is closed instead,
// so one client that stops reading costs the others nothing.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/web_client_api/web_api_types.h"
#include "platform/error.h"
#include "store/pdb/value.h"

namespace velmora::event {
class EventSystemT;
}
namespace velmora::pdb {
class ProjectDbT;
}

namespace velmora::web_client_api {

struct UpgradeT;
struct ObjectsT;  // objects.h

// WebSocket message types as the protocol numbers them.
enum class MessageType : int { Text = 1, Binary = 2 };

// One WebSocket message.
struct pck {
    MessageType mt = MessageType::Text;
    std::string buf;
};

// A queue of at most `capacity` items between threads. Close wakes every waiter: Push then
// refuses, and Pop returns what is left, then nothing.
template <class T>
class BoundedQueue {
public:
    explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}

    // Waits while the queue is full; false (the item dropped) once closed.
    bool Push(T item) {
        std::unique_lock lock(mu_);
        notFull_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
        if (closed_) return false;
        items_.push_back(std::move(item));
        notEmpty_.notify_one();
        return true;
    }
    // Waits for an item; nothing once closed and empty.
    std::optional<T> Pop() {
        std::unique_lock lock(mu_);
        notEmpty_.wait(lock, [&] { return closed_ || !items_.empty(); });
        if (items_.empty()) return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        notFull_.notify_one();
        return item;
    }
    void Close() {
        std::lock_guard lock(mu_);
        closed_ = true;
        notFull_.notify_all();
        notEmpty_.notify_all();
    }

private:
    const size_t capacity_;
    // A leaf lock.
    std::mutex mu_;
    std::condition_variable notFull_, notEmpty_;
    std::deque<T> items_;
    bool closed_ = false;
};

// The messages leaving one socket, replies and events in the order they were queued. A
// reply waits while `replies` replies are queued; an event never waits: one that finds
// `events` events, or `eventBytes` bytes of them, already queued abandons the queue, since
// a client that reads does not let that much pile up. Close wakes every waiter: pushes
// then fail, and Pop returns what is left, then nothing.
class OutQueueT {
public:
    enum class Offer {
        Queued,
        Full,    // this event abandoned the queue; later pushes find it Closed
        Closed,  // closed or abandoned before: the event is dropped
    };

    OutQueueT(size_t replies, size_t events, size_t eventBytes)
        : replies_(replies), events_(events), eventBytes_(eventBytes) {}

    // A reply. Waits while the queue holds `replies` replies; false (dropped) once closed.
    bool Push(pck m) {
        std::unique_lock lock(mu_);
        notFull_.wait(lock, [&] { return closed_ || queuedReplies_ < replies_; });
        if (closed_) return false;
        ++queuedReplies_;
        items_.push_back({std::move(m), false});
        notEmpty_.notify_one();
        return true;
    }
    // An event, behind every message queued before it. Never waits.
    Offer PushEvent(pck m) {
        std::unique_lock lock(mu_);
        if (closed_) return Offer::Closed;
        // One event of any size joins a queue without events, so that a large event still
        // reaches a client that reads.
        if (queuedEvents_ >= events_ || (queuedEvents_ > 0 && queuedEventBytes_ + m.buf.size() > eventBytes_)) {
            abandonLocked();
            return Offer::Full;
        }
        ++queuedEvents_;
        queuedEventBytes_ += m.buf.size();
        items_.push_back({std::move(m), true});
        notEmpty_.notify_one();
        return Offer::Queued;
    }
    // Waits for a message; nothing once closed and empty.
    std::optional<pck> Pop() {
        std::unique_lock lock(mu_);
        notEmpty_.wait(lock, [&] { return closed_ || !items_.empty(); });
        if (items_.empty()) return std::nullopt;
        Item item = std::move(items_.front());
        items_.pop_front();
        if (item.Event) {
            --queuedEvents_;
            queuedEventBytes_ -= item.Msg.buf.size();
        } else {
            --queuedReplies_;
            notFull_.notify_one();
        }
        return std::move(item.Msg);
    }
    // What is queued still drains.
    void Close() {
        std::lock_guard lock(mu_);
        closed_ = true;
        notFull_.notify_all();
        notEmpty_.notify_all();
    }
    // Closes and drops what is queued: for a socket that can take nothing more. False
    // when the queue had been abandoned before.
    bool Abandon() {
        std::lock_guard lock(mu_);
        if (abandoned_) return false;
        abandonLocked();
        return true;
    }

private:
    struct Item {
        pck Msg;
        bool Event = false;
    };
    void abandonLocked() {
        items_.clear();
        queuedReplies_ = queuedEvents_ = queuedEventBytes_ = 0;
        closed_ = abandoned_ = true;
        notFull_.notify_all();
        notEmpty_.notify_all();
    }

    const size_t replies_, events_, eventBytes_;
    // A leaf lock; a thread raising an event takes it under the project's command lock.
    std::mutex mu_;
    std::condition_variable notFull_, notEmpty_;
    std::deque<Item> items_;
    size_t queuedReplies_ = 0, queuedEvents_ = 0, queuedEventBytes_ = 0;
    bool closed_ = false, abandoned_ = false;
};

// A request packet: {"cmd": text, "id": text, "p": any value}.
struct InPacketT {
    std::string Command;  // "cmd"
    std::string Id;       // "id"
    pdb::Value Param;     // "p"

    // From a message's bytes: a JSON object (or null, which leaves every field empty);
    // "cmd" and "id" must be texts when present and not null. Other members are ignored.
    [[nodiscard]] static std::expected<InPacketT, Error> Decode(std::string_view bytes);
};

// How a session's messages reach its socket (ws.cpp).
class MessageWriterT {
public:
    virtual ~MessageWriterT() = default;
    // Writes one message before `deadline`. A missed deadline closes the socket. Fails at
    // once once the socket has closed.
    [[nodiscard]] virtual Error WriteMessage(const pck& m, std::chrono::steady_clock::time_point deadline) = 0;
    // Closes the socket, which ends its reader; any thread, more than once.
    virtual void Close() = 0;
};

class SessionT;
// A packet handler: the connection's session, the decoded request and the reply prepared
// with the request's "cmd" and "id", "p" null, code 0 and empty "desc". A handler that
// raises an event before it returns has that event written before its reply.
using PacketHandler = std::function<void(SessionT&, const InPacketT&, web_api_types::OutPacketT&)>;

// The handlers of the packet commands other than "ping"; an empty one answers like an
// unknown command.
struct PacketHandlersT {
    PacketHandler Exec;        // "exec"
    PacketHandler SelectFrom;  // "select"
    PacketHandler Insert;      // "insert"
    PacketHandler Update;      // "update"
    PacketHandler DeleteFrom;  // "delete"
};

// The program's handlers on the objects `o`, which outlive every socket they serve; the
// web client API's start installs them.
PacketHandlersT DefaultPacketHandlers(ObjectsT& o);

struct WebSocketOptionsT {
    // Workers running at once for one socket; the reader waits for a free one.
    size_t Workers = 16;
    // The longest a write to one socket may take, from its hand-over to the socket.
    std::chrono::milliseconds WriteTimeout{10000};
    // The largest message accepted; a larger one closes the socket.
    size_t MessageLimit = 16 * 1024 * 1024;
    // The longest one select may run; past it, the select is refused.
    std::chrono::milliseconds SelectTimeLimit{10000};
    PacketHandlersT Handlers;
    // The bus whose events every socket receives (the program's: Event of its objects),
    // which outlives the sockets; none: no events.
    event::EventSystemT* Events = nullptr;
    // The count of sockets being served (the program's: WebApiConnections of its objects),
    // which outlives the sockets; none: not counted.
    std::atomic<int64_t>* Connections = nullptr;
};

// One open WebSocket.
class SessionT {
public:
    static constexpr size_t QueueCapacity = 5;
    // The events that may wait for the writer: far more than the bursts of a build or a
    // copy that a reading client takes in a moment, far fewer than a stalled client
    // collects.
    static constexpr size_t EventCapacity = 1024;
    static constexpr size_t EventBytes = 64 * 1024 * 1024;

    SessionT(std::string user, std::string remoteAddr, std::shared_ptr<MessageWriterT> writer,
             std::chrono::milliseconds writeTimeout);

    // The login of the connection's user.
    const std::string user;
    // From the reader to the workers, and from the workers and the events to the writer.
    BoundedQueue<pck> jobs{QueueCapacity};
    OutQueueT results{QueueCapacity, EventCapacity, EventBytes};

    const std::string& RemoteAddr() const { return remoteAddr_; }

    // The longest one select of this socket may run (WebSocketOptionsT::SelectTimeLimit).
    std::chrono::milliseconds selectTimeLimit{10000};
    // Requested when the connection ends, so that work still running for it stops: no
    // one is left to take its reply.
    void End() { ended_.request_stop(); }
    std::stop_token Ended() const { return ended_.get_token(); }

    // Writes one message within the write time-out, after any write in progress; an error
    // once the socket has closed.
    [[nodiscard]] Error Write(const pck& m);
    // Takes one job, runs its handler and queues the reply with the request's message
    // type; the reply is dropped when the connection has ended meanwhile.
    void workerIn(const PacketHandlersT& handlers);
    // The writer: sends the queued replies and events until `results` is closed. After a
    // failed write (the socket has closed) it drops what is queued and ends.
    void workerOut();
    // The reply of one request message, encoded, or nothing for a message that does not
    // decode (logged).
    std::optional<pck> Reply(const pck& request, const PacketHandlersT& handlers);
    // The error reply of a request message that no handler runs for, because `why`; nothing
    // for a message that does not decode (logged).
    std::optional<pck> Refusal(const pck& request, const Error& why);
    // Queues the event packet {"type": type, "event": payload} for the writer, without
    // waiting; a socket whose queue is full is closed and logged.
    void PushEvent(int type, const pdb::Value& payload);

    // The document packets (ws_documents.cpp), on the project o.Prj: its store, its
    // library and its command lock; changes raise their events on o.Event. Each fills
    // `out` as the reply.
    void selectFrom(ObjectsT& o, const InPacketT& in, web_api_types::OutPacketT& out);
    void insert(ObjectsT& o, const InPacketT& in, web_api_types::OutPacketT& out);
    void update(ObjectsT& o, const InPacketT& in, web_api_types::OutPacketT& out);
    void deleteFrom(ObjectsT& o, const InPacketT& in, web_api_types::OutPacketT& out);
    // Inserts `items` in order into the folder of `clientPath`, children into the folder
    // below their parent; the first failure ends it, and what was inserted before stays.
    // Expects the project's command lock held.
    [[nodiscard]] Error insertDoc(ObjectsT& o, std::string_view clientPath, const pdb::List& items);
    // Adds to `keys` the library types of the documents in the folder `folder` of the
    // project store `db` and below, then removes that folder; an unreadable entry ends the
    // walk quietly and leaves the folder.
    void deleteCalcDeep(pdb::ProjectDbT& db, const std::string& folder, std::vector<std::string>& keys);

private:
    const std::string remoteAddr_;
    const std::shared_ptr<MessageWriterT> writer_;
    const std::chrono::milliseconds writeTimeout_;
    std::stop_source ended_;
    // The socket's write lock, which serialises its writes: held while writing_ is set,
    // so that a waiter can give up at its deadline. A leaf lock; events never take it.
    std::mutex mu_;
    std::condition_variable free_;
    bool writing_ = false;
};

// Serves one WebSocket request of the route "ws" from the admission to the socket's end,
// in the HTTP connection's thread.
void wsClient(UpgradeT& up, const WebSocketOptionsT& opts);

}  // namespace velmora::web_client_api
