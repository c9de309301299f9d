// gc/1 and automatic compaction: every live term moves to a fresh term
// environment, a slice of nodes at a time (node/compact.cpp walks), under
// the store's exclusive lock per slice, with other calls in between.
#include <new>

#include "../node/node.h"
#include "../store/atoms.h"
#include "../store/free_queue.h"
#include "../store/locks.h"
#include "../store/store.h"
#include "../store/value_envs.h"
#include "auto_gc.h"
#include "cursor.h"
#include "free_slices.h"
#include "nifs.h"
#include "resources.h"
#include "schedule.h"

namespace {

// Work per slice (node/compact.cpp counts a node, or 16 words copied, as
// one): a slice holds the store's lock well under a millisecond.
constexpr uint32_t COMPACT_SLICE = 2048;

// One slice of compaction number, under the store's exclusive lock; true
// when that compaction is over (this slice ended it, or it had ended).
bool compaction_slice(yew_root* store, uint64_t number, compaction_leftovers& left, uint32_t budget) {
    store_compaction* c = store->compaction;
    if (!c || c->number != number) return true;
    if (!node_compact_slice(store, budget)) return false;
    store_let_go_unkept(store, number);  // values of nodes gone meanwhile
    store->compaction = nullptr;
    store_answers_changed(store);  // keys read before now may be in the old environment
    left.store = store;
    left.record = c;
    return true;
}

// The freeing thread's part: the slices of one compaction, the store kept
// alive meanwhile.
struct compaction_job {
    free_job job;  // first: the queue hands back this address
    yew_root* store;
    uint64_t number;
};

void run_compaction_job(free_job* job) {
    auto* j = reinterpret_cast<compaction_job*>(job);
    yew_root* store = j->store;
    for (bool done = false; !done;) {
        compaction_leftovers left;
        store_lock lock;
        lock.acquire(store_lock_of(store), lock_mode::exclusive);
        reap_dead_cursors(store);
        done = compaction_slice(store, j->number, left, COMPACT_SLICE);
        lock.release_passing_turn(SLICE_PASS_TURN_US);
    }
    enif_free(j);
    enif_release_resource(store);  // may be the last: the store goes now
}

bool hand_over(yew_root* store, uint64_t number) {
    auto* j = static_cast<compaction_job*>(enif_alloc(sizeof(compaction_job)));
    j->job.run = run_compaction_job;
    j->store = store;
    j->number = number;
    enif_keep_resource(store);
    if (free_queue_push(&j->job)) return true;
    enif_release_resource(store);
    enif_free(j);
    return false;
}

// argv: the call's target, the number of the compaction it waits for and
// the result to give once it is over. Each slice is a dirty call of its
// own, so the lock's other waiters go in between.
ERL_NIF_TERM compaction_slices(ErlNifEnv* env, int, const ERL_NIF_TERM argv[]) {
    yew_root* store = get_root(env, argv[0]);
    ErlNifUInt64 number;
    if (!store || !enif_get_uint64(env, argv[1], &number)) return enif_make_badarg(env);
    bool done;
    {
        compaction_leftovers left;
        store_lock lock;
        if (!lock_store(lock, store, lock_mode::exclusive)) return continue_dirty(env);
        done = compaction_slice(store, number, left, COMPACT_SLICE);
        lock.release_passing_turn(SLICE_PASS_TURN_US);
    }
    return done ? argv[2] : continue_dirty(env);
}

}  // namespace

compaction_leftovers::~compaction_leftovers() {
    if (!record) return;
    if (!record->dead.empty()) free_in_slices(store, record->dead);
    ErlNifEnv* old = record->old_env;
    record->~store_compaction();
    enif_free(record);
    enif_free_env(old);
}

void compaction_abandon(yew_root* store) {
    store_compaction* c = store->compaction;
    if (!c) return;
    store->compaction = nullptr;
    while (!node_free_detached(store, c->dead, UINT32_MAX)) {
    }
    enif_free_env(c->old_env);
    c->~store_compaction();
    enif_free(c);
}

uint64_t compaction_begin(yew_root* store, compaction_leftovers& left) {
    auto* c = new (enif_alloc(sizeof(store_compaction))) store_compaction{};
    uint64_t number = ++store->compactions;
    c->number = number;
    c->old_default = store->default_term;
    store_answers_changed(store);  // every key moves
    c->old_env = replace_env(store);
    store->epoch = !store->epoch;
    c->pending.push(store->top);
    store->compaction = c;
    if (store->node_count <= YEW_SMALL_WORK)
        compaction_slice(store, number, left, UINT32_MAX);
    else
        c->on_thread = hand_over(store, number);  // else the callers' slices do it all
    return number;
}

ERL_NIF_TERM compaction_wait(ErlNifEnv* env, ERL_NIF_TERM target, uint64_t number, ERL_NIF_TERM result) {
    ERL_NIF_TERM args[3] = {target, enif_make_uint64(env, number), result};
    return continue_dirty_with(env, "gc", &scheduled_nif<"gc", compaction_slices>, 3, args);
}

// A compaction that runs already is the one to wait for.
YEW_NIF(nif_gc) {
    (void)argc;
    yew_root* store = get_root(env, argv[0]);
    if (!store) return enif_make_badarg(env);
    compaction_leftovers left;
    store_lock lock;
    if (!lock_store(lock, store, lock_mode::exclusive)) return continue_dirty(env);
    uint64_t number = store->compaction ? store->compaction->number : compaction_begin(store, left);
    return compaction_over(store, number) ? atom_ok : compaction_wait(env, argv[0], number, atom_ok);
}
