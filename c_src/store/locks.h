// RAII holders of the store's big-reader lock and a cursor's spin lock, so
// that no return path can leave a lock held. Release order is the reverse of
// acquisition: declare the store lock first, the cursor lock after it.
#pragma once

#include "brlock.h"

enum class lock_mode { shared, exclusive };

// The store's lock, in one block of the runtime's memory; null if none.
brlock* store_lock_create();
void store_lock_destroy(brlock* l);

// Taken and released within one call, on one thread (the reader count it
// holds is the thread's own).
class store_lock {
public:
    store_lock() = default;
    store_lock(brlock* l, lock_mode m) { acquire(l, m); }
    store_lock(const store_lock&) = delete;
    store_lock& operator=(const store_lock&) = delete;
    ~store_lock() { release(); }

    void acquire(brlock* l, lock_mode m) {
        release();
        lock_ = l;
        if (m == lock_mode::shared)
            slot_ = brlock_lock_shared(l);
        else
            brlock_lock_exclusive(l);
    }
    // Takes the lock only if that needs no wait; false leaves it unheld.
    bool try_acquire(brlock* l, lock_mode m) {
        release();
        if (m == lock_mode::shared) {
            brlock_slot* s = brlock_my_slot(l);
            if (!brlock_try_shared(l, s)) return false;
            slot_ = s;
        } else if (!brlock_try_exclusive(l)) {
            return false;
        }
        lock_ = l;
        return true;
    }
    // As try_acquire, waiting at most `spins` pauses for the lock.
    bool try_acquire_for(brlock* l, lock_mode m, unsigned spins) {
        release();
        if (m == lock_mode::shared) {
            brlock_slot* s = brlock_my_slot(l);
            if (!brlock_try_shared_for(l, s, spins)) return false;
            slot_ = s;
        } else if (!brlock_try_exclusive_for(l, spins)) {
            return false;
        }
        lock_ = l;
        return true;
    }
    void release() {
        if (!lock_) return;
        if (slot_)
            brlock_unlock_shared(slot_);
        else
            brlock_unlock_exclusive(lock_);
        lock_ = nullptr;
        slot_ = nullptr;
    }

private:
    brlock* lock_ = nullptr;
    brlock_slot* slot_ = nullptr;  // the reader count taken; null when exclusive
};

// A cursor's lock: a flag taken by exchange, waited for by spinning, then
// yielding. Held only for a step of one cursor, under the store's lock.
struct cursor_mutex {
    std::atomic<uint8_t> locked;
};

class mutex_lock {
public:
    mutex_lock() = default;
    explicit mutex_lock(cursor_mutex& m) { acquire(m); }
    mutex_lock(const mutex_lock&) = delete;
    mutex_lock& operator=(const mutex_lock&) = delete;
    ~mutex_lock() { release(); }

    void acquire(cursor_mutex& m) {
        release();
        brlock_backoff b;
        while (m.locked.exchange(1, std::memory_order_acquire) != 0)
            while (m.locked.load(std::memory_order_relaxed) != 0) b.pause();
        mutex_ = &m;
    }
    void release() {
        if (mutex_) mutex_->locked.store(0, std::memory_order_release);
        mutex_ = nullptr;
    }
    bool held() const { return mutex_ != nullptr; }

private:
    cursor_mutex* mutex_ = nullptr;
};
