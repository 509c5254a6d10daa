#pragma once
// InlineList: the values of a variant of a small fixed-size element type.
//
// Nearly every variant holds a single number, status or time-stamp. A std::vector would
// put that one value in a heap block of its own; this list keeps up to 16 bytes of values
// inside itself and moves to a heap-held std::vector only beyond that. The heap form is
// the vector itself, so an array handed over as a std::vector is moved in, never copied,
// and the list stays as large as a std::vector (24 bytes). Booleans are plain bools here,
// not the bits of a std::vector<bool>.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "types/opc/datetime.h"
#include "types/status_code/status_code.h"
#include "types/ua/guid.h"

namespace velmora::ua {

// Element types kept inline: Boolean, the numbers, DateTime, Guid and StatusCode. (Named
// one by one: the variant's record element types are still incomplete where it asks.)
template <class T>
inline constexpr bool kInlineElement = std::is_arithmetic_v<T> || std::is_same_v<T, opc::DateTime> ||
                                       std::is_same_v<T, Guid> || std::is_same_v<T, status_code::StatusCode>;

// The heap form of a Boolean list: a growable block of plain bools, which hands out
// element addresses as the other lists do (a std::vector<bool> packs bits and cannot).
class BoolBlock {
public:
    BoolBlock() = default;
    BoolBlock(const bool* first, const bool* last) { assign(first, last); }
    BoolBlock(const BoolBlock&) = delete;
    BoolBlock& operator=(const BoolBlock&) = delete;
    ~BoolBlock() { delete[] data_; }

    size_t size() const { return size_; }
    bool* data() { return data_; }
    const bool* data() const { return data_; }
    void reserve(size_t n) {
        if (n <= cap_) return;
        bool* p = new bool[n];
        std::copy(data_, data_ + size_, p);
        delete[] data_;
        data_ = p;
        cap_ = n;
    }
    void push_back(bool v) {
        if (size_ == cap_) reserve(std::max<size_t>(2 * cap_, 32));
        data_[size_++] = v;
    }
    void pop_back() { --size_; }
    void resize(size_t n, bool v) {
        reserve(n);
        for (size_t i = size_; i < n; ++i) data_[i] = v;
        size_ = n;
    }
    void clear() { size_ = 0; }
    void assign(const bool* first, const bool* last) {
        const size_t n = static_cast<size_t>(last - first);
        clear();
        reserve(n);
        std::copy(first, last, data_);
        size_ = n;
    }

private:
    bool* data_ = nullptr;
    size_t size_ = 0;
    size_t cap_ = 0;
};

template <class T>
class InlineList {
    static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= 16 && alignof(T) <= alignof(void*));

public:
    using value_type = T;
    using size_type = size_t;
    using difference_type = std::ptrdiff_t;
    using reference = T&;
    using const_reference = const T&;
    using pointer = T*;
    using const_pointer = const T*;
    using iterator = T*;
    using const_iterator = const T*;

    // The number of values held inline.
    static constexpr size_t kInline = 16 / sizeof(T);

    InlineList() noexcept : heap_(nullptr) {}
    explicit InlineList(size_t n) : InlineList() { resize(n); }
    InlineList(size_t n, const T& v) : InlineList() { resize(n, v); }
    InlineList(std::initializer_list<T> v) : InlineList() { Assign(v.begin(), v.size()); }
    // A vector beyond the inline room becomes the heap form as it stands (Booleans, packed
    // as bits in a vector, are copied).
    InlineList(std::vector<T>&& v) : InlineList() {  // NOLINT: implicit, as a vector converts
        if constexpr (std::is_same_v<T, bool>) {
            AssignBits(v);
        } else if (v.size() <= kInline) {
            Assign(v.data(), v.size());
        } else {
            heap_ = new Heap(std::move(v));
            n_ = kOnHeap;
        }
    }
    InlineList(const std::vector<T>& v) : InlineList() {  // NOLINT
        if constexpr (std::is_same_v<T, bool>) {
            AssignBits(v);
        } else {
            Assign(v.data(), v.size());
        }
    }
    InlineList(const InlineList& o) : InlineList() { Assign(o.data(), o.size()); }
    InlineList(InlineList&& o) noexcept : InlineList() { Take(o); }
    InlineList& operator=(const InlineList& o) {
        if (this != &o) Assign(o.data(), o.size());
        return *this;
    }
    InlineList& operator=(InlineList&& o) noexcept {
        if (this != &o) {
            Release();
            Take(o);
        }
        return *this;
    }
    ~InlineList() { Release(); }

    // Forced inline: the codecs ask these for every value they write, and the compiler's
    // inlining budget for a whole library's translation unit is spent before they are
    // reached. Without the attributes a Read response encodes 14% slower, a Publish
    // response 13% (bench/value_bench).
    [[gnu::always_inline]] size_t size() const { return OnHeap() ? heap_->size() : n_; }
    [[gnu::always_inline]] bool empty() const { return size() == 0; }
    [[gnu::always_inline]] T* data() { return OnHeap() ? heap_->data() : items_; }
    [[gnu::always_inline]] const T* data() const { return OnHeap() ? heap_->data() : items_; }
    T& operator[](size_t i) { return data()[i]; }
    const T& operator[](size_t i) const { return data()[i]; }
    T* begin() { return data(); }
    T* end() { return data() + size(); }
    const T* begin() const { return data(); }
    const T* end() const { return data() + size(); }
    T& front() { return data()[0]; }
    const T& front() const { return data()[0]; }
    T& back() { return data()[size() - 1]; }
    const T& back() const { return data()[size() - 1]; }
    // Whether the values live in a heap block (for tests and diagnostics).
    [[gnu::always_inline]] bool OnHeap() const { return n_ == kOnHeap; }

    void push_back(const T& v) {
        if (!OnHeap() && n_ < kInline) {
            items_[n_++] = v;
            return;
        }
        const T copy = v;  // v may be one of the inline values moved below
        if (!OnHeap()) Spill(n_ + 1);
        heap_->push_back(copy);
    }
    template <class... A>
    T& emplace_back(A&&... a) {
        push_back(T(std::forward<A>(a)...));
        return back();
    }
    void pop_back() {
        if (OnHeap()) {
            heap_->pop_back();
        } else {
            --n_;
        }
    }
    void reserve(size_t n) {
        if (OnHeap()) {
            heap_->reserve(n);
        } else if (n > kInline) {
            Spill(n);
        }
    }
    void resize(size_t n) { resize(n, T{}); }
    void resize(size_t n, const T& v) {
        if (!OnHeap() && n <= kInline) {
            for (size_t i = n_; i < n; ++i) items_[i] = v;
            n_ = n;
            return;
        }
        const T copy = v;
        if (!OnHeap()) Spill(n);
        heap_->resize(n, copy);
    }
    // Drops the values; a heap block is kept for what follows, as a vector keeps it.
    void clear() {
        if (OnHeap()) {
            heap_->clear();
        } else {
            n_ = 0;
        }
    }

    friend bool operator==(const InlineList& a, const InlineList& b) { return Same(a.data(), a.size(), b.data(), b.size()); }
    friend bool operator==(const InlineList& a, const std::vector<T>& b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
    }

private:
    using Heap = std::conditional_t<std::is_same_v<T, bool>, BoolBlock, std::vector<T>>;
    static constexpr size_t kOnHeap = ~size_t{0};

    static bool Same(const T* a, size_t na, const T* b, size_t nb) { return na == nb && std::equal(a, a + na, b); }

    void AssignBits(const std::vector<bool>& v) {
        clear();
        reserve(v.size());
        for (bool b : v) push_back(b);
    }

    // Replaces the values by n values from p (which never points into this list).
    void Assign(const T* p, size_t n) {
        if (OnHeap()) {
            heap_->assign(p, p + n);
        } else if (n <= kInline) {
            std::copy(p, p + n, items_);
            n_ = n;
        } else {
            heap_ = new Heap(p, p + n);
            n_ = kOnHeap;
        }
    }
    // Moves the inline values into a heap vector with room for n. The block is owned
    // until the list takes it, so a failed reserve leaves the list as it was.
    void Spill(size_t n) {
        auto h = std::make_unique<Heap>();
        h->reserve(std::max(n, 2 * kInline));
        h->assign(items_, items_ + n_);
        heap_ = h.release();
        n_ = kOnHeap;
    }
    // Takes o's values, leaving o empty; this list holds nothing of its own.
    void Take(InlineList& o) {
        if (o.OnHeap()) {
            heap_ = o.heap_;
            n_ = kOnHeap;
            o.heap_ = nullptr;
            o.n_ = 0;
        } else {
            std::copy(o.items_, o.items_ + o.n_, items_);
            n_ = o.n_;
            o.n_ = 0;
        }
    }
    void Release() {
        if (OnHeap()) {
            delete heap_;
            heap_ = nullptr;
        }
        n_ = 0;
    }

    union {
        Heap* heap_;
        T items_[kInline];
    };
    size_t n_ = 0;  // the number of inline values, or kOnHeap
};

// The list a variant keeps its values of element type T in.
template <class T>
using ValueList = std::conditional_t<kInlineElement<T>, InlineList<T>, std::vector<T>>;

}  // namespace velmora::ua
