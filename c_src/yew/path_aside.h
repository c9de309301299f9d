// The new nodes of a long key path, made aside: in slices under short
// exclusive holds of the store's lock, out of the tree's reach until one
// last short hold links them in.
#pragma once

#include "../store/locks.h"
#include "../store/store.h"
#include "paths.h"

// insertr_walk for a store target on a thread that may do long work, in a
// store without watches or running compaction. When more of the path's
// nodes are missing than a call makes inline, the missing nodes are
// made one slice at a time, each new node linked only below the one before,
// with the lock released between slices so that other calls go in. Before
// each slice, and in the hold that links the new nodes below the last node
// that was there, the store must be as it was (no removal, move, re-sort,
// index change, compaction or watch since), and the first new key still
// missing under that node; else the new nodes are thrown away and the walk
// starts again, a few times at most. The new nodes count in node_count and
// the heap counters when they are linked; thrown away, they never counted,
// and their keys are dropped words of the environment they went into.
//
// A path with few nodes missing is made at once, in the hold the caller
// has. lock holds the store exclusively on entry, and again on return. The
// result is the node the path names; null when the path was not made here
// (a watched store, a compaction running, or the store changed each time):
// the caller then walks the old way in the hold it has.
node* make_path_aside(ErlNifEnv* env, yew_root* store, const key_array& keys, store_lock& lock);
