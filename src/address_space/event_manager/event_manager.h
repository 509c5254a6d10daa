#pragma once
// The server's registry of read, write, accept and close-channel hooks.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "address_space/ui/event_manager.h"
#include "address_space/ui/rw_mutex.h"

namespace velmora::event_manager {

class EventManager final : public ui::EventManager {
public:
    ui::AcceptEvent GetAcceptEvent() const override;
    ui::SecureChannelCloseEvent GetCloseChannelEvent() const override;
    ui::ReadEvent GetReadEvent(const tns::ReadValueId& id) const override;
    uint64_t ReadHooksEpoch() const override { return readEpoch_.load(std::memory_order_acquire); }
    ui::ReadHookSlot FindReadHook(const tns::ReadValueId& id) const override;
    void RunReadEvent(const ui::RequestContext& ctx, ui::Application& app, const tns::ReadValueId& id) const override;
    ui::WriteEvent GetWriteEvent(const tns::WriteValue& value) const override;
    void SetAcceptEvent(ui::AcceptEvent hook) override;
    void SetCloseChannelEvent(ui::SecureChannelCloseEvent hook) override;
    void SetReadEvent(const ua::NodeId& id, uint32_t attributeId, ui::ReadEvent hook) override;
    void SetWriteEvent(const ua::NodeId& id, uint32_t attributeId, ui::WriteEvent hook) override;

    EventManager();

private:
    // The registered read hook of the value's node and attribute, or nullptr; it stays
    // valid for the registry's life.
    const ui::ReadEvent* FindReadEvent(const tns::ReadValueId& id) const;

    // node id text -> attribute id -> hook
    template <class Hook>
    using HookMap = std::unordered_map<std::string, std::unordered_map<uint32_t, Hook>>;

    // A node's read hooks: nodes carry one or two, so a short list beats a second map.
    using ReadHooks = std::vector<std::pair<uint32_t, const ui::ReadEvent*>>;

    // Lock order: a leaf lock, held only for the map access and never while a hook
    // runs, so a hook may call back into the registry. Lookups (every read of a hooked
    // attribute) hold it shared, registrations exclusively.
    mutable ui::RwMutex mu_;
    std::optional<HookMap<ui::WriteEvent>> write_;  // absent until the first SetWriteEvent
    // node id text -> its read hooks; absent until the first SetReadEvent.
    std::optional<std::unordered_map<std::string, ReadHooks>> read_;
    // Every read hook ever registered, also the ones a later registration replaced: a hook
    // stays where it is for the registry's life, so a read runs it through a plain pointer
    // after letting the lock go, with no reference count to move on every read. Hooks are
    // registered while the server is built, so the replaced ones cost next to nothing.
    std::deque<ui::ReadEvent> readHooks_;  // under mu_ (the elements themselves never change)
    // One bit per attribute id (ids from 63 share the last) for which some node has a read
    // hook: set under mu_, never cleared, read without it. Nearly every read is of an
    // attribute no node hooks (BrowseName, DisplayName, ...), and those skip the lock and
    // the two lookups.
    std::atomic<uint64_t> hookedReadAttributes_{0};
    // The number of the read hooks as registered now: set anew under mu_ at every
    // registration, read without it.
    std::atomic<uint64_t> readEpoch_;
    ui::AcceptEvent accept_;
    ui::SecureChannelCloseEvent closeChannel_;
};

// A new, empty registry.
std::shared_ptr<EventManager> New();

}  // namespace velmora::event_manager
