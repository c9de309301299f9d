// Automatic compaction: the test, and how a write that makes it due ends.
#include "auto_gc.h"

#include "resources.h"
#include "schedule.h"

namespace {

// argv: the write's target and its result. Runs as a call of its own (see
// finish_write), so a busy store sends it round the dirty queue again.
ERL_NIF_TERM compact_then_return(ErlNifEnv* env, int, const ERL_NIF_TERM argv[]) {
    yew_root* store = get_root(env, argv[0]);
    if (!store) return argv[1];
    compaction_leftovers left;
    store_lock lock;
    if (!lock_store(lock, store, lock_mode::exclusive)) return continue_dirty(env);
    // Another write may have compacted the store since this one ended.
    if (!auto_gc_due(store)) return argv[1];
    uint64_t number = compaction_begin(store, left);
    return compaction_over(store, number) ? argv[1] : compaction_wait(env, argv[0], number, argv[1]);
}

}  // namespace

bool auto_gc_due(const yew_root* store) {
    uint32_t dropped = store->heap_deleted;
    return store->auto_gc && !store->compaction && dropped > AUTO_GC_FLOOR && dropped > store->heap_size - dropped;
}

// A large store's compaction begins under the write's own lock: that takes
// no longer than the write, and the slices run elsewhere.
ERL_NIF_TERM finish_write(ErlNifEnv* env, store_lock& lock, yew_root* store, ERL_NIF_TERM target, ERL_NIF_TERM result) {
    if (!auto_gc_due(store)) {
        lock.release();
        return result;
    }
    if (store->node_count > YEW_SMALL_WORK) {
        compaction_leftovers none;  // a large store's beginning leaves none
        uint64_t number = compaction_begin(store, none);
        bool handed = store->compaction->on_thread;
        lock.release();
        return handed ? result : compaction_wait(env, target, number, result);
    }
    lock.release();
    ERL_NIF_TERM args[2] = {target, result};
    return continue_dirty_with(env, "auto_gc", &scheduled_nif<"auto_gc", compact_then_return>, 2, args);
}
