// The work of the write calls, done while the caller holds the store's lock
// exclusively: the single calls and batch/2 share these, so each write has
// one body whether it runs alone or as part of a batch.
#pragma once

#include "paths.h"

// Replaces a node's value by a copy of v, keeping the heap counters.
void store_value(yew_root* store, node* n, ERL_NIF_TERM v);

// insert/2,3 after resolve_parent (or locate_parent) found the parent: finds
// or makes the child, keeping a cursor's chain, and stores *value when given.
// Releases the cursor's mutex. False when the call's work budget ran out
// (work_budget_spent()) before anything changed.
bool insert_at(ErlNifEnv* env, resolved& r, const ERL_NIF_TERM* value);

// insertr/2's walk: makes every missing node of keys below the store's top
// or the cursor's position (taking the cursor's mutex itself). Returns the
// node the path names, or null through a cursor that has lost its position,
// or when the call's work budget ran out: a walk runs out only in a parent
// that was already there, before it has made any node.
node* insertr_walk(ErlNifEnv* env, yew_root* store, yew_cursor* cursor, const key_array& keys);

// put/3: insertr_walk, then the value; not_found (nothing made) through a
// cursor that has lost its position, YEW_NONE (nothing made) when the
// call's work budget ran out.
ERL_NIF_TERM put_at(ErlNifEnv* env, yew_root* store, yew_cursor* cursor, const key_array& keys, ERL_NIF_TERM v);

// set_element/4 on a resolved node: false (nothing changed) when the node
// has no tuple value with an element index (from 1).
bool set_element_at(yew_root* store, node* n, int index, ERL_NIF_TERM v);

// The tuple element index (from 1) of the node's value, read in place; null
// when the value is no tuple or too short.
ERL_NIF_TERM* value_element(yew_root* store, node* n, int index);

// Gives a node that shares the store's default term a copy of its own, so
// that writing into the value leaves the default and the other nodes as
// they are.
void make_value_private(yew_root* store, node* n);

// delete/2: the node at keys goes (the whole tree for the empty path at the
// top). An environment the store no longer uses is handed back in *old, to
// be freed once the lock is released; a large subtree is detached into
// *detached (when that is still empty), for free_in_slices once the lock is
// released. With may_defer, large work on a thread that must not do it
// changes nothing and gives YEW_NONE: the caller continues on a dirty
// scheduler.
ERL_NIF_TERM delete_at(ErlNifEnv* env, yew_root* store, yew_cursor* cursor, const key_array& keys, ErlNifEnv** old,
                       node** detached, bool may_defer);
