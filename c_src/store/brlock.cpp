// Reader-count assignment and the waiting side of the big-reader lock.
#include "brlock.h"

#include <sched.h>
#include <time.h>

#include <climits>
#include <new>

#ifdef __linux__
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace {

unsigned private_slots = 1;
bool (*slot_filter)() = nullptr;
std::atomic<unsigned> next_index{0};

constexpr unsigned SPINS_BEFORE_YIELD = 64;

// A sleeping waiter spins this long first: most holds end well within it,
// and a sleep and its wake-up cost more.
constexpr uint64_t SPIN_NS = 20000;
// A writer that sleeps until the readers leave looks again after this long
// even unwoken: a reader leaving at the very moment the writer goes to sleep
// may miss the writer's bit (its release is a plain store, not a fence),
// and a long read may have been marked among them. A writer that waits for
// long reads to end looks again as often.
constexpr int64_t RECHECK_NS = 200000;
// How long a writer holds back for the readers that queued behind the
// writer before it: long enough for a spinning reader, or a sleeping one
// woken on an idle core, to go in.
constexpr uint64_t TURN_NS = 5000;
// No sleep lasts longer than this unwoken; the waiter then looks again.
constexpr int64_t SLEEP_CAP_NS = 50000000;

uint64_t now_ns() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

// Sleeps while *word holds expected, for at most ns nanoseconds.
void sleep_on(std::atomic<uint32_t>* word, uint32_t expected, int64_t ns) {
#ifdef __linux__
    timespec t{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, &t, nullptr, 0);
#else
    (void)ns;
    if (word->load(std::memory_order_relaxed) == expected) {
        timespec t{0, 50000};
        nanosleep(&t, nullptr);
    }
#endif
}

void wake_on(std::atomic<uint32_t>* word, int count) {
#ifdef __linux__
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
#else
    (void)word;
    (void)count;
#endif
}

// Nanoseconds a sleeping waiter may still sleep: capped, 0 once its
// deadline has passed.
int64_t sleep_left(const brlock_patience& p) {
    if (!p.deadline_ns) return SLEEP_CAP_NS;
    uint64_t t = now_ns();
    if (t >= p.deadline_ns) return 0;
    int64_t left = static_cast<int64_t>(p.deadline_ns - t);
    return left < SLEEP_CAP_NS ? left : SLEEP_CAP_NS;
}

// Spins until ready() or for about ns nanoseconds (the clock is read every
// few pauses); false when the time ran out first.
template <class Ready>
bool spin_for(uint64_t ns, Ready ready) {
    uint64_t until = 0;
    for (unsigned n = 1;; n++) {
        if (ready()) return true;
        if ((n & 15) == 0) {
            uint64_t t = now_ns();
            if (!until)
                until = t + ns;
            else if (t >= until)
                return false;
        }
        brlock_cpu_relax();
    }
}

// Spins until ready(). Spinning patience spends its pauses (false: none
// left); sleeping patience spins for SPIN_NS, then false: time to sleep.
template <class Ready>
bool spin_until(brlock_patience& p, Ready ready) {
    if (p.may_sleep) return spin_for(SPIN_NS, ready);
    while (!ready()) {
        if (p.spins == 0) return false;
        p.spins--;
        brlock_cpu_relax();
    }
    return true;
}

// Until no writer holds the lock.
bool wait_writer_gone(brlock* l, brlock_patience& p) {
    if (spin_until(p, [l] { return (l->writer.load(std::memory_order_acquire) & BRLOCK_WRITER) == 0; })) return true;
    if (!p.may_sleep) return false;
    for (;;) {
        uint32_t w = l->writer.load(std::memory_order_acquire);
        if ((w & BRLOCK_WRITER) == 0) return true;
        if (!(w & BRLOCK_SLEEPERS) &&
            !l->writer.compare_exchange_weak(w, w | BRLOCK_SLEEPERS, std::memory_order_relaxed))
            continue;
        int64_t left = sleep_left(p);
        if (left == 0) return false;
        sleep_on(&l->writer, w | BRLOCK_SLEEPERS, left);
    }
}

// Gives the readers that queued behind the last writer a moment to go in
// first, TURN_NS at most, so that a reader that is slow to wake cannot hold
// up every writer. The moment is the readers', not the writer's: it does
// not count against the writer's patience.
void give_readers_their_turn(brlock* l) {
    (void)spin_for(TURN_NS, [l] { return l->waiting_readers.load(std::memory_order_acquire) == 0; });
}

bool long_read_inside(brlock* l) { return l->long_readers.load(std::memory_order_seq_cst) != 0; }

// Whether a writer should let the long reads inside go on without it: one
// is inside, and writers have not let them pass for longer than the bound.
bool long_reads_pass(brlock* l) {
    if (!long_read_inside(l)) return false;
    uint64_t now = now_ns();
    uint64_t since = l->long_pass_since.load(std::memory_order_relaxed);
    if (since == 0 && l->long_pass_since.compare_exchange_strong(since, now, std::memory_order_relaxed)) return true;
    return now < since || now - since < BRLOCK_LONG_READ_PASS_NS;
}

// A writer that went in ends the passing: the next one counts afresh.
inline void long_pass_end(brlock* l) {
    if (l->long_pass_since.load(std::memory_order_relaxed)) l->long_pass_since.store(0, std::memory_order_relaxed);
}

// Until no long read runs, the writer not announced. Spinning patience
// spends its pauses; sleeping patience sleeps in short naps until its
// deadline. false: out of patience.
bool wait_long_reads_gone(brlock* l, brlock_patience& p) {
    auto gone = [l] { return !long_reads_pass(l); };
    if (spin_until(p, gone)) return true;
    if (!p.may_sleep) return false;
    while (!gone()) {
        int64_t left = sleep_left(p);
        if (left == 0) return false;
        timespec t{0, static_cast<long>(left < RECHECK_NS ? left : RECHECK_NS)};
        nanosleep(&t, nullptr);
    }
    return true;
}

enum class drained { yes, out_of_patience, long_read };

// Until every reader count is zero, the writer having announced itself,
// or a long read is found inside (the writer then withdraws). A sleeping
// writer keeps its turn however long the other readers take.
drained wait_readers_gone(brlock* l, brlock_patience& p) {
    bool found_long = false;
    auto gone = [l, &found_long] {
        if (!found_long && long_reads_pass(l)) found_long = true;
        return found_long || !brlock_readers_present(l);
    };
    if (!spin_until(p, gone)) {
        if (!p.may_sleep) return drained::out_of_patience;
        for (;;) {
            uint32_t seen = l->drain.load(std::memory_order_acquire);
            l->writer.fetch_or(BRLOCK_DRAINING, std::memory_order_seq_cst);
            if (gone()) break;
            sleep_on(&l->drain, seen, RECHECK_NS);
        }
        l->writer.fetch_and(~BRLOCK_DRAINING, std::memory_order_relaxed);
    }
    return found_long ? drained::long_read : drained::yes;
}

}  // namespace

void brlock_snapshot_begin(brlock* l) {
    l->snapshots.fetch_add(1, std::memory_order_seq_cst);
    uint64_t used = l->used.load(std::memory_order_seq_cst);
    brlock_slot* slots = l->slots();
    for (unsigned i = 0; i < l->slot_count; i++) {
        if (!(used & (uint64_t{1} << (i < 63 ? i : 63)))) continue;
        brlock_backoff b;  // a write in place is a compare-and-swap long
        while (slots[i].in_place.load(std::memory_order_acquire) != 0) b.pause();
    }
}

void brlock_pass_turn(brlock* l, uint32_t microseconds) {
    uint64_t deadline = now_ns() + uint64_t{microseconds} * 1000;
    while (l->writer.load(std::memory_order_acquire) == 0 && !brlock_readers_present(l) && now_ns() < deadline)
        for (int i = 0; i < 16; i++) brlock_cpu_relax();
}

brlock_patience brlock_patience::sleeping_for(uint32_t microseconds) {
    return {true, 0, now_ns() + uint64_t{microseconds} * 1000};
}

// Scheduler threads live as long as the VM, so an index is never handed back.
constinit thread_local unsigned brlock_thread_index = 0;

unsigned brlock_assign_index() {
    unsigned i = private_slots;  // the fallback
    if (!slot_filter || slot_filter()) {
        unsigned n = next_index.fetch_add(1, std::memory_order_relaxed);
        if (n < private_slots) i = n;
    }
    brlock_thread_index = i + 1;
    return i;
}

void brlock_configure(unsigned slots, bool (*wants_slot)()) {
    private_slots = slots ? slots : 1;
    slot_filter = wants_slot;
}

std::size_t brlock_bytes() { return sizeof(brlock) + (private_slots + 1) * sizeof(brlock_slot) + BRLOCK_LINE - 1; }

brlock* brlock_init(void* block) {
    auto addr = reinterpret_cast<uintptr_t>(block);
    addr = (addr + BRLOCK_LINE - 1) & ~uintptr_t{BRLOCK_LINE - 1};
    auto* l = new (reinterpret_cast<void*>(addr)) brlock;
    l->writer.store(0, std::memory_order_relaxed);
    l->waiting_readers.store(0, std::memory_order_relaxed);
    l->drain.store(0, std::memory_order_relaxed);
    l->used.store(0, std::memory_order_relaxed);
    l->long_readers.store(0, std::memory_order_relaxed);
    l->snapshots.store(0, std::memory_order_relaxed);
    l->long_pass_since.store(0, std::memory_order_relaxed);
    l->slot_count = private_slots + 1;
    l->block = block;
    brlock_slot* s = l->slots();
    for (unsigned i = 0; i < l->slot_count; i++) new (&s[i]) brlock_slot{0, i == private_slots, 0};
    return l;
}

void brlock_backoff::pause() {
    if (spins < SPINS_BEFORE_YIELD) {
        spins++;
        brlock_cpu_relax();
    } else {
        sched_yield();
    }
}

// Only the counts that readers have used, and those from the last bit on.
// Readers write their counts all the time, so each count a writer reads is
// usually a cache miss. The loads do not depend on one another, so the
// misses overlap instead of queueing.
bool brlock_readers_present(brlock* l) {
    brlock_slot* s = l->slots();
    uint64_t used = l->used.load(std::memory_order_seq_cst);
    uint32_t any = 0;
    for (uint64_t bits = used & ~(uint64_t{1} << 63); bits; bits &= bits - 1)
        any |= s[__builtin_ctzll(bits)].readers.load(std::memory_order_seq_cst);
    if (used >> 63)
        for (unsigned i = 63; i < l->slot_count; i++) any |= s[i].readers.load(std::memory_order_seq_cst);
    return any != 0;
}

// Of the readers that leave while the writer sleeps, only the one that
// clears the bit wakes it: one system call per sleep, not one per reader.
void brlock_wake_drainer(brlock* l) {
    if (!(l->writer.fetch_and(~BRLOCK_DRAINING, std::memory_order_relaxed) & BRLOCK_DRAINING)) return;
    l->drain.fetch_add(1, std::memory_order_release);
    wake_on(&l->drain, 1);
}

void brlock_wake_sleepers(brlock* l) { wake_on(&l->writer, INT_MAX); }

bool brlock_wait_shared(brlock* l, brlock_slot* s, brlock_patience& p) {
    l->waiting_readers.fetch_add(1, std::memory_order_seq_cst);
    bool in;
    do {
        in = false;
        if (!wait_writer_gone(l, p)) break;
        in = brlock_try_shared(l, s);
    } while (!in);
    l->waiting_readers.fetch_sub(1, std::memory_order_release);
    return in;
}

bool brlock_wait_exclusive(brlock* l, brlock_patience& p) {
    for (;;) {
        for (bool turn_given = false;;) {
            if (l->writer.load(std::memory_order_relaxed) & BRLOCK_WRITER) {
                if (!wait_writer_gone(l, p)) return false;
                turn_given = false;
            } else if (long_reads_pass(l)) {
                if (!wait_long_reads_gone(l, p)) return false;
            } else if (!turn_given && l->waiting_readers.load(std::memory_order_seq_cst) != 0) {
                give_readers_their_turn(l);
                turn_given = true;
            } else {
                uint32_t none = 0;
                if (l->writer.compare_exchange_weak(none, BRLOCK_WRITER, std::memory_order_seq_cst,
                                                    std::memory_order_relaxed))
                    break;
            }
        }
        drained d = wait_readers_gone(l, p);
        if (d == drained::yes) {
            long_pass_end(l);
            return true;
        }
        brlock_unlock_exclusive(l);  // withdraw, so readers go on
        if (d == drained::out_of_patience) return false;
    }
}

bool brlock_try_exclusive(brlock* l) {
    if (l->waiting_readers.load(std::memory_order_seq_cst) != 0 || long_read_inside(l)) return false;
    uint32_t none = 0;
    if (!l->writer.compare_exchange_strong(none, BRLOCK_WRITER, std::memory_order_seq_cst, std::memory_order_relaxed))
        return false;
    if (!brlock_readers_present(l)) {
        long_pass_end(l);
        return true;
    }
    brlock_unlock_exclusive(l);
    return false;
}
