// Rescheduling of calls onto dirty schedulers, and the store lock that
// never makes a normal scheduler wait.
#include "schedule.h"

#include <time.h>

#include "../store/atoms.h"
#include "cursor.h"

thread_local current_call yew_current_call
    __attribute__((tls_model("initial-exec"))) = {nullptr, nullptr, 0, nullptr, false};

bool must_not_block() { return work_must_stay_short(); }

ERL_NIF_TERM continue_dirty_with(ErlNifEnv* env, const char* name, nif_function fun, int argc,
                                 const ERL_NIF_TERM argv[]) {
    return enif_schedule_nif(env, name, ERL_NIF_DIRTY_JOB_CPU_BOUND, fun, argc, argv);
}

ERL_NIF_TERM continue_dirty(ErlNifEnv* env) {
    if ((yew_auto_index_phase == auto_index_phase::asked || yew_ring_walk_phase == ring_walk_phase::asked ||
         ring_walk_wait_again()) &&
        !must_not_block()) {
        yew_current_call.rerun = true;
        return atom_ok;  // the wrapper runs the call again, and returns what that run returns
    }
    const current_call& c = yew_current_call;
    return continue_dirty_with(env, c.name, c.fun, c.argc, c.argv);
}

namespace {

// How long a call on a normal scheduler spins for a busy store lock before
// it moves to a dirty scheduler: some tens of microseconds of pauses. Most
// holds (a lookup, an insert, a few writers' turns) end well within that,
// and a move costs far more: the call queues behind the dirty work, and
// returns through the normal run queue.
constexpr unsigned BUSY_SPINS = 1024;

// How long a call on a dirty scheduler sleeps for a busy store lock before
// it gives the scheduler back and queues again behind the other dirty work.
// A dirty scheduler that a waiter holds is lost to everyone else (other
// libraries' dirty calls, the runtime's own dirty collections), so no
// number of waiters may hold them all for long.
constexpr uint32_t DIRTY_WAIT_US = 500;

// A long job's nap between two exclusive slices that had waiters: long
// enough for a woken thread to be scheduled, short beside a slice.
constexpr long SLICE_NAP_NS = 50000;

bool take_store_lock(store_lock& l, yew_root* store, lock_mode m) {
    brlock* lock = store_lock_of(store);
    if (l.try_acquire(lock, m)) return true;
    if (must_not_block()) return l.try_acquire_for(lock, m, BUSY_SPINS);
    if (yew_current_call.fun) return l.try_acquire_within(lock, m, DIRTY_WAIT_US);
    l.acquire(lock, m);
    return true;
}

}  // namespace

bool lock_store(store_lock& l, yew_root* store, lock_mode m) {
    if (!take_store_lock(l, store, m)) return false;
    if (m == lock_mode::exclusive)
        reap_dead_cursors(store);
    else if (yew_current_call.fun && !must_not_block())
        l.mark_long_read();  // a call on a dirty scheduler: it went there for long work
    return true;
}

bool lock_store_slice(store_lock& l, yew_root* store) { return take_store_lock(l, store, lock_mode::shared); }

void end_exclusive_slice(store_lock& l) {
    if (!l.release_passing_turn(SLICE_PASS_TURN_US)) return;
    timespec t{0, SLICE_NAP_NS};
    nanosleep(&t, nullptr);
}
