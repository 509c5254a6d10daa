/*
 * Maps token text to sessions under one reader-writer lock and drops those whose client has been
 * quiet too long. A lookup records the client's contact while it holds the table; a caller that
 * keeps a memo of its last lookup can skip the table as long as no removal has been counted since.
 * Every path that takes a session out therefore raises that count under the exclusive lock before
 * the entry goes. Run starts the thread that sweeps, and Close joins it but leaves the sessions in
 * place.
 */
#include "services/session_manager/session_manager.h"

#include <utility>
#include <vector>

#include "stack/ui/service.h"

namespace velmora::session_manager {

namespace {

// Numbers tables apart in the channels' memories of sessions.
uint64_t NextTableNumber() {
    static std::atomic<uint64_t> last{0};
    // The first table gets 1, so 0 stays free to mark a memo that belongs to no table.
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

Sessions::Sessions(std::shared_ptr<ui::Clock> clock)
    : clock_(clock ? std::move(clock) : ui::SystemClock()), number_(NextTableNumber()) {}

Sessions::~Sessions() { (void)Close(); }

std::shared_ptr<Sessions> NewSessions(std::shared_ptr<ui::Clock> clock) {
    return std::make_shared<Sessions>(std::move(clock));
}

void Sessions::Add(const ua::NodeId& authenticationToken, std::shared_ptr<ui::Session> session) {
    std::unique_lock lock(mu_);
    if (sessions_.empty()) sessions_.reserve(32);
    // A new token makes an empty slot; a filled one means a session is being replaced, which
    // outdates memos just as a removal does.
    std::shared_ptr<ui::Session>& slot = sessions_[authenticationToken.Text];
    if (slot) removals_.fetch_add(1);
    slot = std::move(session);
}

std::shared_ptr<ui::Session> Sessions::Delete(const ua::NodeId& authenticationToken) {
    std::unique_lock lock(mu_);
    auto it = sessions_.find(authenticationToken.Text);
    if (it == sessions_.end()) return nullptr;
    removals_.fetch_add(1);
    auto s = std::move(it->second);
    sessions_.erase(it);
    return s;
}

bool Sessions::Remove(const std::shared_ptr<ui::Session>& session) {
    if (!session) return false;
    std::unique_lock lock(mu_);
    auto it = sessions_.find(session->AuthenticationToken().Text);
    // The token may by now name another session, which must stay. Comparing pointers also lets
    // just one of two racing callers get true.
    if (it == sessions_.end() || it->second != session) return false;
    removals_.fetch_add(1);
    sessions_.erase(it);
    return true;
}

std::shared_ptr<ui::Session> Sessions::DeleteOldestNotActivated() {
    std::unique_lock lock(mu_);
    // Counted before the contact times are read, as the sweep does.
    removals_.fetch_add(1);
    auto oldest = sessions_.end();
    ui::Session::TimePoint oldestContact{};
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
        if (it->second->IsActivated()) continue;
        const auto contact = it->second->ClientContactTime();
        // The first candidate is taken whatever its time, since oldestContact starts with no real
        // contact. On a tie the one met first stays: with contacts 50, 20, 20 the second is taken.
        if (oldest == sessions_.end() || contact < oldestContact) {
            oldest = it;
            oldestContact = contact;
        }
    }
    if (oldest == sessions_.end()) return nullptr;
    auto s = std::move(oldest->second);
    sessions_.erase(oldest);
    return s;
}

uint32_t Sessions::Len() const {
    std::shared_lock lock(mu_);
    return static_cast<uint32_t>(sessions_.size());
}

std::expected<std::shared_ptr<ui::Session>, velmora::Error> Sessions::SessionByAuthenticationToken(
    const ua::NodeId& authenticationToken) {
    return Find(authenticationToken, nullptr);
}

std::expected<std::shared_ptr<ui::Session>, velmora::Error> Sessions::RememberedSessionByToken(
    const ua::NodeId& authenticationToken, ui::SessionMemo& memo) {
    // With a memo filled at count 4, the removal of any session makes the count 5, and the lookup
    // falls through to the table, which refills the memo or reports the token as not found.
    if (memo.Table == number_ && memo.Token == authenticationToken.Text) {
        if (std::shared_ptr<ui::Session> s = memo.Found.lock()) {
            s->ClientContact();
            // Read after the contact is recorded (see removals_).
            if (removals_.load() == memo.Removals) return s;
        }
    }
    return Find(authenticationToken, &memo);
}

std::expected<std::shared_ptr<ui::Session>, velmora::Error> Sessions::Find(const ua::NodeId& authenticationToken,
                                                                          ui::SessionMemo* memo) {
    std::shared_lock lock(mu_);
    auto it = sessions_.find(authenticationToken.Text);
    if (it == sessions_.end()) {
        if (memo) memo->Table = 0;
        return std::unexpected(
            velmora::Error::Text("session by authenticationToken " + authenticationToken.Text + " - not found"));
    }
    // Recorded while the table is held, so that a sweep deciding on this session sees it.
    it->second->ClientContact();
    if (memo) {
        memo->Table = number_;
        memo->Token = authenticationToken.Text;
        memo->Found = it->second;
        // The count rises only under the exclusive lock, so under this shared one it still matches
        // the entry just found.
        memo->Removals = removals_.load();
    }
    return it->second;
}

void Sessions::SetExpiryHook(ExpiryHook hook) {
    std::lock_guard lock(hookMu_);
    hook_ = std::move(hook);
}

void Sessions::Sweep() {
    std::vector<std::pair<std::string, std::shared_ptr<ui::Session>>> candidates;
    {
        std::shared_lock lock(mu_);
        for (const auto& [token, s] : sessions_)
            if (s->IsExpired()) candidates.emplace_back(token, s);
    }
    for (auto& [token, s] : candidates) {
        {
            // Decided again under the exclusive lock: a lookup between the two looks has
            // recorded contact, or the token now names another session.
            std::unique_lock lock(mu_);
            // Raised even when the session turns out to be kept; that only costs memo holders one
            // more table lookup.
            removals_.fetch_add(1);
            auto it = sessions_.find(token);
            if (it == sessions_.end() || it->second != s || !s->IsExpired()) continue;
            sessions_.erase(it);
        }
        // Closed and reported with mu_ released, so that the hook can use the table, whose lock is
        // not recursive.
        s->Close();
        ExpiryHook hook;
        {
            std::lock_guard lock(hookMu_);
            hook = hook_;
        }
        if (hook) hook(s);
    }
}

velmora::Error Sessions::Run() {
    std::lock_guard lock(runMu_);
    if (sweep_.joinable()) return {};
    // The sleep comes first, so the first pass is one interval after the start.
    auto t = ui::StartThread([this](std::stop_token stop) {
        while (clock_->Sleep(SweepInterval, stop)) Sweep();
    });
    if (!t) return velmora::Error::Wrap("session manager: ", t.error());
    sweep_ = std::move(*t);
    return {};
}

velmora::Error Sessions::Close() {
    std::lock_guard lock(runMu_);
    if (sweep_.joinable()) {
        // A pass under way is finished before the join returns, so Close must not be called from
        // the expiry hook on the sweep's own thread.
        sweep_.request_stop();
        sweep_.join();
    }
    sweep_ = std::jthread();
    return {};
}

}  // namespace velmora::session_manager
