// A big-reader lock on C++ atomics: one reader count per scheduler thread,
// each on its own cache line, and a writer flag on a line of its own.
//
// A reader writes only its thread's count when no writer is about: it adds
// one, then reads the writer flag; a writer sets the flag, then waits
// for every count to drain. Both sides store, then load the other's word,
// sequentially consistent, so at least one of them sees the other. A reader
// that sees the flag takes its count back and waits for the writer to
// finish: writers go before new readers, and a stream of readers cannot
// starve one. Writers exclude one another through the flag itself.
//
// A thread's count is found through a thread-local index handed out on its
// first use of any such lock. Threads past the table share its last count
// (the fallback), which is a counter like any other, so sharing it is only
// slower. Waiting spins briefly, then yields the thread; nothing on the
// uncontended path makes a system call.
//
// Nothing here calls the Erlang runtime, so the lock is tested on its own
// (c_src/test/brlock_stress.cpp).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

constexpr std::size_t BRLOCK_LINE = 64;

struct alignas(BRLOCK_LINE) brlock_slot {
    std::atomic<uint32_t> readers;
    uint32_t shared;  // 1 for the fallback, which several threads count in
};
static_assert(sizeof(brlock_slot) == BRLOCK_LINE, "a reader count fills one cache line");

// The header line; slot_count reader counts follow it in the same block.
struct alignas(BRLOCK_LINE) brlock {
    std::atomic<uint32_t> writer;  // 1 while a writer holds or waits for the lock
    uint32_t slot_count;
    void* block;  // what the allocator handed out (the lock is aligned inside it)

    brlock_slot* slots() { return reinterpret_cast<brlock_slot*>(this + 1); }
};
static_assert(sizeof(brlock) == BRLOCK_LINE, "the writer flag has a cache line of its own");

// Sets how many private reader counts a lock made after this has (the
// fallback count comes on top), and which threads may have one: with a
// filter, a thread the filter refuses always uses the fallback. Called once,
// before any lock is used (the NIF's load callback).
void brlock_configure(unsigned private_slots, bool (*wants_slot)());

// Bytes to allocate for one lock (alignment slack included), and the lock
// made inside such a block; the block is lock->block, freed by the caller.
std::size_t brlock_bytes();
brlock* brlock_init(void* block);

// The calling thread's index plus one (0 until its first lock), read by one
// load from the thread's static block on the hot path.
extern constinit thread_local unsigned brlock_thread_index __attribute__((tls_model("initial-exec")));
unsigned brlock_assign_index();

// The calling thread's reader count in l. Every lock has the table size set
// by brlock_configure, and indices are handed out below it.
inline brlock_slot* brlock_my_slot(brlock* l) {
    unsigned i = brlock_thread_index;
    return &l->slots()[i ? i - 1 : brlock_assign_index()];
}

void brlock_wait_writer(brlock* l);   // until no writer is announced
void brlock_wait_readers(brlock* l);  // until every reader count is zero
bool brlock_readers_present(brlock* l);

// The count taken by brlock_lock_shared or brlock_try_shared, given back on
// the thread that took it. Only that thread writes a private count, so it
// needs no read-modify-write (half the cost of a read lock); the fallback's
// does.
inline void brlock_unlock_shared(brlock_slot* s) {
    if (s->shared)
        s->readers.fetch_sub(1, std::memory_order_release);
    else
        s->readers.store(s->readers.load(std::memory_order_relaxed) - 1, std::memory_order_release);
}

inline bool brlock_try_shared(brlock* l, brlock_slot* s) {
    s->readers.fetch_add(1, std::memory_order_seq_cst);
    if (l->writer.load(std::memory_order_seq_cst) == 0) return true;
    brlock_unlock_shared(s);
    return false;
}

inline brlock_slot* brlock_lock_shared(brlock* l) {
    brlock_slot* s = brlock_my_slot(l);
    while (!brlock_try_shared(l, s)) brlock_wait_writer(l);
    return s;
}

inline bool brlock_try_announce(brlock* l) {
    uint32_t none = 0;
    return l->writer.compare_exchange_strong(none, 1, std::memory_order_seq_cst, std::memory_order_relaxed);
}

inline void brlock_lock_exclusive(brlock* l) {
    while (!brlock_try_announce(l)) brlock_wait_writer(l);
    brlock_wait_readers(l);
}

// Takes the lock exclusively only when no writer holds it and no reader is
// inside; false leaves it as it was.
inline bool brlock_try_exclusive(brlock* l) {
    if (!brlock_try_announce(l)) return false;
    if (!brlock_readers_present(l)) return true;
    l->writer.store(0, std::memory_order_release);
    return false;
}

inline void brlock_unlock_exclusive(brlock* l) { l->writer.store(0, std::memory_order_release); }

// The try forms with a bounded wait: spins at most `spins` pauses (no yield)
// for the lock, then gives up, leaving it as it was. A writer announces
// itself while it waits, so that new readers hold back, and withdraws if
// the readers inside do not leave in time.
bool brlock_try_shared_for(brlock* l, brlock_slot* s, unsigned spins);
bool brlock_try_exclusive_for(brlock* l, unsigned spins);

// One pause of a spin loop.
inline void brlock_cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Spin-then-yield waiting, shared with the cursor guard.
struct brlock_backoff {
    unsigned spins = 0;
    void pause();
};
