// The last reference to a store: its destructor, and the hand-off of a
// large store's tree to the library's freeing thread.
#include "../node/node.h"
#include "../store/free_queue.h"
#include "../store/locks.h"
#include "../store/store.h"
#include "../store/value_envs.h"
#include "auto_gc.h"
#include "resources.h"
#include "schedule.h"

namespace {

// Releases what a store owns besides its lock: value environments,
// indexes, nodes, allocator instance and environment.
void release_store(yew_root* store) {
    store_values_closing(store);  // the nodes' drops free theirs at once
    if (store->allocator->destroy) {
        children_free_store_indexes(store);
        store->allocator->destroy(store->allocator_state);
    } else if (store->top) {
        node_recursive_delete(store, store->top);
    }
    store_free_values(store);
    if (store->allocator_state) enif_free(store->allocator_state);
    if (store->env) enif_free_env(store->env);
}

// A large store's contents handed to the freeing thread: the runtime frees
// the resource memory when the destructor returns, so the job keeps its own
// copy of the fields the release reads.
struct store_teardown {
    free_job job;
    yew_root store;
};

void run_teardown(free_job* job) {
    auto* t = reinterpret_cast<store_teardown*>(job);
    release_store(&t->store);
    enif_free(t);
}

bool hand_over(const yew_root* store) {
    auto* t = static_cast<store_teardown*>(enif_alloc(sizeof(store_teardown)));
    __builtin_memset(static_cast<void*>(t), 0, sizeof(store_teardown));
    t->job.run = run_teardown;
    yew_root& copy = t->store;
    copy.env = store->env;
    copy.default_term = store->default_term;
    copy.allocator = store->allocator;
    copy.allocator_state = store->allocator_state;
    copy.index_tables = store->index_tables;
    copy.top = store->top;
    copy.node_count = store->node_count;
    copy.values = store->values;
    if (free_queue_push(&t->job)) return true;
    enif_free(t);
    return false;
}

}  // namespace

// Runs wherever the last reference went, often a normal scheduler: a large
// store's tree and environment go to the freeing thread. Nothing refers to
// the store any more, so no lock is needed, and the cursors still linked
// are the dead ones whose unlink was deferred. The lock is taken once all
// the same (it is free, so that never waits): the runtime's reference count
// already orders the calls that held it before this, but through memory
// the thread sanitizer cannot see, and the lock's own atomics it can.
void yew_root_dtor(ErlNifEnv*, void* obj) {
    auto* store = static_cast<yew_root*>(obj);
    if (brlock* l = store_lock_of(store)) {
        store_lock quiesced;
        if (!quiesced.try_acquire(l, lock_mode::exclusive)) quiesced.acquire(l, lock_mode::exclusive);
    }
    free_linked_cursors(store);
    compaction_abandon(store);
    if (store->lock) store_lock_destroy(store->lock);
    if (store->node_count > YEW_SMALL_WORK && hand_over(store)) return;
    release_store(store);
}
