#include "address_space/ui/subtype_cache.h"

#include <cstring>
#include <mutex>
#include <shared_mutex>

namespace velmora::ui {

namespace {

size_t KeySize(std::string_view subtype, std::string_view supertype) {
    return sizeof(uint16_t) + sizeof(uint32_t) + subtype.size() + supertype.size();
}

// The step limit, the subtype's length, then both texts: no two triples share a key,
// whatever bytes the ids hold. Writes KeySize bytes.
void PutKey(char* at, std::string_view subtype, std::string_view supertype, uint16_t steps) {
    const auto n = static_cast<uint32_t>(subtype.size());
    std::memcpy(at, &steps, sizeof steps);
    std::memcpy(at += sizeof steps, &n, sizeof n);
    std::memcpy(at += sizeof n, subtype.data(), subtype.size());
    std::memcpy(at + subtype.size(), supertype.data(), supertype.size());
}

}  // namespace

std::string SubtypeCache::Key(std::string_view subtype, std::string_view supertype, uint16_t steps) {
    std::string key(KeySize(subtype, supertype), '\0');
    PutKey(key.data(), subtype, supertype, steps);
    return key;
}

std::optional<bool> SubtypeCache::Find(const Stamp& stamp, std::string_view subtype, std::string_view supertype,
                                       uint16_t steps) const {
    // Every browse asks this: the key of usual ids is laid out on the stack, not in a string.
    char room[64];
    std::string longKey;
    std::string_view key;
    if (const size_t size = KeySize(subtype, supertype); size <= sizeof room) {
        PutKey(room, subtype, supertype, steps);
        key = std::string_view(room, size);
    } else {
        longKey = Key(subtype, supertype, steps);
        key = longKey;
    }
    std::shared_lock lock(mu_);
    if (!(stamp_ == stamp)) return std::nullopt;
    auto it = answers_.find(key);
    if (it == answers_.end()) return std::nullopt;
    return it->second;
}

void SubtypeCache::Store(const Stamp& stamp, std::string_view subtype, std::string_view supertype, uint16_t steps,
                         bool answer) {
    std::string key = Key(subtype, supertype, steps);
    decltype(answers_) dropped;  // freed after the lock is let go
    std::unique_lock lock(mu_);
    if (!(stamp_ == stamp)) {
        // Both parts only grow: an older stamp means the answer may already be stale.
        if (stamp.Hierarchy < stamp_.Hierarchy || stamp.Epoch < stamp_.Epoch) return;
        stamp_ = stamp;
        dropped.swap(answers_);
    }
    // (dropped is still empty here: a stamp change leaves answers_ empty.)
    if (answers_.size() >= kMaxAnswers) dropped.swap(answers_);
    answers_.emplace(std::move(key), answer);
}

size_t SubtypeCache::Size() const {
    std::shared_lock lock(mu_);
    return answers_.size();
}

}  // namespace velmora::ui
