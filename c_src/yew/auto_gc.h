// Automatic compaction of a store's term storage, and the end of every
// write call: a write that leaves more dropped words than live ones (above
// a floor) returns through a dirty scheduler that compacts the store first.
#pragma once

#include "../store/locks.h"
#include "../store/store.h"

// Below this many dropped words a store is never compacted on its own.
constexpr uint32_t AUTO_GC_FLOOR = 64 * 1024;

// True when the store's dropped words exceed both its live words and the
// floor, and the store compacts itself. Needs the store's lock.
bool auto_gc_due(const yew_root* store);

// Copies every live key and value into a fresh environment and hands back
// the old one, to be freed once the lock is released (gc/1's work). Needs
// the store's lock exclusively.
ErlNifEnv* store_compact(yew_root* store);

// Ends a write call that holds the store's lock: releases the lock and
// returns result, or, when a compaction is due, continues on a dirty
// scheduler that compacts the store and then returns result. target is the
// call's store or cursor term (it keeps the store alive until then).
ERL_NIF_TERM finish_write(ErlNifEnv* env, store_lock& lock, yew_root* store, ERL_NIF_TERM target, ERL_NIF_TERM result);
