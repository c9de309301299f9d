// Rescheduling of calls onto dirty schedulers, and the store lock that
// never makes a normal scheduler wait.
#include "schedule.h"

thread_local current_call yew_current_call __attribute__((tls_model("initial-exec"))) = {nullptr, nullptr, 0, nullptr};

bool must_not_block() {
    return yew_current_call.fun && enif_thread_type() == ERL_NIF_THR_NORMAL_SCHEDULER;
}

ERL_NIF_TERM continue_dirty(ErlNifEnv* env) {
    const current_call& c = yew_current_call;
    return enif_schedule_nif(env, c.name, ERL_NIF_DIRTY_JOB_CPU_BOUND, c.fun, c.argc, c.argv);
}

bool lock_store(store_lock& l, yew_root* store, lock_mode m) {
    if (!l.try_acquire(store->lock, m)) {
        if (must_not_block()) return false;
        l.acquire(store->lock, m);
    }
    if (m == lock_mode::exclusive) reap_dead_cursors(store);
    return true;
}
