// Automatic compaction: the test, and the dirty continuation that runs it.
#include "auto_gc.h"

#include "resources.h"
#include "schedule.h"

namespace {

// argv: the write's target and its result. Runs as a call of its own (see
// finish_write), so a busy store sends it round the dirty queue again.
ERL_NIF_TERM compact_then_return(ErlNifEnv* env, int, const ERL_NIF_TERM argv[]) {
    if (yew_root* store = get_root(env, argv[0])) {
        deferred_env_free old;
        store_lock lock;
        if (!lock_store(lock, store, lock_mode::exclusive)) return continue_dirty(env);
        // Another write may have compacted the store since this one ended.
        if (auto_gc_due(store)) old.env = store_compact(store);
    }
    return argv[1];
}

}  // namespace

bool auto_gc_due(const yew_root* store) {
    uint32_t dropped = store->heap_deleted;
    return store->auto_gc && dropped > AUTO_GC_FLOOR && dropped > store->heap_size - dropped;
}

ERL_NIF_TERM finish_write(ErlNifEnv* env, store_lock& lock, yew_root* store, ERL_NIF_TERM target, ERL_NIF_TERM result) {
    bool due = auto_gc_due(store);
    lock.release();
    if (!due) return result;
    ERL_NIF_TERM args[2] = {target, result};
    return continue_dirty_with(env, "auto_gc", &scheduled_nif<"auto_gc", compact_then_return>, 2, args);
}
