#include "app/event.h"

namespace velmora::event {

int EventSystemT::Attach(Observer observer) {
    auto entry = std::make_shared<const Observer>(std::move(observer));
    std::lock_guard lock(mu_);
    auto next = std::make_shared<Table>(*table_);
    // With every key in use this would spin for ever; two thousand million observers are
    // not a case a process lives to see.
    while (next->contains(count_)) count_ = count_ == MaxKey ? 0 : count_ + 1;
    int key = count_;
    count_ = count_ == MaxKey ? 0 : count_ + 1;
    next->emplace(key, std::move(entry));
    table_ = std::move(next);
    return key;
}

void EventSystemT::Detach(int key) {
    std::lock_guard lock(mu_);
    if (!table_->contains(key)) return;
    auto next = std::make_shared<Table>(*table_);
    next->erase(key);
    table_ = std::move(next);
}

void EventSystemT::Send(int type, const pdb::Value& payload) {
    std::shared_ptr<const Table> snapshot;
    {
        std::lock_guard lock(mu_);
        snapshot = table_;
    }
    for (const auto& [key, observer] : *snapshot) (*observer)(type, payload);
}

}  // namespace velmora::event
