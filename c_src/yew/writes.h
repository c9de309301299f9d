// The work of the write calls, done while the caller holds the store's lock
// exclusively: the single calls and batch/2 share these, so each write has
// one body whether it runs alone or as part of a batch.
#pragma once

#include "../store/atoms.h"
#include "paths.h"

// How a write that can find its work too large ends: done; no such node
// (nothing changed); or large, more than this thread may do (nothing
// changed), and the call continues on a dirty scheduler.
enum class write_outcome { done, not_found, large };

// The result term of a write that went ahead or found no node: ok or
// not_found. A large outcome has none (a batch, whose work is judged before
// it starts, never meets one).
inline ERL_NIF_TERM write_result(write_outcome o) { return o == write_outcome::done ? atom_ok : atom_not_found; }

// A value a call stores. A call that runs where long work is allowed
// measures it before it takes the store's lock (a flat copy has the size of
// its original), so that the exclusive hold only copies it; on a normal
// scheduler the value is small, and is measured as it is copied. A large
// one is copied there too, into an environment of its own (own, holding
// term), which the hold only links into the store; one the call did not
// store is freed with this record, declared before the lock guard so that
// it goes after the lock is released.
struct value_in {
    ERL_NIF_TERM term;
    bool measured = false;
    uint32_t words = 0;
    mutable ErlNifEnv* own = nullptr;  // null once the store took it
    value_in(ERL_NIF_TERM t) : term(t) {}  // measured as it is copied
    value_in(value_in&& o) noexcept : term(o.term), measured(o.measured), words(o.words), own(o.own) {
        o.own = nullptr;
    }
    value_in(const value_in&) = delete;
    value_in& operator=(const value_in&) = delete;
    ~value_in() {
        if (own) enif_free_env(own);
    }
};
value_in value_before_lock(ErlNifEnv* env, ERL_NIF_TERM v);

// Replaces a node's value by a copy of v (or by v's own environment's
// copy, which the store then keeps), keeping the heap counters.
void store_value(yew_root* store, node* n, const value_in& v);

// insert/2,3 after resolve_parent (or locate_parent) found the parent: finds
// or makes the child, keeping a cursor's chain, and stores *value when given;
// the watches hear of it by path (the call's key list). Releases the
// cursor's mutex. False when the call's work budget ran out
// (work_budget_spent()) before anything changed.
bool insert_at(ErlNifEnv* env, resolved& r, ERL_NIF_TERM path, const value_in* value);

// insertr/2's walk: makes every missing node of keys below the store's top
// or the cursor's position (taking the cursor's mutex itself). Returns the
// node the path names, or null through a cursor that has lost its position,
// or when the call's work budget ran out: a walk runs out only in a parent
// that was already there, before it has made any node.
node* insertr_walk(ErlNifEnv* env, yew_root* store, yew_cursor* cursor, const key_array& keys);

// put/3: insertr_walk, then the value; not_found (nothing made) through a
// cursor that has lost its position, large (nothing made) when the call's
// work budget ran out.
write_outcome put_at(ErlNifEnv* env, yew_root* store, yew_cursor* cursor, const key_array& keys, const value_in& v);

// set_element/4 on a resolved node: false (nothing changed) when the node
// has no tuple value with an element index (from 1).
bool set_element_at(yew_root* store, node* n, int index, ERL_NIF_TERM v);

// After a write replaced the value of the node that resolve_node found for
// target and path (the call's arguments): the watches hear of it. Releases
// the cursor's mutex.
void set_told(ErlNifEnv* env, resolved& r, ERL_NIF_TERM target, ERL_NIF_TERM path);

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
// released. Outcomes: done, not_found, or large (nothing changed) when a
// walk ran out of steps or, with may_defer, the delete itself is large work
// on a thread that must not do it: the caller continues on a dirty
// scheduler. With aside, a large subtree is only cut out (no compaction
// running): its count begins in *aside, for the caller to finish in slices
// after the lock is released, and to settle in a hold of its own.
write_outcome delete_at(ErlNifEnv* env, yew_root* store, yew_cursor* cursor, const key_array& keys, ErlNifEnv** old,
                        node** detached, bool may_defer, detached_count* aside = nullptr);
