#include "services/subscriptions/subscription.h"

#include <algorithm>

#include "messages/enums/attribute_id.h"
#include "platform/memory.h"
#include "services/service/receive_service_set.h"
#include "services/subscriptions/manager.h"
#include "services/ui/ticker.h"
#include "stack/ui/secure_channel.h"
#include "stack/ui/secure_message.h"
#include "types/status_code/status_codes.h"

namespace velmora::subscriptions {

namespace {

opc::DateTime PublishTimeOf(ui::Clock::TimePoint t) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    int64_t sec = ns / 1000000000;
    int64_t nsec = ns % 1000000000;
    if (nsec < 0) {
        nsec += 1000000000;
        --sec;
    }
    return opc::DateTime::FromUnix(sec, nsec);
}

// Replies of a subscription are written through a buffer of its own, as large as the
// channel's negotiated send buffer.
size_t PublishSendBufferSize(const ui::SecureChannel& channel) {
    const uint32_t n = channel.Acknowledge().SendBufferSize;
    return n < 8192 ? 8192 : n;
}

// A DataChangeNotification body written as the values are taken from the items: the
// notification list (its length first, then each client handle and value), then an
// absent diagnostics list. The values go straight from each batch into the bytes, with
// no notification record built and encoded in between.
class DataChangeBody final : public ui::MonitoredItem::NotificationSink {
public:
    explicit DataChangeBody(size_t expected) {
        bytes_.reserve(8 + expected * 32);
        bytes_.resize(4);  // the length, written last
    }
    void Add(uint32_t clientHandle, const ua::DataValue& v) override {
        const size_t at = bytes_.size();
        bytes_.resize(at + 4 + v.SizeDefaultBinary());
        opc::StoreLE(bytes_.data() + at, clientHandle);
        if (!v.MarshalDefaultBinary(bytes_, at + 4)) failed_ = true;
        ++count_;
    }
    bool Empty() const { return count_ == 0; }
    // The "i=811" extension object; like any record that cannot encode itself, a body with
    // a value that could not be written is left absent.
    ua::ExtensionObject Take() {
        opc::StoreLE(bytes_.data(), static_cast<int32_t>(count_));
        const size_t at = bytes_.size();
        bytes_.resize(at + 4);
        opc::StoreLE(bytes_.data() + at, int32_t{-1});
        ua::ExtensionObject eo{ua::ExpandedNodeId("i=811"), ua::ExtensionObjectEncoding{1}, std::move(bytes_)};
        if (failed_) eo.Body.reset();
        return eo;
    }

private:
    opc::Bytes bytes_;
    size_t count_ = 0;
    bool failed_ = false;
};

std::shared_ptr<RetransmissionBudget> BudgetOf(const std::shared_ptr<ui::Subscriptions>& manager) {
    if (const auto* m = dynamic_cast<const Manager*>(manager.get()))
        if (auto b = m->RetransmissionBytes()) return b;
    return std::make_shared<RetransmissionBudget>();
}

// What a kept message holds: its record and the encoded bodies of its notifications.
size_t KeptBytes(const tns::NotificationMessage& m) {
    size_t n = sizeof(tns::NotificationMessage);
    if (m.NotificationData)
        for (const auto& eo : *m.NotificationData) n += sizeof(eo) + (eo.Body ? eo.Body->size() : 0);
    return n;
}

}  // namespace

Subscription::Subscription(uint32_t id, std::shared_ptr<ui::Subscriptions> manager, std::shared_ptr<ui::Session> session,
                           bool publishingEnabled)
    : subscriptionId_(id),
      manager_(manager),
      session_(std::move(session)),
      sessionId_(session_ ? session_->SessionId() : ua::NodeId{}),
      clock_(manager && manager->Clock() ? manager->Clock() : ui::SystemClock()),
      logger_(manager && manager->Logger() ? manager->Logger() : StandardErrorLogger()),
      budget_(BudgetOf(manager)),
      publishingEnabled_(publishingEnabled) {}

Subscription::~Subscription() {
    // The publishing thread holds no reference to the subscription, and one that expired
    // is kept by its manager until another thread has waited for it, so this normally runs
    // elsewhere and waits. Should the last reference still go on that thread (a monitored
    // item that owned its subscription), the thread is let go at its very end rather than
    // made to wait for itself.
    std::jthread t;
    {
        std::unique_lock lock(mu_);
        t = std::move(ticker_);
        ClearRetransmissions();
    }
    t.request_stop();
    if (t.joinable() && t.get_id() == std::this_thread::get_id()) t.detach();
}

std::expected<std::shared_ptr<Subscription>, velmora::Error> NewSubscription(
    const std::shared_ptr<ui::Subscriptions>& manager, std::shared_ptr<ui::Session> session,
    const tns::CreateSubscriptionRequest& request) {
    if (!manager) return std::unexpected(velmora::Error::Text("new subscription: no subscription manager"));
    auto s = std::make_shared<Subscription>(manager->NextSubscriptionId(), manager, std::move(session),
                                            request.PublishingEnabled);
    velmora::Error e = s->Modify(request.RequestedPublishingInterval, request.RequestedLifetimeCount,
                                 request.RequestedMaxKeepAliveCount, request.MaxNotificationsPerPublish,
                                 request.Priority);
    if (e) return std::unexpected(e);
    return s;
}

bool Subscription::Acknowledge(uint32_t sequenceNumber) {
    std::unique_lock lock(mu_);
    auto it = std::find_if(retransmissionQueue_.begin(), retransmissionQueue_.end(),
                           [&](const tns::NotificationMessage& m) { return m.SequenceNumber == sequenceNumber; });
    if (it == retransmissionQueue_.end()) return false;
    DropRetransmission(it);
    return true;
}

std::vector<Subscription::Filed>::iterator Subscription::FiledEntry(uint32_t id) {
    auto it = std::lower_bound(monitoredItems_.begin(), monitoredItems_.end(), id,
                               [](const Filed& f, uint32_t want) { return f.Id < want; });
    return it != monitoredItems_.end() && it->Id == id ? it : monitoredItems_.end();
}

std::vector<Subscription::Visited>::iterator Subscription::VisitedEntry(uint32_t id) {
    auto it = std::lower_bound(visited_.begin(), visited_.end(), id,
                               [](const Visited& v, uint32_t want) { return v.Id < want; });
    return it != visited_.end() && it->Id == id ? it : visited_.end();
}

bool Subscription::AddMonitoredItem(std::shared_ptr<ui::MonitoredItem> item) {
    if (!item) return false;
    const uint32_t id = item->MonitoredItemId();
    (void)item->Attach(board_);
    std::unique_lock lock(mu_);
    if (closed_) return false;
    ui::MonitoredItem* const raw = item.get();
    // A new item is visited at once, whatever the one it replaces was doing.
    if (visited_.empty() || visited_.back().Id < id) {
        visited_.push_back({id, raw});
    } else if (auto v = VisitedEntry(id); v != visited_.end()) {
        v->Item = raw;
    } else {
        auto at = std::lower_bound(visited_.begin(), visited_.end(), id,
                                   [](const Visited& e, uint32_t want) { return e.Id < want; });
        visited_.insert(at, {id, raw});
    }
    if (monitoredItems_.empty() || monitoredItems_.back().Id < id) {
        monitoredItems_.push_back({id, std::move(item)});
    } else if (auto f = FiledEntry(id); f != monitoredItems_.end()) {
        if (!f->Item) --deletedItems_;
        f->Item = std::move(item);
    } else {
        auto at = std::lower_bound(monitoredItems_.begin(), monitoredItems_.end(), id,
                                   [](const Filed& e, uint32_t want) { return e.Id < want; });
        monitoredItems_.insert(at, {id, std::move(item)});
    }
    itemsFiled_.fetch_add(1, std::memory_order_relaxed);
    return true;
}

void Subscription::DeleteMonitoredItem(uint32_t monitoredItemId) {
    std::shared_ptr<ui::MonitoredItem> gone;  // let go after the lock
    std::unique_lock lock(mu_);
    auto f = FiledEntry(monitoredItemId);
    if (f == monitoredItems_.end() || !f->Item) return;
    if (auto v = VisitedEntry(monitoredItemId); v != visited_.end()) v->Item = nullptr;
    gone = std::move(f->Item);
    if (++deletedItems_ * 2 > monitoredItems_.size()) {
        std::erase_if(monitoredItems_, [](const Filed& e) { return !e.Item; });
        deletedItems_ = 0;
    }
}

std::shared_ptr<ui::MonitoredItem> Subscription::FindMonitoredItem(uint32_t monitoredItemId) const {
    std::shared_lock lock(mu_);
    auto it = std::lower_bound(monitoredItems_.begin(), monitoredItems_.end(), monitoredItemId,
                               [](const Filed& f, uint32_t want) { return f.Id < want; });
    return it != monitoredItems_.end() && it->Id == monitoredItemId ? it->Item : nullptr;
}

std::vector<std::shared_ptr<ui::MonitoredItem>> Subscription::Items() const {
    std::shared_lock lock(mu_);
    std::vector<std::shared_ptr<ui::MonitoredItem>> out;
    out.reserve(monitoredItems_.size() - deletedItems_);
    for (const auto& f : monitoredItems_)
        if (f.Item) out.push_back(f.Item);
    return out;
}

size_t Subscription::ItemCount() const {
    std::shared_lock lock(mu_);
    return monitoredItems_.size() - deletedItems_;  // a deleted item's entry waits to be swept
}

uint32_t Subscription::LifetimeCount() const {
    std::shared_lock lock(mu_);
    return lifetimeCount_;
}

uint32_t Subscription::LifetimeCounter() const {
    std::shared_lock lock(mu_);
    return lifetimeCounter_;
}

uint32_t Subscription::MaxKeepAliveCount() const {
    std::shared_lock lock(mu_);
    return maxKeepAliveCount_;
}

uint8_t Subscription::Priority() const {
    std::shared_lock lock(mu_);
    return priority_;
}

double Subscription::PublishingInterval() const {
    std::shared_lock lock(mu_);
    return publishingInterval_;
}

uint32_t Subscription::MaxNotificationsPerPublish() const {
    std::shared_lock lock(mu_);
    return maxNotificationsPerPublish_;
}

bool Subscription::PublishingEnabled() const {
    std::shared_lock lock(mu_);
    return publishingEnabled_;
}

bool Subscription::IsLate() const {
    std::shared_lock lock(mu_);
    return isLate_;
}

bool Subscription::IsClosed() const {
    std::shared_lock lock(mu_);
    return closed_;
}

bool Subscription::Publishing() const {
    std::shared_lock lock(mu_);
    return ticker_.joinable();
}

std::vector<tns::NotificationMessage> Subscription::RetransmissionQueue() const {
    std::shared_lock lock(mu_);
    return {retransmissionQueue_.begin(), retransmissionQueue_.end()};
}

std::optional<tns::NotificationMessage> Subscription::Retransmission(uint32_t sequenceNumber) const {
    std::shared_lock lock(mu_);
    auto it = std::find_if(retransmissionQueue_.begin(), retransmissionQueue_.end(),
                           [&](const tns::NotificationMessage& m) { return m.SequenceNumber == sequenceNumber; });
    if (it == retransmissionQueue_.end()) return std::nullopt;
    return *it;
}

velmora::Error Subscription::Modify(double publishingInterval, uint32_t lifetimeCount, uint32_t maxKeepAliveCount,
                                    uint32_t maxNotificationsPerPublish, uint8_t priority) {
    auto manager = manager_.lock();
    std::unique_lock lock(mu_);
    // A closed subscription stays closed: a Modify that lost the race with expiry or the
    // sweep changes nothing.
    if (closed_) return {};
    maxNotificationsPerPublish_ = maxNotificationsPerPublish == 0 ? UnlimitedNotifications : maxNotificationsPerPublish;
    if (manager) {
        publishingInterval_ = ui::RevisedPublishingInterval(*manager, publishingInterval);
        maxKeepAliveCount_ = ui::RevisedMaxKeepAliveCount(*manager, maxKeepAliveCount, publishingInterval_);
        lifetimeCount_ = ui::RevisedLifetimeCount(*manager, lifetimeCount, publishingInterval_);
    }
    priority_ = priority;
    lifetimeCounter_ = 0;
    return {};
}

void Subscription::SetLifetimeCounter(uint32_t value) {
    std::unique_lock lock(mu_);
    lifetimeCounter_ = value;
}

void Subscription::SetPublishingMode(bool enabled) {
    std::unique_lock lock(mu_);
    publishingEnabled_ = enabled;
    lifetimeCounter_ = 0;
}

std::jthread Subscription::TakeTicker() {
    ticker_.request_stop();
    if (ticker_.joinable() && ticker_.get_id() == std::this_thread::get_id()) return {};
    return std::move(ticker_);
}

std::expected<void, velmora::Error> Subscription::StartPublishing() {
    std::jthread old;
    {
        std::unique_lock lock(mu_);
        if (closed_) return {};
        old = TakeTicker();
        const auto period = std::chrono::milliseconds(static_cast<int64_t>(publishingInterval_));
        auto t = ui::StartTicker(clock_, period, [this](ui::Clock::TimePoint due, std::stop_token stop) {
            if (velmora::Error e = PublishCycle(due, stop)) logger_->Println("publish error: " + e.Message());
        });
        if (!t) return std::unexpected(t.error());
        ticker_ = std::move(*t);
    }
    return {};
}  // the old thread is waited for here, outside the lock

void Subscription::StopPublishing() {
    std::jthread old;
    {
        std::unique_lock lock(mu_);
        old = TakeTicker();
    }
}

std::vector<std::shared_ptr<ui::MonitoredItem>> Subscription::MarkClosed() {
    std::vector<std::shared_ptr<ui::MonitoredItem>> items;
    if (closed_) return items;
    closed_ = true;
    isLate_ = false;
    items.reserve(monitoredItems_.size() - deletedItems_);
    for (auto& f : monitoredItems_)
        if (f.Item) items.push_back(std::move(f.Item));
    monitoredItems_.clear();
    deletedItems_ = 0;
    visited_.clear();
    reporting_.clear();
    ClearRetransmissions();
    return items;
}

velmora::Error Subscription::Close() {
    std::jthread old;
    std::vector<std::shared_ptr<ui::MonitoredItem>> items;
    {
        std::unique_lock lock(mu_);
        items = MarkClosed();
        old = TakeTicker();
    }
    if (old.joinable()) old.join();
    for (const auto& item : items) item->Delete();
    return {};
}

void Subscription::TakeWoken(ui::Clock::SteadyPoint steady) {
    board_->StartCycle(steady, woken_);
    if (woken_.empty()) return;
    // Items mostly wake in the order their poll group polls them, which is the order they
    // were filed in, so the list is often sorted already.
    if (!std::is_sorted(woken_.begin(), woken_.end())) std::sort(woken_.begin(), woken_.end());
    woken_.erase(std::unique(woken_.begin(), woken_.end()), woken_.end());
    // One merge of two id-ordered lists; the filed items are sought from where the last
    // woken id was found, as the woken ids rise too.
    merged_.clear();
    merged_.reserve(visited_.size() + woken_.size());
    auto v = visited_.begin();
    auto filed = monitoredItems_.begin();
    for (uint32_t id : woken_) {
        for (; v != visited_.end() && v->Id < id; ++v)
            if (v->Item) merged_.push_back(*v);
        if (v != visited_.end() && v->Id == id) continue;  // visited already
        // Woken ids often follow one another: a few steps first, then a search.
        for (int step = 0; step < 4 && filed != monitoredItems_.end() && filed->Id < id; ++step) ++filed;
        if (filed != monitoredItems_.end() && filed->Id < id)
            filed = std::lower_bound(filed, monitoredItems_.end(), id,
                                     [](const Filed& f, uint32_t want) { return f.Id < want; });
        // An id whose item was deleted after it woke has nothing left to visit.
        if (filed != monitoredItems_.end() && filed->Id == id && filed->Item) merged_.push_back({id, filed->Item.get()});
    }
    for (; v != visited_.end(); ++v)
        if (v->Item) merged_.push_back(*v);
    visited_.swap(merged_);
}

bool Subscription::NotificationsAvailable(ui::Clock::TimePoint t) {
    const ui::Clock::SteadyPoint steady = ui::SteadyOf(*clock_, t);
    TakeWoken(steady);
    reporting_.clear();
    bool available = false;
    // Every item not parked is asked: the call also moves its samples into its queue. A
    // parked one has nothing to report and nothing to move; it follows the clock later.
    size_t kept = 0;
    for (const Visited& e : visited_) {
        if (!e.Item) continue;  // deleted since the last cycle
        const ui::MonitoredItem::Visit v = e.Item->VisitCycle(t, steady);
        available = v.Available || available;
        if (v.Park) continue;
        visited_[kept++] = e;
        // An item with nothing to report gives nothing to the data either; a triggered
        // one is asked all the same, as taking its notifications ends the trigger.
        if (v.Available || e.Item->IsTriggered()) reporting_.push_back(e.Item);
    }
    visited_.resize(kept);
    return available;
}

Subscription::Data Subscription::BuildData() {
    uint32_t remaining = maxNotificationsPerPublish_;
    Data d;
    DataChangeBody body(reporting_.size());
    // A parked item has nothing queued to report, and neither has an item whose visit
    // found nothing, so the items noted by the visits are all there are.
    for (ui::MonitoredItem* item : reporting_) {
        const ui::MonitoredItem::Reported r = item->Report(remaining, body);
        remaining -= r.Taken;
        d.More = d.More || r.More;
    }
    reporting_.clear();  // its items may go once the lock is released
    d.NotificationData.emplace();
    if (!body.Empty()) d.NotificationData->push_back(body.Take());
    return d;
}

uint32_t Subscription::TakeSequenceNumber() {
    sequenceNumber_ = sequenceNumber_ == 0xFFFFFFFF ? 1 : sequenceNumber_ + 1;
    return sequenceNumber_;
}

uint32_t Subscription::PeekSequenceNumber() const { return sequenceNumber_ == 0xFFFFFFFF ? 1 : sequenceNumber_ + 1; }

void Subscription::AppendRetransmission(tns::NotificationMessage m) {
    if (retransmissionQueue_.size() >= MaxRetransmissionQueue) DropRetransmission(retransmissionQueue_.begin());
    const size_t bytes = KeptBytes(m);
    while (!budget_->Take(session_.get(), bytes)) {
        // The session's other subscriptions, or other sessions, hold the rest.
        if (retransmissionQueue_.empty()) return;
        DropRetransmission(retransmissionQueue_.begin());
    }
    retransmissionQueue_.push_back(std::move(m));
}

void Subscription::DropRetransmission(std::deque<tns::NotificationMessage>::iterator it) {
    budget_->Give(session_.get(), KeptBytes(*it));
    retransmissionQueue_.erase(it);
}

void Subscription::ClearRetransmissions() {
    while (!retransmissionQueue_.empty()) DropRetransmission(retransmissionQueue_.begin());
}

tns::NotificationMessage Subscription::KeepAlive() const {
    tns::NotificationMessage m;
    m.SequenceNumber = PeekSequenceNumber();
    m.PublishTime = PublishTimeOf(clock_->Now());
    m.NotificationData = std::nullopt;
    return m;
}

Subscription::Reply Subscription::MakeReply(const std::shared_ptr<ui::SecureChannel>& channel, uint32_t requestId,
                                            tns::ResponseHeader header,
                                            const std::vector<status_code::StatusCode>& results,
                                            const tns::NotificationMessage& message, bool more) const {
    auto res = std::make_shared<tns::PublishResponse>();
    res->ResponseHeader = std::move(header);
    res->SubscriptionId = subscriptionId_;
    res->AvailableSequenceNumbers.emplace();
    for (const auto& m : retransmissionQueue_) res->AvailableSequenceNumbers->push_back(m.SequenceNumber);
    res->MoreNotifications = more;
    res->NotificationMessage = message;
    res->Results = results;
    res->DiagnosticInfos = std::nullopt;
    return Reply{channel, requestId, std::move(res)};
}

Subscription::Due Subscription::WhatIsDue(bool available) const {
    if (available && publishingEnabled_) return Due::Data;
    // The counter holds the quiet ticks before this one: the keep-alive goes out on the
    // MaxKeepAliveCount-th interval after the last message (every interval for 1), as
    // clients time their watchdogs. Counted wide: the start value is "due at once".
    return uint64_t{keepAliveCounter_} + 1 >= maxKeepAliveCount_ ? Due::KeepAlive : Due::Nothing;
}

Subscription::Reply Subscription::ReplyTo(Due due, ui::Clock::TimePoint t,
                                          const std::shared_ptr<ui::SecureChannel>& channel, uint32_t requestId,
                                          const tns::RequestHeader& header,
                                          const std::vector<status_code::StatusCode>& results, bool& more) {
    more = false;
    tns::ResponseHeader responseHeader = tns::NewResponseHeader(header, status_code::Good);
    if (due != Due::Data) return MakeReply(channel, requestId, std::move(responseHeader), results, KeepAlive(), false);
    Data d = BuildData();
    tns::NotificationMessage m;
    m.SequenceNumber = TakeSequenceNumber();
    m.PublishTime = PublishTimeOf(t);
    m.NotificationData = std::move(d.NotificationData);
    AppendRetransmission(m);
    more = d.More;
    return MakeReply(channel, requestId, std::move(responseHeader), results, m, more);
}

velmora::Error Subscription::SendReply(const Reply& reply) {
    if (!reply.Channel) return velmora::Error::Text("publish: secure channel is nil");
    // Kept from one reply to the next: a fresh zeroed buffer of that size per reply cost
    // more than the reply's notifications.
    const size_t n = PublishSendBufferSize(*reply.Channel);
    if (replyBuf_.size() != n) replyBuf_.assign(n, 0);
    return ui::WriteMSG(*reply.Channel, replyBuf_, reply.RequestId, std::string(service::PublishReplyId()),
                        reply.Response)
        .Err;
}

void Subscription::GiveBackAfterBurst() {
    const uint64_t filed = itemsFiled_.load(std::memory_order_relaxed);
    if (filedAtLastCycle_.exchange(filed, std::memory_order_relaxed) != filed) return;  // still coming
    if (filed - filedAtGiveBack_.load(std::memory_order_relaxed) < GiveBackAfterItems) return;
    filedAtGiveBack_.store(filed, std::memory_order_relaxed);
    giveBacks_.fetch_add(1, std::memory_order_relaxed);
    {
        // The lists grew with the burst by doubling, and the cycle's scratch lists keep
        // their room for the next cycle: as long as the items now, and no scratch room
        // until a cycle needs it again (most items are parked by now).
        std::unique_lock lock(mu_);
        std::vector<uint32_t>().swap(woken_);
        std::vector<Visited>().swap(merged_);
        std::vector<ui::MonitoredItem*>().swap(reporting_);
        visited_.shrink_to_fit();
        monitoredItems_.shrink_to_fit();
    }
    // The arenas hand free pages back only from their top, and the garbage lies between
    // blocks that stay; this gives back every whole free page, wherever it lies.
    memory::GiveBackFreePages();
}

velmora::Error Subscription::PublishCycle(ui::Clock::TimePoint t, std::stop_token stop) {
    GiveBackAfterBurst();
    std::lock_guard writing(writeMu_);
    std::vector<std::shared_ptr<ui::MonitoredItem>> released;
    std::optional<Reply> reply;
    {
        std::unique_lock lock(mu_);
        if (closed_ || stop.stop_requested()) return {};
        const Due due = WhatIsDue(NotificationsAvailable(t));
        if (due == Due::Nothing) {
            ++keepAliveCounter_;
            return {};
        }
        if (auto op = session_ ? session_->RemovePublishRequest() : nullptr) {
            bool more = false;
            reply = ReplyTo(due, t, op->SecureChannel, op->RequestId, op->RequestHeader, op->Results, more);
        }
        if (!reply) {
            // A message fell due and no request waited.
            isLate_ = true;
            ++lifetimeCounter_;
            if (lifetimeCounter_ != lifetimeCount_) return {};
            Expire(t);
            released = MarkClosed();
            (void)TakeTicker();  // on this thread: only marked; the manager waits for it later
        }
    }
    if (!reply) {
        // Expired.
        for (const auto& item : released) item->Delete();
        // Should it have been the session's last, a request queued meanwhile would wait
        // for ever. It is out of the table by now, so a Publish queued after this finds it
        // gone and answers for itself.
        if (auto manager = manager_.lock(); manager && session_) AnswerIfNoSubscriptionLeft(*manager, *session_);
        return {};
    }
    // Written outside mu_: a client that stops reading holds this thread for up to the
    // channel's write deadline, and Modify, the sweep and the services must not wait so.
    if (velmora::Error e = SendReply(*reply)) return e;
    std::unique_lock lock(mu_);
    keepAliveCounter_ = 0;
    lifetimeCounter_ = 0;
    isLate_ = false;
    return {};
}

void Subscription::Expire(ui::Clock::TimePoint t) {
    tns::StatusChangeNotification n;
    n.Status = status_code::BadTimeout;
    tns::NotificationMessage m;
    m.SequenceNumber = TakeSequenceNumber();
    m.PublishTime = PublishTimeOf(t);
    m.NotificationData.emplace();
    m.NotificationData->push_back(
        ua::NewExtensionObjectDefaultBinary(ua::ExpandedNodeId("i=820"), ua::ExtensionObjectEncoding{1}, n));
    // A full queue drops the change rather than make this thread wait under the lock.
    if (session_) (void)session_->PostStateChange(ui::StateChange{subscriptionId_, std::move(m)});
    if (auto manager = manager_.lock()) manager->Expire(subscriptionId_);
}

ui::Subscription::LateResult Subscription::HandleLatePublishRequest(
    const std::shared_ptr<ui::SecureChannel>& channel, const ui::Message& request,
    const std::vector<status_code::StatusCode>& results, const std::shared_ptr<const line_logger::Logger>&) {
    std::lock_guard writing(writeMu_);
    std::optional<Reply> reply;
    bool stillLate = false;
    {
        std::unique_lock lock(mu_);
        if (closed_ || !isLate_) return {};
        const ui::Clock::TimePoint now = clock_->Now();
        const auto* req = dynamic_cast<const tns::PublishRequest*>(request.Body());
        const tns::RequestHeader header = req ? req->RequestHeader : tns::RequestHeader{};
        const Due due = WhatIsDue(NotificationsAvailable(now));
        if (due == Due::Nothing) return {};
        reply = ReplyTo(due, now, channel, request.RequestId(), header, results, stillLate);
    }
    if (velmora::Error e = SendReply(*reply)) return {false, e};
    std::unique_lock lock(mu_);
    keepAliveCounter_ = 0;
    lifetimeCounter_ = 0;
    if (!stillLate) isLate_ = false;
    return {true, {}};
}

}  // namespace velmora::subscriptions
