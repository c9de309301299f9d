// The cursor record behind a "cursor" resource and its lifecycle on the
// store's list: invalidation, the records of dead cursors and their reaping.
#pragma once

#include "../node/node.h"
#include "../store/locks.h"
#include "../store/store.h"
#include "cursor_chain.h"

struct yew_cursor {
    yew_cursor* next;  // the store's list of cursors
    yew_root* root;
    cursor_mutex mutex;  // guards chain
    cursor_chain chain;
    yew_cursor* dead_next;  // the store's list of dead cursors
    uint8_t dead;           // the resource is gone; read and written atomically
};

// The node a cursor stands on (the store's top at level 0), and whether it
// still has one; under the cursor's mutex.
inline node* cursor_current(const yew_cursor* c) { return c->chain.current(c->root->top); }
inline bool cursor_valid(const yew_cursor* c) { return c->chain.valid(); }

// Every cursor from first on forgets its chain (the store's lock held
// exclusively; takes each cursor's mutex in turn).
void invalidate_cursors(yew_cursor* first);
// Every cursor of the store loses the part of its chain from child on,
// before child leaves the tree (the same lock and mutexes).
void cut_cursors(yew_root* store, const node* child);

// A new cursor joins the store's list; unlink_cursor takes one off and
// frees its record (both with the store's lock held exclusively). A
// destructor that finds the lock busy marks its cursor dead instead, on a
// list of its own that needs no lock.
void link_cursor(yew_root* store, yew_cursor* c);
void unlink_cursor(yew_root* store, yew_cursor* c);
void mark_cursor_dead(yew_root* store, yew_cursor* c);

// True for a cursor whose resource is gone but which is still linked.
bool cursor_dead(const yew_cursor* c);
// Unlinks and frees the cursors left by destructors that found the lock
// busy; the caller holds the store's lock exclusively.
void reap_dead_cursors(yew_root* store);
// Frees every cursor record still linked to a store that is going away
// (all of them dead: a live cursor keeps its store alive).
void free_linked_cursors(yew_root* store);

// A cursor's position and its cached chain as key lists, deepest key first
// (cursor_path/1, cursor_cache/1 and info/1); under the cursor's mutex.
ERL_NIF_TERM cursor_path_term(ErlNifEnv* env, const yew_cursor* c);
ERL_NIF_TERM cursor_cache_term(ErlNifEnv* env, const yew_cursor* c);
