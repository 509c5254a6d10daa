#pragma once
// A double-ended queue on a ring buffer whose length is a power of two: pushes at the
// back, pops at either end, indexes by mask. It grows by doubling when full and shrinks
// by halving when a pop leaves it a quarter full, never below its smallest length.
// Popping or peeking an empty queue is a programming error and stops the process.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

namespace velmora::deque {

template <class T>
class Deque {
public:
    // `minCap` is the smallest buffer length, rounded up to a power of two; 0 means 16.
    explicit Deque(size_t minCap = 0) : minCap_(minCap) {}

    size_t Len() const { return count_; }

    void PushBack(T v) {
        if (count_ == buf_.size()) Grow();
        buf_[tail_] = std::move(v);
        tail_ = (tail_ + 1) & Mask();
        ++count_;
    }

    T PopFront() {
        if (count_ == 0) Die("deque: PopFront() called on empty queue");
        T v = std::exchange(buf_[head_], T{});
        head_ = (head_ + 1) & Mask();
        --count_;
        ShrinkIfSparse();
        return v;
    }

    T PopBack() {
        if (count_ == 0) Die("deque: PopBack() called on empty queue");
        tail_ = (tail_ - 1) & Mask();
        T v = std::exchange(buf_[tail_], T{});
        --count_;
        ShrinkIfSparse();
        return v;
    }

    T& Front() {
        if (count_ == 0) Die("deque: Front() called when empty");
        return buf_[head_];
    }
    T& Back() {
        if (count_ == 0) Die("deque: Back() called when empty");
        return buf_[(tail_ - 1) & Mask()];
    }
    // The i-th element from the front; i below Len().
    const T& At(size_t i) const { return buf_[(head_ + i) & Mask()]; }

    // Clears every slot and keeps the buffer.
    void Clear() {
        for (auto& v : buf_) v = T{};
        head_ = tail_ = count_ = 0;
    }

    // The buffer's length (0 before the first push).
    size_t Cap() const { return buf_.size(); }

private:
    [[noreturn]] static void Die(const char* what) {
        std::fprintf(stderr, "%s\n", what);
        std::abort();
    }
    size_t Mask() const { return buf_.size() - 1; }
    size_t MinCap() {
        if (minCap_ == 0) minCap_ = 16;
        size_t c = 1;
        while (c < minCap_) c <<= 1;
        return minCap_ = c;
    }
    void Resize(size_t length) {
        std::vector<T> next(length);
        for (size_t i = 0; i < count_; ++i) next[i] = std::move(buf_[(head_ + i) & Mask()]);
        buf_ = std::move(next);
        head_ = 0;
        tail_ = count_ & Mask();
    }
    void Grow() { Resize(buf_.empty() ? MinCap() : buf_.size() * 2); }
    void ShrinkIfSparse() {
        if (buf_.size() > MinCap() && count_ * 4 == buf_.size()) Resize(buf_.size() / 2);
    }

    std::vector<T> buf_;
    size_t head_ = 0;
    size_t tail_ = 0;
    size_t count_ = 0;
    size_t minCap_;
};

}  // namespace velmora::deque
