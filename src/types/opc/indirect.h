#pragma once
// Indirect<T>: an optional value held on the heap, copied deeply.
//
// Recursive records need it (a diagnostic info holds an inner diagnostic info), and it
// keeps "absent" apart from "present and empty". T may be incomplete where Indirect<T>
// is declared; it must be complete where the value is copied, compared or destroyed.
#include <cstddef>
#include <memory>
#include <utility>

namespace velmora::opc {

template <class T>
class Indirect {
public:
    Indirect() = default;
    Indirect(std::nullptr_t) {}
    Indirect(T v) : p_(std::make_unique<T>(std::move(v))) {}
    Indirect(const Indirect& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
    Indirect(Indirect&&) noexcept = default;
    Indirect& operator=(const Indirect& o) {
        if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
        return *this;
    }
    Indirect& operator=(Indirect&&) noexcept = default;
    Indirect& operator=(std::nullptr_t) {
        p_.reset();
        return *this;
    }
    ~Indirect() = default;

    explicit operator bool() const { return p_ != nullptr; }
    bool has_value() const { return p_ != nullptr; }
    T* get() { return p_.get(); }
    const T* get() const { return p_.get(); }
    T& operator*() { return *p_; }
    const T& operator*() const { return *p_; }
    T* operator->() { return p_.get(); }
    const T* operator->() const { return p_.get(); }

    template <class... A>
    T& emplace(A&&... a) {
        p_ = std::make_unique<T>(std::forward<A>(a)...);
        return *p_;
    }
    void reset() { p_.reset(); }

    // Two absent values are equal; an absent and a present one differ; present values
    // compare as values.
    friend bool operator==(const Indirect& a, const Indirect& b) {
        if (!a.p_ || !b.p_) return !a.p_ && !b.p_;
        return *a.p_ == *b.p_;
    }

private:
    std::unique_ptr<T> p_;
};

}  // namespace velmora::opc
