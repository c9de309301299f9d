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

    // Waits as long as it takes, sleeping once a short spin is over.
    void acquire(brlock* l, lock_mode m) {
        brlock_patience p = brlock_patience::forever();
        (void)acquire_patiently(l, m, p);  // patience without end: always true
    }
    // Takes the lock only if that needs no wait; false leaves it unheld.
    [[nodiscard]] bool try_acquire(brlock* l, lock_mode m) {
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
    // As try_acquire, spinning at most `spins` pauses for the lock, never
    // sleeping: for a thread that must not block.
    [[nodiscard]] bool try_acquire_for(brlock* l, lock_mode m, unsigned spins) {
        brlock_patience p = brlock_patience::spinning(spins);
        return acquire_patiently(l, m, p);
    }
    // As try_acquire, sleeping at most about `microseconds` for another
    // writer to leave. A writer that got its turn keeps it until the
    // readers inside have left.
    [[nodiscard]] bool try_acquire_within(brlock* l, lock_mode m, uint32_t microseconds) {
        brlock_patience p = brlock_patience::sleeping_for(microseconds);
        return acquire_patiently(l, m, p);
    }
    // Releases an exclusive hold that was one turn of a long job; when
    // threads slept waiting for it, lets them go first (brlock_pass_turn)
    // and returns true.
    bool release_passing_turn(uint32_t microseconds) {
        brlock* l = lock_;
        if (!l || slot_) {
            release();
            return false;
        }
        lock_ = nullptr;
        if (!brlock_unlock_exclusive(l)) return false;
        brlock_pass_turn(l, microseconds);
        return true;
    }
    // Marks a shared hold as a long read (brlock.h): writers then wait for
    // it without holding back the readers that come meanwhile.
    void mark_long_read() {
        if (!slot_ || long_read_) return;
        brlock_long_read_begin(lock_);
        long_read_ = true;
    }
    // A write in place under this shared hold (brlock.h); false while a
    // snapshot runs: the caller then writes with the lock held exclusively.
    [[nodiscard]] bool begin_in_place() {
        if (!slot_ || in_place_ || !brlock_in_place_begin(lock_, slot_)) return false;
        in_place_ = true;
        return true;
    }
    void end_in_place() {
        if (in_place_) brlock_in_place_end(slot_);
        in_place_ = false;
    }
    // Makes this shared hold a snapshot: no write in place happens until it
    // is released. An exclusive hold keeps them out already.
    void begin_snapshot() {
        if (!slot_ || snapshot_) return;
        brlock_snapshot_begin(lock_);
        snapshot_ = true;
    }
    void release() {
        if (!lock_) return;
        end_in_place();
        if (snapshot_) brlock_snapshot_end(lock_);
        snapshot_ = false;
        if (long_read_) brlock_long_read_end(lock_);
        long_read_ = false;
        if (slot_)
            brlock_unlock_shared(lock_, slot_);
        else
            brlock_unlock_exclusive(lock_);
        lock_ = nullptr;
        slot_ = nullptr;
    }

private:
    [[nodiscard]] bool acquire_patiently(brlock* l, lock_mode m, brlock_patience& p) {
        release();
        if (m == lock_mode::shared) {
            brlock_slot* s = brlock_my_slot(l);
            if (!brlock_try_shared(l, s) && !brlock_wait_shared(l, s, p)) return false;
            slot_ = s;
        } else if (!brlock_wait_exclusive(l, p)) {
            return false;
        }
        lock_ = l;
        return true;
    }

    brlock* lock_ = nullptr;
    brlock_slot* slot_ = nullptr;  // the reader count taken; null when exclusive
    bool long_read_ = false;
    bool in_place_ = false;
    bool snapshot_ = false;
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
