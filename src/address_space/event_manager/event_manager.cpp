#include "address_space/event_manager/event_manager.h"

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

// The bit of an attribute id in the set of hooked attributes.
constexpr uint64_t AttributeBit(uint32_t attributeId) { return uint64_t{1} << (attributeId < 63 ? attributeId : 63); }

}  // namespace

ui::AcceptEvent EventManager::GetAcceptEvent() const {
    std::lock_guard lock(mu_);
    return accept_;
}

ui::SecureChannelCloseEvent EventManager::GetCloseChannelEvent() const {
    std::lock_guard lock(mu_);
    return closeChannel_;
}

ui::ReadEvent EventManager::GetReadEvent(const tns::ReadValueId& id) const {
    if (!(hookedReadAttributes_.load(std::memory_order_acquire) & AttributeBit(static_cast<uint32_t>(id.AttributeId))))
        return {};
    std::lock_guard lock(mu_);
    std::shared_ptr<const ui::ReadEvent> hook = Find(read_, id.NodeId, static_cast<uint32_t>(id.AttributeId));
    return hook ? *hook : ui::ReadEvent{};
}

void EventManager::RunReadEvent(std::stop_token ctx, ui::Application& app, const tns::ReadValueId& id) const {
    if (!(hookedReadAttributes_.load(std::memory_order_acquire) & AttributeBit(static_cast<uint32_t>(id.AttributeId))))
        return;
    std::shared_ptr<const ui::ReadEvent> hook;
    {
        std::lock_guard lock(mu_);
        hook = Find(read_, id.NodeId, static_cast<uint32_t>(id.AttributeId));
    }
    if (hook && *hook) (void)(*hook)(std::move(ctx), app, id);
}

ui::WriteEvent EventManager::GetWriteEvent(const tns::WriteValue& value) const {
    std::lock_guard lock(mu_);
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
    Store(read_, id, attributeId, std::make_shared<const ui::ReadEvent>(std::move(hook)));
    hookedReadAttributes_.fetch_or(AttributeBit(attributeId), std::memory_order_release);
}

void EventManager::SetWriteEvent(const ua::NodeId& id, uint32_t attributeId, ui::WriteEvent hook) {
    std::lock_guard lock(mu_);
    Store(write_, id, attributeId, std::move(hook));
}

std::shared_ptr<EventManager> New() { return std::make_shared<EventManager>(); }

}  // namespace velmora::event_manager
