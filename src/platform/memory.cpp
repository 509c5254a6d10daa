#include "platform/memory.h"

#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "platform/processors.h"

namespace velmora::memory {

PageBlock::PageBlock(size_t size) {
    if (size == 0) return;
#if defined(__SANITIZE_ADDRESS__)
    void* p = std::calloc(size, 1);
    if (!p) return;
#else
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
#endif
    data_ = static_cast<uint8_t*>(p);
    size_ = size;
}

PageBlock::~PageBlock() { Free(); }

PageBlock& PageBlock::operator=(PageBlock&& o) noexcept {
    if (this != &o) {
        Free();
        data_ = o.data_;
        size_ = o.size_;
        o.data_ = nullptr;
        o.size_ = 0;
    }
    return *this;
}

void PageBlock::Free() {
    if (!data_) return;
#if defined(__SANITIZE_ADDRESS__)
    std::free(data_);
#else
    ::munmap(data_, size_);
#endif
    data_ = nullptr;
    size_ = 0;
}

size_t ArenaLimit() { return std::max<size_t>(2, static_cast<size_t>(std::max(processors::Allowed(), 0))); }

void BoundArenas() {
    static std::once_flag once;
    std::call_once(once, [] { (void)::mallopt(M_ARENA_MAX, static_cast<int>(ArenaLimit())); });
}

void KeepLargeBlocksMapped() {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    static std::once_flag once;
    // Setting either bound at all stops the allocator from raising both.
    std::call_once(once, [] {
        (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(LargeBlock));
        (void)::mallopt(M_TRIM_THRESHOLD, static_cast<int>(LargeBlock));
    });
#endif
}

void GiveBackFreePages() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitizer's allocator holds the heap; glibc's was never set up, and trimming it
    // from two threads at once sets it up racily and crashes.
#else
    (void)::malloc_trim(0);
#endif
}

void GiveBackAfterBurst::Started() { live_.fetch_add(1, std::memory_order_relaxed); }

void GiveBackAfterBurst::Ended() {
    const size_t live = live_.fetch_sub(1, std::memory_order_relaxed) - 1;
    size_t ended = endedSince_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (ended < std::max<size_t>(live, 1) && freedSince_.load(std::memory_order_relaxed) < FreedMark) return;
    // One of the ends that meet the mark at once gives back; the others' ends count
    // toward the next.
    if (!endedSince_.compare_exchange_strong(ended, 0, std::memory_order_relaxed)) return;
    freedSince_.store(0, std::memory_order_relaxed);
    GiveBackFreePages();
    giveBacks_.fetch_add(1, std::memory_order_relaxed);
}

GiveBackAfterBurst& Connections() {
    static GiveBackAfterBurst c;
    return c;
}

}  // namespace velmora::memory
