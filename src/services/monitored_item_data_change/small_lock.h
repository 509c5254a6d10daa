#pragma once
// A mutex in four bytes, for objects made by the ten thousand: a monitored item's lock is
// held for a few field updates at a time and almost never contended, so a 56-byte
// reader-writer lock per item bought nothing but memory. Three states: free, held, held
// with waiters; only an unlock that may have waiters wakes one (a futex underneath).
#include <atomic>
#include <cstdint>

namespace velmora::monitored_item_data_change {

class SmallLock {
public:
    SmallLock() = default;
    SmallLock(const SmallLock&) = delete;
    SmallLock& operator=(const SmallLock&) = delete;

    void lock() {
        uint32_t c = kFree;
        if (state_.compare_exchange_strong(c, kHeld, std::memory_order_acquire, std::memory_order_relaxed)) return;
        // Contended: mark waiters, then sleep until the holder lets go.
        if (c != kWaited) c = state_.exchange(kWaited, std::memory_order_acquire);
        while (c != kFree) {
            state_.wait(kWaited, std::memory_order_relaxed);
            c = state_.exchange(kWaited, std::memory_order_acquire);
        }
    }
    bool try_lock() {
        uint32_t c = kFree;
        return state_.compare_exchange_strong(c, kHeld, std::memory_order_acquire, std::memory_order_relaxed);
    }
    void unlock() {
        if (state_.exchange(kFree, std::memory_order_release) == kWaited) state_.notify_one();
    }

private:
    static constexpr uint32_t kFree = 0, kHeld = 1, kWaited = 2;
    std::atomic<uint32_t> state_{kFree};
};

}  // namespace velmora::monitored_item_data_change
