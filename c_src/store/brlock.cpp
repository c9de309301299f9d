// Reader-count assignment and the waiting side of the big-reader lock.
#include "brlock.h"

#include <sched.h>

#include <new>

namespace {

unsigned private_slots = 1;
bool (*slot_filter)() = nullptr;
std::atomic<unsigned> next_index{0};

constexpr unsigned SPINS_BEFORE_YIELD = 64;

}  // namespace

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
    l->slot_count = private_slots + 1;
    l->block = block;
    brlock_slot* s = l->slots();
    for (unsigned i = 0; i < l->slot_count; i++) new (&s[i]) brlock_slot{0, i == private_slots};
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

void brlock_wait_writer(brlock* l) {
    brlock_backoff b;
    while (l->writer.load(std::memory_order_acquire) != 0) b.pause();
}

// Readers write their counts all the time, so each count a writer reads is
// usually a cache miss. The loads do not depend on one another and nothing
// branches between them, so the misses overlap instead of queueing.
bool brlock_readers_present(brlock* l) {
    brlock_slot* s = l->slots();
    uint32_t any = 0;
    for (unsigned i = 0; i < l->slot_count; i++) any |= s[i].readers.load(std::memory_order_seq_cst);
    return any != 0;
}

void brlock_wait_readers(brlock* l) {
    brlock_backoff b;
    while (brlock_readers_present(l)) b.pause();
}

bool brlock_try_shared_for(brlock* l, brlock_slot* s, unsigned spins) {
    for (unsigned n = 0;;) {
        if (brlock_try_shared(l, s)) return true;
        do {
            if (++n > spins) return false;
            brlock_cpu_relax();
        } while (l->writer.load(std::memory_order_acquire) != 0);
    }
}

bool brlock_try_exclusive_for(brlock* l, unsigned spins) {
    unsigned n = 0;
    while (!brlock_try_announce(l)) {
        if (++n > spins) return false;
        brlock_cpu_relax();
    }
    while (brlock_readers_present(l)) {
        if (++n > spins) {
            brlock_unlock_exclusive(l);
            return false;
        }
        brlock_cpu_relax();
    }
    return true;
}
