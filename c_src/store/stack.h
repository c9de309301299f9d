// A growable stack for whole-subtree walks: trees can be far deeper than the
// C stack allows, so those walks never recurse. Memory comes from enif_alloc
// (no exceptions); short walks stay in the inline storage. Also the
// growable array of plain records wherever one is needed.
#pragma once

#include <erl_nif.h>

#include <cstddef>
#include <cstring>
#include <type_traits>

template <typename T, size_t Inline = 64>
class walk_stack {
    static_assert(std::is_trivially_copyable_v<T>, "frames are plain records");

public:
    walk_stack() = default;
    walk_stack(const walk_stack&) = delete;
    walk_stack& operator=(const walk_stack&) = delete;
    ~walk_stack() {
        if (data_ != inline_) enif_free(data_);
    }

    bool empty() const { return size_ == 0; }
    T& top() { return data_[size_ - 1]; }
    void pop() { size_--; }
    // Read from the bottom: a stack that records a path down.
    size_t size() const { return size_; }
    const T& operator[](size_t i) const { return data_[i]; }
    T& operator[](size_t i) { return data_[i]; }
    void push(const T& v) {
        if (size_ == cap_) grow();
        data_[size_++] = v;
    }

private:
    void grow() {
        size_t cap = cap_ * 2;
        auto* d = static_cast<T*>(enif_alloc(cap * sizeof(T)));
        std::memcpy(static_cast<void*>(d), data_, size_ * sizeof(T));
        if (data_ != inline_) enif_free(data_);
        data_ = d;
        cap_ = cap;
    }

    T inline_[Inline];
    T* data_ = inline_;
    size_t size_ = 0;
    size_t cap_ = Inline;
};
