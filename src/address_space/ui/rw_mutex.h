#pragma once
// A reader-writer lock that lets a waiting writer in before new readers. The standard
// shared_mutex (glibc's default rwlock) prefers readers, so a store read by many service
// threads at once could keep a writer (a read hook, the Write service) waiting for as
// long as the reads go on. Not recursive: a thread that holds it shared must not take it
// again, which the stores never do (they call nothing while locked).
//
// The stores take it several times for every value a Read answers, nearly always without
// anyone else in the way, so taking and letting go is one atomic operation on one word,
// inline; only a thread that must wait goes to the mutex and condition variable, and a
// thread that lets go visits them only when someone waits there.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace velmora::ui {

class RwMutex {
public:
    RwMutex() = default;
    RwMutex(const RwMutex&) = delete;
    RwMutex& operator=(const RwMutex&) = delete;

    // The first try of each is inline: a free lock takes one compare-and-swap.
    void lock() {
        uint32_t s = 0;
        if (!state_.compare_exchange_strong(s, kWriter, std::memory_order_acquire, std::memory_order_relaxed)) [[unlikely]]
            LockSlow(s);
    }

    void unlock() {
        const uint32_t s = state_.fetch_and(~kWriter, std::memory_order_release);
        if (s & kSleepers) [[unlikely]]
            WakeAll();
    }

    void lock_shared() {
        uint32_t s = state_.load(std::memory_order_relaxed);
        if ((s & kWriter) ||
            !state_.compare_exchange_strong(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed)) [[unlikely]]
            LockSharedSlow(s);
    }

    void unlock_shared() {
        const uint32_t s = state_.fetch_sub(1, std::memory_order_release);
        // The last reader out lets a waiting writer in.
        if ((s & kReaders) == 1 && (s & kSleepers)) [[unlikely]]
            WakeAll();
    }

private:
    static constexpr uint32_t kReaders = (uint32_t{1} << 30) - 1;  // the count of readers in
    static constexpr uint32_t kWriter = uint32_t{1} << 30;         // a writer is in or on its way
    static constexpr uint32_t kSleepers = uint32_t{1} << 31;       // someone waits on cv_

    // `s`: the lock word as the inline try saw it.
    [[gnu::noinline]] void LockSlow(uint32_t s) {
        // First the writer mark, which one writer at a time holds; from then on no new
        // reader comes in.
        for (;;) {
            if (!(s & kWriter)) {
                if (state_.compare_exchange_weak(s, s | kWriter, std::memory_order_acquire, std::memory_order_relaxed))
                    break;
                continue;
            }
            s = Wait([](uint32_t v) { return !(v & kWriter); });
        }
        // Then the readers already in leave.
        while ((state_.load(std::memory_order_acquire) & kReaders) != 0)
            Wait([](uint32_t v) { return (v & kReaders) == 0; });
    }

    [[gnu::noinline]] void LockSharedSlow(uint32_t s) {
        for (;;) {
            if (!(s & kWriter)) {
                if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed))
                    return;
                continue;
            }
            s = Wait([](uint32_t v) { return !(v & kWriter); });
        }
    }

    // Waits until `ready` holds for the lock word and returns that word. A thread that
    // must wait marks the word under sleepMu_ before its last look at it, so the one
    // that changes the word next sees the mark and wakes it.
    template <class Ready>
    uint32_t Wait(Ready ready) {
        // Holders keep the lock for a few hundred instructions: a short spin usually ends
        // the wait without sleeping.
        for (int i = 0; i < 128; ++i) {
            const uint32_t s = state_.load(std::memory_order_relaxed);
            if (ready(s)) return s;
            __builtin_ia32_pause();
        }
        std::unique_lock lock(sleepMu_);
        for (;;) {
            const uint32_t s = state_.fetch_or(kSleepers, std::memory_order_seq_cst) | kSleepers;
            if (ready(s)) return s;
            cv_.wait(lock);
        }
    }

    [[gnu::noinline]] void WakeAll() {
        {
            std::lock_guard lock(sleepMu_);
            // Every sleeper wakes and marks the word again if it still has to wait.
            state_.fetch_and(~kSleepers, std::memory_order_relaxed);
        }
        cv_.notify_all();
    }

    std::atomic<uint32_t> state_{0};
    // Lock order: a leaf lock of this object, taken only to sleep and to wake sleepers,
    // never while a caller's section runs on it.
    std::mutex sleepMu_;
    std::condition_variable cv_;
};

}  // namespace velmora::ui
