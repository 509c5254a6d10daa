#pragma once
// The process's memory as the system sees it: large buffers that give their pages back
// when they go, a bound on the allocator's per-thread arenas, and giving the heap's free
// pages back once the connections of a burst have ended. A server with a thread per
// connection would otherwise keep the high-water mark of its busiest moment for good.
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace velmora::memory {

// Bytes mapped from the system for one buffer: zero-filled, costing memory only for the
// pages that are touched, and returned whole when the block goes (freed heap memory would
// stay with the process). Under AddressSanitizer the bytes come from the heap, so that
// overruns are still caught. A block whose memory cannot be had is empty.
class PageBlock {
public:
    PageBlock() = default;
    explicit PageBlock(size_t size);
    ~PageBlock();
    PageBlock(PageBlock&& o) noexcept : data_(o.data_), size_(o.size_) {
        o.data_ = nullptr;
        o.size_ = 0;
    }
    PageBlock& operator=(PageBlock&& o) noexcept;
    PageBlock(const PageBlock&) = delete;
    PageBlock& operator=(const PageBlock&) = delete;

    uint8_t* Data() const { return data_; }
    size_t Size() const { return size_; }
    bool Empty() const { return size_ == 0; }

private:
    void Free();
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

// The arenas the allocator may make for its threads: one per processor the program may
// run on (processors::Allowed) and at least two. Its default (eight per processor) lets a thousand connection threads spread their
// small allocations over dozens of heaps whose free pages none of the others can use.
size_t ArenaLimit();
// Applies ArenaLimit once per process; takes effect for arenas not yet made, so it is
// called before the threads that would make them start.
void BoundArenas();

// Blocks of at least this many bytes are mapped from the system on their own and
// returned when freed; a heap keeps at most as much free memory at its top. Above what one
// request of a thousand nodes allocates at once, so that such requests reuse their heap's
// pages instead of mapping, faulting in and unmapping each block anew.
inline constexpr size_t LargeBlock = size_t(1) << 20;
// Fixes both bounds at LargeBlock, once per process. The allocator's default raises the
// mapping bound to the size of each mapped block freed (up to 32 MB) and its heaps' trim
// bound to twice that: after one large answer (a day of history, megabytes), the next
// ones of that size are carved from the per-thread heaps, whose free tops below the
// raised bound stay with the process, and GiveBackFreePages does not shrink them. Four
// connections that each built such an answer at once kept 80 MB so.
void KeepLargeBlocksMapped();

// Hands the free pages of every heap back to the system.
void GiveBackFreePages();

// Counts live units of work that each hold memory of their own (connections) and gives
// the heaps' free pages back as they end: whenever as many have ended since the last
// give-back as are still live, or FreedMark bytes of what they held (unfinished
// messages, reported with Freed) were let go since. A burst that winds down costs a few
// give-backs (at half, a quarter, ... of its peak), the last one when it is over unless
// others stay connected, and then at most FreedMark bytes of it wait for the next; a
// steady load with one client coming and going costs one per end of it.
class GiveBackAfterBurst {
public:
    static constexpr size_t FreedMark = size_t(16) << 20;

    void Started();
    void Ended();
    // Large memory of a live or ending unit let go (counted at the next end).
    void Freed(size_t bytes) { freedSince_.fetch_add(bytes, std::memory_order_relaxed); }
    size_t Live() const { return live_.load(std::memory_order_relaxed); }
    // Give-backs run so far, and what ended and was let go since the last (tests).
    uint64_t GiveBacks() const { return giveBacks_.load(std::memory_order_relaxed); }
    size_t EndedSince() const { return endedSince_.load(std::memory_order_relaxed); }
    size_t FreedSince() const { return freedSince_.load(std::memory_order_relaxed); }

private:
    std::atomic<size_t> live_{0};
    std::atomic<size_t> endedSince_{0};
    std::atomic<size_t> freedSince_{0};
    std::atomic<uint64_t> giveBacks_{0};
};

// The process's one tracker of OPC UA connections.
GiveBackAfterBurst& Connections();

}  // namespace velmora::memory
