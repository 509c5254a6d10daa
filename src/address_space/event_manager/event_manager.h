#pragma once
// The server's registry of read, write, accept and close-channel hooks.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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


    // A node and its read hooks as a read finds them: made whole before it is published and
    // never changed after; a registration for the node publishes a new one in its place.
    struct ReadNode {
        uint64_t Key = 0;  // KeyOf(Text)
        std::string Text;
        ReadHooks Hooks;
    };
    // The read hooks by node, found without a lock: open addressing on the text's hash,
    // at most half full. Registrations (under mu_) fill empty slots or replace a slot's
    // node, and move to a table twice the size when it would be more than half full; a
    // lookup takes the table and each slot with one acquiring load. Nothing published is
    // ever freed while the registry lives (see retired_), so a lookup still running on an
    // old table or node reads it whole.
    //
    // Slots are found by a cheap key of the text (KeyOf: its length and its first, middle
    // and last eight bytes, mixed, rather than a hash of every byte): the texts are the
    // server's own node ids, and texts that share those bytes only make a probe longer.
    // Beside the slots, one bit per four of them for the key's upper half: a read of a
    // node without a hook nearly always finds its bit clear and ends there, without a
    // probe. A bit is set before its node's slot.
    struct ReadTable {
        // `n` a power of two of at least 16.
        explicit ReadTable(size_t n) : Slots(n), Filter(n / 16), FilterMask(n * 4 - 1) {}
        std::vector<std::atomic<const ReadNode*>> Slots;
        std::vector<std::atomic<uint64_t>> Filter;  // Slots.size() * 4 bits
        const uint64_t FilterMask;
        bool MayHold(uint64_t key) const {
            const uint64_t bit = (key >> 32) & FilterMask;
            return Filter[bit >> 6].load(std::memory_order_acquire) & (uint64_t{1} << (bit & 63));
        }
        void Note(uint64_t key) {
            const uint64_t bit = (key >> 32) & FilterMask;
            Filter[bit >> 6].fetch_or(uint64_t{1} << (bit & 63), std::memory_order_release);
        }
    };
    static uint64_t KeyOf(std::string_view text) {
        const size_t n = text.size();
        uint64_t first = 0, middle = 0, last = 0;
        if (n >= 8) {
            std::memcpy(&first, text.data(), 8);
            std::memcpy(&middle, text.data() + n / 2 - 4, 8);
            std::memcpy(&last, text.data() + n - 8, 8);
        } else {
            for (size_t i = 0; i < n; ++i) first = first << 8 | static_cast<unsigned char>(text[i]);
        }
        uint64_t k = (first * 0x9E3779B97F4A7C15ull) ^ (middle * 0xD6E8FEB86659FD93ull) ^
                     (last * 0xC2B2AE3D27D4EB4Full) ^ n;
        k = (k ^ (k >> 31)) * 0xBF58476D1CE4E5B9ull;
        return k ^ (k >> 29);
    }
    // The slot of `text` (key `key`) in `t`: its node's, or the empty one where it would go.
    static std::atomic<const ReadNode*>& SlotOf(const ReadTable& t, uint64_t key, std::string_view text);

    // Lock order: a leaf lock, held only for the map access and never while a hook
    // runs, so a hook may call back into the registry. Registrations hold it; read-hook
    // lookups take no lock.
    mutable ui::RwMutex mu_;
    std::optional<HookMap<ui::WriteEvent>> write_;  // absent until the first SetWriteEvent
    // The table lookups use; null until the first SetReadEvent. Written under mu_.
    std::atomic<const ReadTable*> read_{nullptr};
    size_t readCount_ = 0;  // nodes in read_, under mu_
    // Every table and node ever published, under mu_.
    std::deque<std::unique_ptr<const ReadTable>> retiredTables_;
    std::deque<std::unique_ptr<const ReadNode>> retired_;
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
