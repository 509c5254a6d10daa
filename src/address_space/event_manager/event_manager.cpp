#include "address_space/event_manager/event_manager.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "messages/tns/read_write.h"

namespace velmora::event_manager {
namespace {

// The outer map starts with room for this many nodes.
constexpr size_t kInitialNodes = 16;

template <class Map, class Hook>
void Store(std::optional<Map>& map, const ua::NodeId& id, uint32_t attributeId, Hook hook) {
    if (!map) {
        map.emplace();
        map->reserve(kInitialNodes);
    }
    (*map)[id.Text][attributeId] = std::move(hook);
}

template <class Map>
auto Find(const std::optional<Map>& map, const ua::NodeId& id, uint32_t attributeId) ->
    typename Map::mapped_type::mapped_type {
    if (!map) return {};
    auto node = map->find(id.Text);
    if (node == map->end()) return {};
    auto hook = node->second.find(attributeId);
    if (hook == node->second.end()) return {};
    return hook->second;
}

// The read hook of the attribute among a node's, or nullptr.
template <class Hooks>
auto FindIn(const Hooks& hooks, uint32_t attributeId) -> typename Hooks::value_type::second_type {
    for (const auto& [attr, hook] : hooks)
        if (attr == attributeId) return hook;
    return nullptr;
}

// The numbers of read-hook slots, unique among all registries of the process.
uint64_t NewEpoch() {
    static std::atomic<uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

// The bit of an attribute id in the set of hooked attributes.
constexpr uint64_t AttributeBit(uint32_t attributeId) { return uint64_t{1} << (attributeId < 63 ? attributeId : 63); }

}  // namespace

EventManager::EventManager() : readEpoch_(NewEpoch()) {}

ui::AcceptEvent EventManager::GetAcceptEvent() const {
    std::shared_lock lock(mu_);
    return accept_;
}

ui::SecureChannelCloseEvent EventManager::GetCloseChannelEvent() const {
    std::shared_lock lock(mu_);
    return closeChannel_;
}

std::atomic<const EventManager::ReadNode*>& EventManager::SlotOf(const ReadTable& t, uint64_t key,
                                                                 std::string_view text) {
    const size_t mask = t.Slots.size() - 1;
    for (size_t i = key & mask;; i = (i + 1) & mask) {
        auto& slot = const_cast<std::atomic<const ReadNode*>&>(t.Slots[i]);
        const ReadNode* n = slot.load(std::memory_order_acquire);
        // At most half full: an empty slot ends every probe.
        if (!n || (n->Key == key && n->Text == text)) return slot;
    }
}

const ui::ReadEvent* EventManager::FindReadEvent(const tns::ReadValueId& id) const {
    const auto attr = static_cast<uint32_t>(id.AttributeId);
    if (!(hookedReadAttributes_.load(std::memory_order_acquire) & AttributeBit(attr))) return nullptr;
    const ReadTable* t = read_.load(std::memory_order_acquire);
    if (!t) return nullptr;
    const std::string& text = id.NodeId.Text;
    const uint64_t key = KeyOf(text);
    if (!t->MayHold(key)) return nullptr;
    const ReadNode* n = SlotOf(*t, key, text).load(std::memory_order_acquire);
    return n ? FindIn(n->Hooks, attr) : nullptr;
}

ui::ReadEvent EventManager::GetReadEvent(const tns::ReadValueId& id) const {
    const ui::ReadEvent* hook = FindReadEvent(id);
    return hook ? *hook : ui::ReadEvent{};
}

ui::ReadHookSlot EventManager::FindReadHook(const tns::ReadValueId& id) const {
    // The number first: a hook registered during the lookup leaves the slot stale.
    const uint64_t epoch = ReadHooksEpoch();
    return {FindReadEvent(id), epoch};
}

void EventManager::RunReadEvent(const ui::RequestContext& ctx, ui::Application& app, const tns::ReadValueId& id) const {
    // Most reads are of attributes nothing hooks: they end here, before any call.
    if (!(hookedReadAttributes_.load(std::memory_order_acquire) & AttributeBit(static_cast<uint32_t>(id.AttributeId))))
        return;
    // The hook stays in readHooks_ for the registry's life, so no lock is needed to run it.
    const ui::ReadEvent* hook = FindReadEvent(id);
    if (hook && *hook) (void)(*hook)(ctx, app, id);
}

ui::WriteEvent EventManager::GetWriteEvent(const tns::WriteValue& value) const {
    std::shared_lock lock(mu_);
    return Find(write_, value.NodeId, value.AttributeId);
}

void EventManager::SetAcceptEvent(ui::AcceptEvent hook) {
    std::lock_guard lock(mu_);
    accept_ = std::move(hook);
}

void EventManager::SetCloseChannelEvent(ui::SecureChannelCloseEvent hook) {
    std::lock_guard lock(mu_);
    closeChannel_ = std::move(hook);
}

void EventManager::SetReadEvent(const ua::NodeId& id, uint32_t attributeId, ui::ReadEvent hook) {
    std::lock_guard lock(mu_);
    const ReadTable* t = read_.load(std::memory_order_relaxed);
    // Room for the node at most half full, in a new table when this one has none.
    if (!t || (readCount_ + 1) * 2 > t->Slots.size()) {
        auto grown = std::make_unique<ReadTable>(t ? t->Slots.size() * 2 : kInitialNodes * 2);
        if (t)
            for (const auto& slot : t->Slots)
                if (const ReadNode* n = slot.load(std::memory_order_relaxed)) {
                    grown->Note(n->Key);
                    SlotOf(*grown, n->Key, n->Text).store(n, std::memory_order_relaxed);
                }
        t = retiredTables_.emplace_back(std::move(grown)).get();
        read_.store(t, std::memory_order_release);  // whole before any lookup sees it
    }
    const ui::ReadEvent* stored = &readHooks_.emplace_back(std::move(hook));
    const uint64_t key = KeyOf(id.Text);
    std::atomic<const ReadNode*>& slot = SlotOf(*t, key, id.Text);
    const ReadNode* was = slot.load(std::memory_order_relaxed);
    auto node = std::make_unique<ReadNode>(ReadNode{key, id.Text, was ? was->Hooks : ReadHooks{}});
    ReadHooks& hooks = node->Hooks;
    auto same = std::find_if(hooks.begin(), hooks.end(), [&](const auto& h) { return h.first == attributeId; });
    if (same != hooks.end()) {
        same->second = stored;  // the replaced hook stays in readHooks_: a read may be running it
    } else {
        hooks.emplace_back(attributeId, stored);
    }
    if (!was) ++readCount_;
    const_cast<ReadTable*>(t)->Note(key);
    slot.store(retired_.emplace_back(std::move(node)).get(), std::memory_order_release);
    hookedReadAttributes_.fetch_or(AttributeBit(attributeId), std::memory_order_release);
    readEpoch_.store(NewEpoch(), std::memory_order_release);
}

void EventManager::SetWriteEvent(const ua::NodeId& id, uint32_t attributeId, ui::WriteEvent hook) {
    std::lock_guard lock(mu_);
    Store(write_, id, attributeId, std::move(hook));
}

std::shared_ptr<EventManager> New() { return std::make_shared<EventManager>(); }

}  // namespace velmora::event_manager
