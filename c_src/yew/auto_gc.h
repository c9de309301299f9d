// Automatic compaction of a store's term storage, and the end of every
// write call: a write that leaves more dropped words than live ones (above
// a floor) returns through a dirty scheduler that compacts the store first.
#pragma once

#include "../store/locks.h"
#include "../store/store.h"

// Below this many dropped words a store is never compacted on its own.
constexpr uint32_t AUTO_GC_FLOOR = 64 * 1024;

// True when the store's dropped words exceed both its live words and the
// floor, the store compacts itself and no compaction runs. Needs the
// store's lock.
bool auto_gc_due(const yew_root* store);

// What a compaction's last slice hands over: the compaction record, with
// the old environment and the subtrees removed meanwhile. Declared before
// the lock's guard, it frees them once the lock has gone: the subtrees in
// slices, then the environment.
struct compaction_leftovers {
    yew_root* store = nullptr;
    store_compaction* record = nullptr;
    compaction_leftovers() = default;
    compaction_leftovers(const compaction_leftovers&) = delete;
    compaction_leftovers& operator=(const compaction_leftovers&) = delete;
    ~compaction_leftovers();
};

// Begins a compaction (none runs; needs the store's lock exclusively) and
// returns its number. The store's env becomes a fresh one, and every write
// from now on puts its terms there; readers find each term in one
// environment or the other. A store of at most YEW_SMALL_WORK nodes
// compacts whole at once, its leftovers in left; a larger one's slices go
// to the library's freeing thread, and the heap counters of info/1 count
// only the new environment until the last slice.
uint64_t compaction_begin(yew_root* store, compaction_leftovers& left);

// A store that goes while a compaction is half done (its last waiter
// went): the compaction's record, old environment and dead subtrees go at
// once. From the store's destructor.
void compaction_abandon(yew_root* store);

// Whether compaction number is over; under the store's lock.
inline bool compaction_over(const yew_root* store, uint64_t number) {
    return !store->compaction || store->compaction->number != number;
}

// Ends a call that waits for compaction number: it continues on a dirty
// scheduler, running slices of it itself (beside the freeing thread), and
// gives result when it is over. The caller returns this at once; its lock
// guard goes as it returns.
ERL_NIF_TERM compaction_wait(ErlNifEnv* env, ERL_NIF_TERM target, uint64_t number, ERL_NIF_TERM result);

// Ends a write call that holds the store's lock: releases the lock and
// returns result. When a compaction is due, a large store begins it here
// and returns (the freeing thread runs its slices); a small one continues
// on a dirty scheduler that compacts the store whole and then returns
// result. target is the call's store or cursor term (it keeps the store
// alive until then).
ERL_NIF_TERM finish_write(ErlNifEnv* env, store_lock& lock, yew_root* store, ERL_NIF_TERM target, ERL_NIF_TERM result);
