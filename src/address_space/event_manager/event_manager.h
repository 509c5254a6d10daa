#pragma once
// The server's registry of read, write, accept and close-channel hooks.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "address_space/ui/event_manager.h"

namespace velmora::event_manager {

class EventManager final : public ui::EventManager {
public:
    ui::AcceptEvent GetAcceptEvent() const override;
    ui::SecureChannelCloseEvent GetCloseChannelEvent() const override;
    ui::ReadEvent GetReadEvent(const tns::ReadValueId& id) const override;
    void RunReadEvent(std::stop_token ctx, ui::Application& app, const tns::ReadValueId& id) const override;
    ui::WriteEvent GetWriteEvent(const tns::WriteValue& value) const override;
    void SetAcceptEvent(ui::AcceptEvent hook) override;
    void SetCloseChannelEvent(ui::SecureChannelCloseEvent hook) override;
    void SetReadEvent(const ua::NodeId& id, uint32_t attributeId, ui::ReadEvent hook) override;
    void SetWriteEvent(const ua::NodeId& id, uint32_t attributeId, ui::WriteEvent hook) override;

private:
    // node id text -> attribute id -> hook
    template <class Hook>
    using HookMap = std::unordered_map<std::string, std::unordered_map<uint32_t, Hook>>;

    // Lock order: a leaf lock, held only for the map access and never while a hook
    // runs, so a hook may call back into the registry.
    mutable std::mutex mu_;
    std::optional<HookMap<ui::WriteEvent>> write_;  // absent until the first SetWriteEvent
    // Read hooks run on every read of their node, so they are shared, not copied.
    std::optional<HookMap<std::shared_ptr<const ui::ReadEvent>>> read_;  // absent until the first SetReadEvent
    // One bit per attribute id (ids from 63 share the last) for which some node has a read
    // hook: set under mu_, never cleared, read without it. Nearly every read is of an
    // attribute no node hooks (BrowseName, DisplayName, ...), and those skip the lock and
    // the two lookups.
    std::atomic<uint64_t> hookedReadAttributes_{0};
    ui::AcceptEvent accept_;
    ui::SecureChannelCloseEvent closeChannel_;
};

// A new, empty registry.
std::shared_ptr<EventManager> New();

}  // namespace velmora::event_manager
