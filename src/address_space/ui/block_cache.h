#pragma once
// An allocator that keeps freed blocks in a list per thread, for values made on every read
// and freed by the thousand when a reply goes (the read hooks' Variants): glibc's own
// per-thread cache holds only a few blocks of a size, so a reply's worth of them goes
// through its slow paths both ways. A thread takes blocks from its own list and puts
// them back on its own list, whichever thread made them; nothing is shared, so no lock.
//
// Under AddressSanitizer nothing is kept, so a use after free is still caught.
#include <cstddef>
#include <new>

namespace velmora::ui {

namespace detail {

// The freed blocks of one size on one thread.
struct BlockList {
    struct Node {
        Node* Next;
    };
    Node* Head = nullptr;
    size_t Count = 0;
    bool Registered = false;  // the thread's Drain is in place
    bool Gone = false;        // the thread is ending: blocks go straight back to the heap

    void FreeAll() {
        while (Head) {
            Node* n = Head;
            Head = n->Next;
            ::operator delete(n);
        }
        Count = 0;
    }
};

// Empties the list when its thread ends. The list itself has no destructor, so a block
// freed by a later thread-local destructor still finds it (marked Gone) and not a dead
// object.
template <size_t Size>
struct BlockDrain {
    BlockList& List;
    ~BlockDrain() {
        List.FreeAll();
        List.Gone = true;
    }
};

}  // namespace detail

#if defined(__SANITIZE_ADDRESS__)
inline constexpr size_t kBlockCacheKept = 0;
#else
// Room for a reply of a thousand values and some; at most this many blocks of each size
// stay with a thread.
inline constexpr size_t kBlockCacheKept = 1024;
#endif

// The thread's list of free blocks of `Size` bytes (tests look into it).
template <size_t Size>
detail::BlockList& ThreadBlocks() {
    // Per thread: a cache of free memory, no request's data, taken without a lock.
    thread_local constinit detail::BlockList list{};
    return list;
}

// A standard allocator, for std::allocate_shared, that hands out one object at a time from
// the thread's list and gives blocks back to it.
template <class T>
struct BlockCacheAllocator {
    using value_type = T;
    static constexpr size_t kSize = sizeof(T) < sizeof(detail::BlockList::Node) ? sizeof(detail::BlockList::Node) : sizeof(T);
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "blocks come from plain operator new");

    BlockCacheAllocator() = default;
    template <class U>
    BlockCacheAllocator(const BlockCacheAllocator<U>&) noexcept {}

    T* allocate(size_t n) {
        if (n == 1) {
            detail::BlockList& list = ThreadBlocks<kSize>();
            if (detail::BlockList::Node* b = list.Head) {
                list.Head = b->Next;
                --list.Count;
                return reinterpret_cast<T*>(b);
            }
            return static_cast<T*>(::operator new(kSize));
        }
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }

    void deallocate(T* p, size_t n) noexcept {
        if (n == 1) {
            detail::BlockList& list = ThreadBlocks<kSize>();
            if (list.Count < kBlockCacheKept && !list.Gone) {
                if (!list.Registered) {
                    // Made on the thread's first kept block, so only threads that keep
                    // blocks pay for the destructor at their end.
                    // Per thread: frees this thread's list when the thread ends.
                    thread_local detail::BlockDrain<kSize> drain{list};
                    (void)drain;
                    list.Registered = true;
                }
                list.Head = ::new (static_cast<void*>(p)) detail::BlockList::Node{list.Head};
                ++list.Count;
                return;
            }
        }
        ::operator delete(p);
    }

    template <class U>
    bool operator==(const BlockCacheAllocator<U>&) const noexcept {
        return true;
    }
};

}  // namespace velmora::ui
