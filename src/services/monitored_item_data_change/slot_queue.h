#pragma once
// A queue that holds its first value in place and moves to a ring buffer only when a
// second one comes. Most monitored items keep a single value at a time (queue size 1, one
// sample per publish cycle), and a ring per queue cost each of them a heap block.
// Values must test false when empty (null pointers): an empty slot is an empty value, so
// empty values are never pushed.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include "services/deque/deque.h"

namespace velmora::monitored_item_data_change {

template <class T>
class SlotQueue {
public:
    size_t Len() const { return ring_ ? ring_->Len() : (slot_ ? 1 : 0); }

    void PushBack(T v) {
        if (!ring_ && !slot_) {
            slot_ = std::move(v);
            return;
        }
        if (!ring_) {
            ring_ = std::make_unique<deque::Deque<T>>(2);
            ring_->PushBack(std::exchange(slot_, T{}));
        }
        ring_->PushBack(std::move(v));
    }
    T PopFront() {
        if (ring_) return ring_->PopFront();
        if (!slot_) Die("slot queue: PopFront() called on empty queue");
        return std::exchange(slot_, T{});
    }
    T PopBack() {
        if (ring_) return ring_->PopBack();
        if (!slot_) Die("slot queue: PopBack() called on empty queue");
        return std::exchange(slot_, T{});
    }
    T& Front() {
        if (ring_) return ring_->Front();
        if (!slot_) Die("slot queue: Front() called when empty");
        return slot_;
    }
    T& Back() {
        if (ring_) return ring_->Back();
        if (!slot_) Die("slot queue: Back() called when empty");
        return slot_;
    }
    // Empties the queue; a ring stays for the next burst.
    void Clear() {
        if (ring_) ring_->Clear();
        slot_ = T{};
    }
    // Back to the slot, its ring freed, when at most one value is held: for a queue whose
    // bound has become one.
    void Compact() {
        if (!ring_ || ring_->Len() > 1) return;
        T v = ring_->Len() > 0 ? ring_->PopFront() : T{};
        ring_.reset();
        slot_ = std::move(v);
    }
    // Whether the values are held in place (no ring).
    bool InPlace() const { return !ring_; }

private:
    [[noreturn]] static void Die(const char* what) {
        std::fprintf(stderr, "%s\n", what);
        std::abort();
    }

    T slot_{};
    std::unique_ptr<deque::Deque<T>> ring_;
};

}  // namespace velmora::monitored_item_data_change
