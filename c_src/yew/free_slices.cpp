// Freeing a detached subtree in slices, here or on the freeing thread.
#include "free_slices.h"

#include <new>

#include "../store/free_queue.h"
#include "../store/locks.h"
#include "../store/stack.h"
#include "cursor.h"
#include "schedule.h"

namespace {

// Blocks given back per slice: each slice holds the store's lock for a few
// hundred microseconds, so that a caller that waits for it (for at most
// half a millisecond at a time on a dirty scheduler) meets the end of one.
constexpr uint32_t FREE_SLICE = 4096;

// The blocks still to give back, as a job the freeing thread can take over.
struct slice_free {
    free_job job;  // first: the queue hands back this address
    yew_root* store;
    bool store_kept;  // holds a reference on the store's resource
    walk_stack<node*> pending;
};

void destroy(slice_free* f) {
    yew_root* store = f->store;
    bool kept = f->store_kept;
    f->~slice_free();
    enif_free(f);
    if (kept) enif_release_resource(store);  // may be the last: the store goes now
}

// On the freeing thread, outside any call: each slice waits for the lock as
// long as it takes.
void run_slices(free_job* job) {
    auto* f = reinterpret_cast<slice_free*>(job);
    for (bool done = false; !done;) {
        store_lock lock;
        lock.acquire(store_lock_of(f->store), lock_mode::exclusive);
        reap_dead_cursors(f->store);
        done = node_free_detached(f->store, f->pending, FREE_SLICE);
        end_exclusive_slice(lock);
    }
    destroy(f);
}

}  // namespace

void free_in_slices(yew_root* store, node* detached) {
    walk_stack<node*> one;
    one.push(detached);
    free_in_slices(store, one);
}

void free_in_slices(yew_root* store, walk_stack<node*>& detached) {
    auto* f = new (enif_alloc(sizeof(slice_free))) slice_free{};
    f->job.run = run_slices;
    f->store = store;
    for (; !detached.empty(); detached.pop()) f->pending.push(detached.top());
    // A normal scheduler does no slice: the work grows with the subtree.
    if (!must_not_block()) {
        for (;;) {
            store_lock lock;
            if (!lock_store(lock, store, lock_mode::exclusive)) break;
            if (node_free_detached(store, f->pending, FREE_SLICE)) {
                lock.release();
                destroy(f);
                return;
            }
            end_exclusive_slice(lock);
        }
    }
    enif_keep_resource(store);
    f->store_kept = true;
    if (free_queue_push(&f->job)) return;
    // No freeing thread (it failed to start): the slices run here, waiting
    // for the lock as long as it takes.
    run_slices(&f->job);
}
