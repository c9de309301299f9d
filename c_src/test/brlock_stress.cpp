// Stress test of the store and cursor lock guards alone, outside the VM.
//
// More reader threads than the table has private counts (so several share
// the fallback), writers beside them, and a few threads that use only the
// try forms. Every writer rewrites a plain array that readers check for torn
// contents, and the threads count who is inside: a writer must be alone, a
// reader never beside a writer. Writers in place (under a shared hold) add
// to two words, and snapshots must never see them apart. Readers must also be seen inside together,
// writers must get through while readers stream (some of them long reads),
// and the cursor guard must
// keep a plain counter exact. Exits non-zero on the first broken rule.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "../store/locks.h"

namespace {

constexpr unsigned PRIVATE_SLOTS = 4;
constexpr unsigned READERS = 10;
constexpr unsigned WRITERS = 2;
constexpr unsigned TRY_THREADS = 2;
constexpr unsigned PATIENT_THREADS = 2;
constexpr unsigned CURSOR_THREADS = 4;
constexpr unsigned LONG_READERS = 2;
constexpr unsigned IN_PLACE_WRITERS = 3;
constexpr unsigned SNAPSHOT_READERS = 2;
constexpr unsigned CURSOR_ROUNDS = 200000;
constexpr unsigned WORDS = 16;
constexpr auto RUN_FOR = std::chrono::milliseconds(1500);

brlock* lock;
uint64_t words[WORDS];  // plain memory: only the lock orders its accesses

std::atomic<int> readers_in{0};
std::atomic<int> writers_in{0};
std::atomic<int> most_readers_in{0};
std::atomic<bool> stop{false};
std::atomic<uint64_t> write_count{0};
std::atomic<uint64_t> read_count{0};
std::atomic<uint64_t> try_shared_taken{0};
std::atomic<uint64_t> try_exclusive_taken{0};
// Written in place (atomically, under shared holds) or under an exclusive
// hold, always b and then a, by the same amount.
uint64_t pair_a, pair_b;
std::atomic<uint64_t> pair_adds{0};
std::atomic<uint64_t> in_place_taken{0};
std::atomic<uint64_t> snapshots_taken{0};

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "brlock_stress: %s\n", what);
    std::exit(1);
}

void check_words() {
    uint64_t first = words[0];
    for (unsigned i = 1; i < WORDS; i++)
        if (words[i] != first) fail("a reader saw a half-written array");
}

void inside_shared() {
    int now = readers_in.fetch_add(1) + 1;
    if (writers_in.load() != 0) fail("a reader is inside beside a writer");
    int seen = most_readers_in.load();
    while (now > seen && !most_readers_in.compare_exchange_weak(seen, now)) {
    }
    check_words();
    readers_in.fetch_sub(1);
}

void inside_exclusive() {
    if (writers_in.fetch_add(1) != 0) fail("two writers are inside");
    if (readers_in.load() != 0) fail("a writer is inside beside a reader");
    uint64_t v = words[0] + 1;
    for (unsigned i = 0; i < WORDS; i++) words[i] = v;
    writers_in.fetch_sub(1);
}

void reader() {
    while (!stop.load(std::memory_order_relaxed)) {
        store_lock l(lock, lock_mode::shared);
        inside_shared();
        read_count.fetch_add(1, std::memory_order_relaxed);
    }
}

// Holds the lock shared for a while, marked as a long read.
void long_reader() {
    while (!stop.load(std::memory_order_relaxed)) {
        {
            store_lock l(lock, lock_mode::shared);
            l.mark_long_read();
            inside_shared();
            std::this_thread::sleep_for(std::chrono::microseconds(300));
            inside_shared();
        }
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
}

void writer() {
    while (!stop.load(std::memory_order_relaxed)) {
        {
            store_lock l(lock, lock_mode::exclusive);
            inside_exclusive();
        }
        write_count.fetch_add(1, std::memory_order_relaxed);
        std::this_thread::yield();
    }
}

// Adds one to b and then a, in place when no snapshot runs, else the
// exclusive way.
void in_place_writer() {
    while (!stop.load(std::memory_order_relaxed)) {
        {
            store_lock l(lock, lock_mode::shared);
            inside_shared();
            if (l.begin_in_place()) {
                __atomic_fetch_add(&pair_b, 1, __ATOMIC_RELAXED);
                __atomic_fetch_add(&pair_a, 1, __ATOMIC_RELAXED);
                in_place_taken.fetch_add(1, std::memory_order_relaxed);
                pair_adds.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
        }
        store_lock l(lock, lock_mode::exclusive);
        inside_exclusive();
        write_count.fetch_add(1, std::memory_order_relaxed);
        pair_b++;
        pair_a++;
        pair_adds.fetch_add(1, std::memory_order_relaxed);
    }
}

// A snapshot sees no write in place half done: a and b are equal.
void snapshot_reader() {
    while (!stop.load(std::memory_order_relaxed)) {
        store_lock l(lock, lock_mode::shared);
        l.begin_snapshot();
        inside_shared();
        uint64_t b = __atomic_load_n(&pair_b, __ATOMIC_RELAXED);
        for (int i = 0; i < 64; i++) brlock_cpu_relax();
        uint64_t a = __atomic_load_n(&pair_a, __ATOMIC_RELAXED);
        if (a != b) fail("a snapshot saw a write in place half done");
        snapshots_taken.fetch_add(1, std::memory_order_relaxed);
    }
}

// Alternates the try forms, with and without a bounded wait; a failed try
// must leave nothing held (a writer that gave up waiting withdraws).
void trier() {
    for (unsigned n = 0; !stop.load(std::memory_order_relaxed); n++) {
        store_lock l;
        bool bounded = n & 2;
        if (n & 1) {
            if (bounded ? l.try_acquire_for(lock, lock_mode::exclusive, 64)
                        : l.try_acquire(lock, lock_mode::exclusive)) {
                inside_exclusive();
                try_exclusive_taken.fetch_add(1);
            }
        } else if (bounded ? l.try_acquire_for(lock, lock_mode::shared, 64) : l.try_acquire(lock, lock_mode::shared)) {
            inside_shared();
            try_shared_taken.fetch_add(1);
        }
    }
}

// Waits as a caller on a dirty scheduler does: a short sleep at most, then
// give up and come again.
void patient() {
    while (!stop.load(std::memory_order_relaxed)) {
        if (store_lock l; l.try_acquire_within(lock, lock_mode::shared, 200)) inside_shared();
        store_lock w;
        if (w.try_acquire_within(lock, lock_mode::exclusive, 200)) {
            inside_exclusive();
            try_exclusive_taken.fetch_add(1);
        }
    }
}

void wait_until(const std::atomic<bool>& flag) {
    while (!flag.load()) std::this_thread::yield();
}

// A writer holds back for readers that queued behind the writer before it,
// for a moment only: a reader counted as waiting (set by hand here, so that
// no race decides the outcome) makes a writer that may not wait fail, and a
// writer that may wait get in once the moment has passed.
void check_readers_go_first() {
    lock->waiting_readers.store(1);
    if (store_lock l; l.try_acquire(lock, lock_mode::exclusive)) fail("a writer went in before a waiting reader");
    if (store_lock l; !l.try_acquire_within(lock, lock_mode::exclusive, 100000))
        fail("a waiting reader that never came in held a writer back for good");
    lock->waiting_readers.store(0);
}

// Every kind of waiter sleeps and is woken: a held lock makes a reader and
// then a writer wait long enough to sleep, and its release lets both in.
void check_waiters_sleep() {
    std::atomic<bool> reader_in{false}, writer_in{false}, writer_waits{false};
    auto* held = new store_lock(lock, lock_mode::exclusive);
    std::thread r([&] {
        store_lock l(lock, lock_mode::shared);
        reader_in = true;
    });
    while (lock->waiting_readers.load() == 0) std::this_thread::yield();
    std::thread w([&] {
        writer_waits = true;
        store_lock l(lock, lock_mode::exclusive);
        writer_in = true;
    });
    wait_until(writer_waits);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // both asleep by now
    if (!(lock->writer.load() & BRLOCK_SLEEPERS)) fail("no waiter went to sleep");
    if (reader_in.load() || writer_in.load()) fail("a waiter went in beside a writer");
    delete held;
    r.join();
    w.join();
}

// A writer that has its turn sleeps until the last reader inside leaves.
void check_writer_waits_for_readers() {
    auto* reading = new store_lock(lock, lock_mode::shared);
    std::atomic<bool> in{false};
    std::thread w([&] {
        store_lock l(lock, lock_mode::exclusive);
        in = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    if (in.load()) fail("a writer went in beside a reader");
    if (!(lock->writer.load() & BRLOCK_DRAINING)) fail("the writer did not sleep until the readers left");
    delete reading;
    w.join();
}

// A writer waits for a long read without holding back the readers that
// come meanwhile, also when it announced itself before the read was
// marked; once the long read ends it goes in.
void check_long_read() {
    auto* reading = new store_lock(lock, lock_mode::shared);
    std::atomic<bool> in{false};
    std::thread w([&] {
        store_lock l(lock, lock_mode::exclusive);
        in = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!(lock->writer.load() & BRLOCK_WRITER)) fail("the writer did not announce itself beside a plain reader");
    reading->mark_long_read();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (in.load()) fail("a writer went in beside a long read");
    if (store_lock r; !r.try_acquire_within(lock, lock_mode::shared, 2000))
        fail("a writer waiting for a long read held a reader back");
    if (store_lock x; x.try_acquire(lock, lock_mode::exclusive)) fail("try exclusive succeeded beside a long read");
    delete reading;
    w.join();
    if (lock->long_readers.load() != 0) fail("a long read was left counted");
}

// Long reads that overlap without end (two threads, each always back
// before the other leaves) hold a writer off only for a while: past the
// bound it announces itself and goes in once those inside end.
void check_long_reads_cannot_shut_out_writers() {
    std::atomic<bool> done{false};
    auto long_reads = [&] {
        while (!done.load()) {
            store_lock l;
            if (!l.try_acquire_within(lock, lock_mode::shared, 2000)) continue;
            l.mark_long_read();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    };
    std::thread a(long_reads);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::thread b(long_reads);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto t0 = std::chrono::steady_clock::now();
    {
        store_lock w(lock, lock_mode::exclusive);
        if (lock->long_readers.load() != 0) fail("a writer went in beside a long read");
    }
    auto waited = std::chrono::steady_clock::now() - t0;
    done = true;
    a.join();
    b.join();
    if (waited > std::chrono::nanoseconds(BRLOCK_LONG_READ_PASS_NS) + std::chrono::milliseconds(1500))
        fail("overlapping long reads kept a writer out past the bound");
    if (lock->long_pass_since.load() != 0) fail("the writer that went in left the long reads' pass counting");
}

// Patience that runs out leaves the lock as it was.
void check_patience_runs_out() {
    {
        store_lock held(lock, lock_mode::exclusive);
        auto t0 = std::chrono::steady_clock::now();
        if (store_lock l; l.try_acquire_within(lock, lock_mode::shared, 2000)) fail("a reader went in beside a writer");
        if (store_lock l; l.try_acquire_within(lock, lock_mode::exclusive, 2000)) fail("two writers went in");
        if (std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(3)) fail("a bounded wait gave up early");
        if (lock->waiting_readers.load() != 0) fail("a reader that gave up is still counted as waiting");
    }
    store_lock reading(lock, lock_mode::shared);
    if (store_lock l; !l.try_acquire_within(lock, lock_mode::shared, 2000)) fail("a reader waited beside a reader");
    if (store_lock l; l.try_acquire_for(lock, lock_mode::exclusive, 64)) fail("a spinning writer went in beside a reader");
    if (lock->writer.load() != 0) fail("a writer that gave up did not withdraw");
}

cursor_mutex cursor;
uint64_t cursor_steps;  // plain: only the cursor guard orders it

void cursor_user() {
    for (unsigned i = 0; i < CURSOR_ROUNDS; i++) {
        mutex_lock m(cursor);
        if (!m.held()) fail("the cursor guard does not report itself held");
        cursor_steps++;
    }
}

}  // namespace

int main() {
    brlock_configure(PRIVATE_SLOTS, nullptr);
    void* block = std::malloc(brlock_bytes());
    lock = brlock_init(block);
    if (lock->slot_count != PRIVATE_SLOTS + 1) fail("the table has the wrong size");

    // An uncontended round of each form on this thread first.
    {
        store_lock a;
        if (!a.try_acquire(lock, lock_mode::shared)) fail("try shared failed on a free lock");
        store_lock b;
        if (!b.try_acquire(lock, lock_mode::shared)) fail("a second reader was refused");
        if (store_lock c; c.try_acquire(lock, lock_mode::exclusive)) fail("try exclusive succeeded beside readers");
        if (store_lock c; c.try_acquire_for(lock, lock_mode::exclusive, 64))
            fail("a bounded try exclusive succeeded beside readers");
        if (store_lock c; !c.try_acquire_for(lock, lock_mode::shared, 64))
            fail("a writer that gave up waiting still held readers back");
    }
    if (store_lock a; !a.try_acquire_for(lock, lock_mode::exclusive, 64))
        fail("bounded try exclusive failed on a free lock");
    {
        store_lock a(lock, lock_mode::exclusive);
        if (store_lock b; b.try_acquire(lock, lock_mode::shared)) fail("try shared succeeded beside a writer");
        if (store_lock b; b.try_acquire(lock, lock_mode::exclusive)) fail("try exclusive succeeded beside a writer");
        if (store_lock b; b.try_acquire_for(lock, lock_mode::shared, 64))
            fail("bounded try shared succeeded beside a writer");
    }

    check_readers_go_first();
    check_waiters_sleep();
    check_writer_waits_for_readers();
    check_patience_runs_out();
    check_long_read();
    check_long_reads_cannot_shut_out_writers();

    std::vector<std::thread> threads;
    for (unsigned i = 0; i < READERS; i++) threads.emplace_back(reader);
    for (unsigned i = 0; i < WRITERS; i++) threads.emplace_back(writer);
    for (unsigned i = 0; i < TRY_THREADS; i++) threads.emplace_back(trier);
    for (unsigned i = 0; i < PATIENT_THREADS; i++) threads.emplace_back(patient);
    for (unsigned i = 0; i < CURSOR_THREADS; i++) threads.emplace_back(cursor_user);
    for (unsigned i = 0; i < LONG_READERS; i++) threads.emplace_back(long_reader);
    for (unsigned i = 0; i < IN_PLACE_WRITERS; i++) threads.emplace_back(in_place_writer);
    for (unsigned i = 0; i < SNAPSHOT_READERS; i++) threads.emplace_back(snapshot_reader);
    std::this_thread::sleep_for(RUN_FOR);
    stop.store(true);
    for (auto& t : threads) t.join();

    if (cursor_steps != uint64_t{CURSOR_THREADS} * CURSOR_ROUNDS) fail("the cursor guard lost a step");
    if (most_readers_in.load() < 2) fail("readers never overlapped");
    if (write_count.load() == 0) fail("the writers were starved");
    if (read_count.load() == 0) fail("the readers were starved");
    if (words[0] != write_count.load() + try_exclusive_taken.load()) fail("a write was lost");
    if (pair_a != pair_adds.load() || pair_b != pair_adds.load()) fail("a write in place was lost");
    if (in_place_taken.load() == 0 || in_place_taken.load() == pair_adds.load())
        fail("writes in place never ran, or never met a snapshot");
    if (snapshots_taken.load() == 0) fail("the snapshots were starved");
    for (unsigned i = 0; i < lock->slot_count; i++)
        if (lock->slots()[i].readers.load() != 0 || lock->slots()[i].in_place.load() != 0)
            fail("a reader or in-place count did not drain");
    if (lock->snapshots.load() != 0) fail("a snapshot was left counted");
    if (lock->writer.load() != 0) fail("the writer flag was left set");
    if (lock->waiting_readers.load() != 0) fail("a waiting reader was left counted");
    std::printf(
        "brlock_stress: ok: %llu reads, %llu writes, %llu/%llu try shared/exclusive, up to %d readers together, "
        "%llu of %llu pair writes in place, %llu snapshots\n",
        static_cast<unsigned long long>(read_count.load()), static_cast<unsigned long long>(write_count.load()),
        static_cast<unsigned long long>(try_shared_taken.load()),
        static_cast<unsigned long long>(try_exclusive_taken.load()), most_readers_in.load(),
        static_cast<unsigned long long>(in_place_taken.load()), static_cast<unsigned long long>(pair_adds.load()),
        static_cast<unsigned long long>(snapshots_taken.load()));
    std::free(block);
    return 0;
}
