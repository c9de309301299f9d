// A big-reader lock on C++ atomics: one reader count per scheduler thread,
// each on its own cache line, and a writer word on a line of its own.
//
// A reader writes only its thread's count when no writer is about: it adds
// one, then reads the writer word; a writer sets its bit, then waits for
// every count to drain. Both sides store, then load the other's word,
// sequentially consistent, so at least one of them sees the other. A reader
// that sees the bit takes its count back and waits for the writer to
// finish. Writers exclude one another through the bit itself.
//
// Fair between the two sides: a reader that meets a writer counts itself in
// waiting_readers, and a writer that finds that count above zero holds back
// a moment (tens of microseconds at most) before it announces itself, so
// the readers that queued behind one writer go before the next one, and a
// stream of writers cannot starve a reader. New readers that find no writer
// enter at once, and once a writer has announced itself they wait for it,
// so a stream of readers cannot starve a writer either.
//
// A long read (one that runs for milliseconds, marked by its holder with
// brlock_long_read_begin) would hold every reader that comes after a
// writer waiting behind it. So a writer that finds a long read inside does
// not announce itself until the long reads have ended, and one that
// announced just before a long read was marked withdraws again: new
// readers go on beside long reads, and writers wait for them (overlapping
// long reads without end could hold writers off).
//
// Waiting spins briefly, then sleeps in the kernel (a futex on the word
// waited for) until the side that changes it wakes the sleepers; nothing
// on the uncontended path makes a system call. A waiter may be given
// patience: a number of pauses to spin without ever sleeping (a thread that
// must not block), or a deadline for sleeping (a thread that must come back
// to its caller in time). The wait for the readers to leave, once a writer
// has announced itself, is bounded only for the spinning kind: a sleeping
// writer keeps its turn.
//
// A thread's count is found through a thread-local index handed out on its
// first use of any such lock. Threads past the table share its last count
// (the fallback), which is a counter like any other, so sharing it is only
// slower.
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
    uint32_t shared;                 // 1 for the fallback, which several threads count in
    std::atomic<uint32_t> in_place;  // writes in place under way on this count's threads
};
static_assert(sizeof(brlock_slot) == BRLOCK_LINE, "a reader count fills one cache line");

// Bits of the writer word. The two sleep bits are set only while the writer
// bit is, and the writer's release clears them all at once.
constexpr uint32_t BRLOCK_WRITER = 1;    // a writer holds the lock or waits for readers to leave
constexpr uint32_t BRLOCK_SLEEPERS = 2;  // a thread sleeps on the writer word until the writer leaves
constexpr uint32_t BRLOCK_DRAINING = 4;  // the writer sleeps on `drain` until the readers leave
// How long writers let long reads go first, counted from the first writer
// that met one: longer than any single long read of a large store should
// take, short enough that a writer is never shut out.
constexpr uint64_t BRLOCK_LONG_READ_PASS_NS = 1000000000;

// The header line; slot_count reader counts follow it in the same block.
// used has a bit for each count a reader has ever taken (the last bit
// stands for every count from there on), set before that reader's first
// count and never cleared, so a writer reads only those counts: a store
// that one thread writes and reads costs its writer one count, not one per
// scheduler. A reader reads the bit from the line it reads the writer word
// from, and sets it once.
struct alignas(BRLOCK_LINE) brlock {
    std::atomic<uint32_t> writer;
    std::atomic<uint32_t> waiting_readers;  // readers that met a writer and go before the next
    std::atomic<uint32_t> drain;            // bumped by a reader that leaves while the writer sleeps
    std::atomic<uint32_t> long_readers;     // readers inside that marked themselves long
    uint32_t slot_count;
    std::atomic<uint32_t> snapshots;  // snapshot reads inside (see brlock_in_place_begin)
    void* block;  // what the allocator handed out (the lock is aligned inside it)
    std::atomic<uint64_t> used;
    // When a writer first let a long read go on without it (monotonic ns;
    // 0: none since the last writer went in). Past BRLOCK_LONG_READ_PASS_NS
    // writers announce themselves again, so long reads that overlap without
    // end cannot keep them out for good.
    std::atomic<uint64_t> long_pass_since;

    brlock_slot* slots() { return reinterpret_cast<brlock_slot*>(this + 1); }
};
static_assert(sizeof(brlock) == BRLOCK_LINE, "the writer word has a cache line of its own");

// How long a waiter may wait. Spinning patience (`spins` pauses, never a
// sleep) is for threads that must not block; sleeping patience sleeps until
// the deadline (monotonic nanoseconds; 0: none).
struct brlock_patience {
    bool may_sleep;
    uint32_t spins;        // spinning patience: pauses left
    uint64_t deadline_ns;  // sleeping patience

    static brlock_patience forever() { return {true, 0, 0}; }
    static brlock_patience spinning(uint32_t pauses) { return {false, pauses, 0}; }
    static brlock_patience sleeping_for(uint32_t microseconds);
};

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

bool brlock_readers_present(brlock* l);

// The slow paths: each waits as its patience allows; false when it ran out,
// leaving the lock as it was.
[[nodiscard]] bool brlock_wait_shared(brlock* l, brlock_slot* s, brlock_patience& p);
[[nodiscard]] bool brlock_wait_exclusive(brlock* l, brlock_patience& p);
void brlock_wake_drainer(brlock* l);
void brlock_wake_sleepers(brlock* l);

// The count taken by a shared acquisition, given back on the thread that
// took it. Only that thread writes a private count, so it needs no
// read-modify-write (half the cost of a read lock); the fallback's does. A
// writer that sleeps until the readers leave is woken by the first reader
// to leave (which clears the bit); should a reader miss the bit, the writer
// looks again within a short sleep of its own.
inline void brlock_unlock_shared(brlock* l, brlock_slot* s) {
    if (s->shared)
        s->readers.fetch_sub(1, std::memory_order_release);
    else
        s->readers.store(s->readers.load(std::memory_order_relaxed) - 1, std::memory_order_release);
    if (l->writer.load(std::memory_order_relaxed) & BRLOCK_DRAINING) brlock_wake_drainer(l);
}


// The bit of used that stands for count s.
inline uint64_t brlock_used_bit(brlock* l, const brlock_slot* s) {
    auto i = static_cast<unsigned>(s - l->slots());
    return uint64_t{1} << (i < 63 ? i : 63);
}

// Both sides store, then load, sequentially consistent: the bit before the
// count here, the writer word before used in a writer; so a writer that
// misses the bit finds this reader's later count-and-check seeing its word.
[[nodiscard]] inline bool brlock_try_shared(brlock* l, brlock_slot* s) {
    uint64_t bit = brlock_used_bit(l, s);
    if (!(l->used.load(std::memory_order_relaxed) & bit)) l->used.fetch_or(bit, std::memory_order_seq_cst);
    s->readers.fetch_add(1, std::memory_order_seq_cst);
    if ((l->writer.load(std::memory_order_seq_cst) & BRLOCK_WRITER) == 0) return true;
    brlock_unlock_shared(l, s);
    return false;
}

inline brlock_slot* brlock_lock_shared(brlock* l) {
    brlock_slot* s = brlock_my_slot(l);
    if (brlock_try_shared(l, s)) return s;
    brlock_patience p = brlock_patience::forever();
    (void)brlock_wait_shared(l, s, p);  // patience without end: always true
    return s;
}

// A reader that holds the lock shared marks its hold long (begin, after
// it took the lock) and unmarks it (end, before it lets go).
inline void brlock_long_read_begin(brlock* l) { l->long_readers.fetch_add(1, std::memory_order_seq_cst); }
inline void brlock_long_read_end(brlock* l) { l->long_readers.fetch_sub(1, std::memory_order_release); }

// Writes in place: a thread that holds the lock shared may change a word
// that readers load atomically (which words is the caller's business),
// while a snapshot (a reader that must see many such words as of one
// moment) keeps such writes out for its length. A writer in place counts
// itself on its own reader count's line and then looks for snapshots; a
// snapshot counts itself and then waits for the in-place counts of the used
// lines to drain. Both store, then load the other's word, sequentially
// consistent, so at least one of them sees the other. A writer that meets a
// snapshot takes its count back (false) and writes the exclusive way.
[[nodiscard]] inline bool brlock_in_place_begin(brlock* l, brlock_slot* s) {
    s->in_place.fetch_add(1, std::memory_order_seq_cst);
    if (l->snapshots.load(std::memory_order_seq_cst) == 0) return true;
    s->in_place.fetch_sub(1, std::memory_order_release);
    return false;
}
inline void brlock_in_place_end(brlock_slot* s) { s->in_place.fetch_sub(1, std::memory_order_release); }
// For a shared holder: after begin, no write in place is under way or
// begins until end.
void brlock_snapshot_begin(brlock* l);
inline void brlock_snapshot_end(brlock* l) { l->snapshots.fetch_sub(1, std::memory_order_release); }

// Takes the lock exclusively only when no writer holds it, no reader is
// inside, none waits for its turn and no long read runs; false leaves it
// as it was.
[[nodiscard]] bool brlock_try_exclusive(brlock* l);

inline void brlock_lock_exclusive(brlock* l) {
    brlock_patience p = brlock_patience::forever();
    (void)brlock_wait_exclusive(l, p);  // patience without end: always true
}

// True when it woke threads that slept waiting for the lock.
inline bool brlock_unlock_exclusive(brlock* l) {
    if (!(l->writer.exchange(0, std::memory_order_release) & BRLOCK_SLEEPERS)) return false;
    brlock_wake_sleepers(l);
    return true;
}

// For a thread that takes the lock in turns of a long job, just after it
// released it and woke sleepers: spins until another writer holds the lock
// or a reader is inside, for at most `microseconds`, so that the woken go
// before the job's next turn.
void brlock_pass_turn(brlock* l, uint32_t microseconds);

// One pause of a spin loop.
inline void brlock_cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Spin-then-yield waiting, for the cursor guard (held for one step only).
struct brlock_backoff {
    unsigned spins = 0;
    void pause();
};
