// RAII holders of the store's read-write lock and a cursor's mutex, so that
// no return path can leave a lock held. Release order is the reverse of
// acquisition: declare the store lock first, the cursor lock after it.
#pragma once

#include <erl_nif.h>

enum class lock_mode { shared, exclusive };

class store_lock {
public:
    store_lock() = default;
    store_lock(ErlNifRWLock* l, lock_mode m) { acquire(l, m); }
    store_lock(const store_lock&) = delete;
    store_lock& operator=(const store_lock&) = delete;
    ~store_lock() { release(); }

    void acquire(ErlNifRWLock* l, lock_mode m) {
        release();
        lock_ = l;
        mode_ = m;
        if (m == lock_mode::shared)
            enif_rwlock_rlock(l);
        else
            enif_rwlock_rwlock(l);
    }
    // Takes the lock only if that needs no wait; false leaves it unheld.
    bool try_acquire(ErlNifRWLock* l, lock_mode m) {
        release();
        int busy = m == lock_mode::shared ? enif_rwlock_tryrlock(l) : enif_rwlock_tryrwlock(l);
        if (busy) return false;
        lock_ = l;
        mode_ = m;
        return true;
    }
    void release() {
        if (!lock_) return;
        if (mode_ == lock_mode::shared)
            enif_rwlock_runlock(lock_);
        else
            enif_rwlock_rwunlock(lock_);
        lock_ = nullptr;
    }

private:
    ErlNifRWLock* lock_ = nullptr;
    lock_mode mode_ = lock_mode::shared;
};

class mutex_lock {
public:
    mutex_lock() = default;
    explicit mutex_lock(ErlNifMutex* m) { acquire(m); }
    mutex_lock(const mutex_lock&) = delete;
    mutex_lock& operator=(const mutex_lock&) = delete;
    ~mutex_lock() { release(); }

    void acquire(ErlNifMutex* m) {
        release();
        mutex_ = m;
        enif_mutex_lock(m);
    }
    void release() {
        if (mutex_) enif_mutex_unlock(mutex_);
        mutex_ = nullptr;
    }
    bool held() const { return mutex_ != nullptr; }

private:
    ErlNifMutex* mutex_ = nullptr;
};
