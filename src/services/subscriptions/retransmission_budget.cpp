/*
 * Charges bytes to a per-session count and a server-wide one under a single mutex, so both move
 * together or not at all.
 */
#include "services/subscriptions/retransmission_budget.h"

#include <algorithm>

namespace velmora::subscriptions {

bool RetransmissionBudget::Take(const void* session, size_t bytes) {
    std::lock_guard lock(mu_);
    // Compared with the room left, since held_ + bytes could wrap: with 90 of 100 held, 10 fits
    // and 11 is refused.
    if (bytes > total_ - std::min(held_, total_)) return false;
    auto it = sessions_.find(session);
    const size_t mine = it == sessions_.end() ? 0 : it->second;
    if (bytes > perSession_ - std::min(mine, perSession_)) return false;
    // Added only after both checks, so a refusal leaves no empty entry.
    if (it == sessions_.end()) it = sessions_.emplace(session, 0).first;
    it->second += bytes;
    held_ += bytes;
    return true;
}

void RetransmissionBudget::Give(const void* session, size_t bytes) {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(session);
    if (it == sessions_.end()) return;
    // Capped at the session's own count: giving 50 when it holds 30 lowers both counts by 30.
    const size_t n = std::min(bytes, it->second);
    it->second -= n;
    held_ -= std::min(n, held_);
    if (it->second == 0) sessions_.erase(it);
}

size_t RetransmissionBudget::HeldBy(const void* session) const {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(session);
    return it == sessions_.end() ? 0 : it->second;
}

size_t RetransmissionBudget::Held() const {
    std::lock_guard lock(mu_);
    return held_;
}

}  // namespace velmora::subscriptions
