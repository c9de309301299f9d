// The store record behind a "root" resource, its lock's publication and
// the store's term storage accounting.
#pragma once

#include <atomic>

#include "../alloc/alloc.h"
#include "locks.h"
#include "stack.h"

struct node;
// The store's open cursors are the NIF layer's (yew/cursor.h): the store
// only holds the heads of their lists.
struct yew_cursor;
struct index_table_node;
// The store's watches are the NIF layer's (yew/watch.h).
struct watch_registry;
struct value_env_table;

// A compaction in progress (yew/gc.cpp): the live terms move from the old
// environment to the store's env a slice of nodes at a time, the store's
// lock released between slices. A node's epoch bit (children/node_record.h)
// says which environment its key and value are in (a value in an
// environment of its own, value_envs.h, stays there and is only counted
// live again): the store's epoch flips
// as the compaction starts, so every node then still has the old one, and
// a node gets the new one as its terms move (or when it is made). While it
// runs, no block is given back: subtrees removed meanwhile wait on dead,
// so that every node the walk still holds stays readable.
struct store_compaction {
    ErlNifEnv* old_env;
    ERL_NIF_TERM old_default;  // the default term in old_env
    uint64_t number;           // the store's count of compactions when this one began
    bool on_thread;            // the library's freeing thread runs its slices
    // Nodes whose own terms and children are still to walk: every node with
    // the old epoch is here, or a child of ring_parent at or after
    // ring_next, or below a node with the old epoch.
    walk_stack<node*> pending;
    // The parent whose children are being pushed a slice at a time, and the
    // next child to push (children/ keeps it right as children leave,
    // move or are re-sorted); null when none is.
    node* ring_parent;
    node* ring_next;
    // Parents whose ordered index holds copies of child keys, refreshed once
    // every key has moved.
    walk_stack<node*> indexed;
    walk_stack<node*> dead;  // detached subtrees, freed when the compaction ends
};

struct yew_root {
    ErlNifEnv* env;
    brlock* lock;
    ERL_NIF_TERM default_term;
    const node_allocator* allocator;
    void* allocator_state;
    index_table_node* index_tables;
    uint32_t auto_index;
    yew_cursor* cursors;
    node* top;
    ErlNifPid owner;
    uint32_t heap_size;
    uint32_t heap_deleted;
    uint32_t node_count;
    // Environments the store has had (replace_env counts them): what a count
    // of terms taken across several holds is checked against.
    uint64_t envs;
    bool auto_gc;  // compacts its term storage on its own (option auto_gc)
    // Cursors whose destructor found the lock busy, linked by dead_next and
    // pushed without a lock; still on the cursors list until the next
    // exclusive holder unlinks and frees them (reap_dead_cursors).
    yew_cursor* dead_cursors;
    // What a remembered get-next answer (yew/next_hint.h) is checked
    // against: a number no other store ever had, so that a store made where
    // a freed one was is never taken for it, and a count of the changes
    // that can alter which child follows a key (removals, moves, re-sorts,
    // index changes, compaction, an emptied tree). Inserts and value
    // updates leave it: a child's successor link shows them.
    uint64_t id;
    uint64_t answers;
    // Children linked in (beside answers, which counts every other change
    // of a ring): what an index built aside is checked against.
    uint64_t insertions;
    store_compaction* compaction;  // null when none runs
    uint64_t compactions;          // begun so far
    bool epoch;                    // of nodes whose terms are in env
    // Null while nothing watches the store: a write tests this one word.
    watch_registry* watches;
    // Values kept in environments of their own (value_envs.h); null while
    // there are none, so that dropping a value tests this one word.
    value_env_table* values;
};

// A number for a new store, never given before.
uint64_t store_new_id();
// A change that can alter get-next answers; under the store's lock,
// exclusively.
inline void store_answers_changed(yew_root* store) { store->answers++; }

// What work done aside (with the store's lock released between its
// slices) is checked against, read under the lock: the counts of the
// changes to the store's rings (removals, moves, re-sorts, index changes,
// an emptied tree; a compaction's beginning and end among them) and of the
// insertions, the compactions begun, and whether one runs (one that ends
// frees the old environment that keys read before may be in). While it is
// unchanged, every node the work found is still in its place and every key
// it read still valid.
struct rings_stamp {
    uint64_t answers = 0;
    uint64_t insertions = 0;
    uint64_t compactions = 0;
    bool compacting = false;
    bool operator==(const rings_stamp&) const = default;
};
inline rings_stamp rings_stamp_of(const yew_root* store) {
    return {store->answers, store->insertions, store->compactions, store->compaction != nullptr};
}
// Tries of work aside that changes overtook (each thrown away) before the
// caller does the work the old way, under the exclusive lock.
constexpr int ASIDE_TRIES = 3;

// A new store's lock is published with a release and read with an acquire
// (plain loads on common hardware): the runtime already orders a resource's
// creation before its use elsewhere, but through memory the thread sanitizer
// cannot see.
inline void publish_store_lock(yew_root* store, brlock* l) {
    std::atomic_ref<brlock*>(store->lock).store(l, std::memory_order_release);
}
inline brlock* store_lock_of(yew_root* store) {
    return std::atomic_ref<brlock*>(store->lock).load(std::memory_order_acquire);
}

// Sizes the store locks' reader tables for the runtime's scheduler threads;
// from the load callback.
void store_locks_load();


// Heap accounting helpers: sizes are counted modulo 2^32.
ERL_NIF_TERM store_copy(yew_root* store, ERL_NIF_TERM t);  // copy into env, add to heap_size
// The same for a term whose size is known already: a flat copy has the size
// of its original, so a large term can be measured before the lock.
ERL_NIF_TERM store_copy(yew_root* store, ERL_NIF_TERM t, uint32_t words);
// A stored term is no longer used; a value with an environment of its own
// lets that go (value_envs.h).
void store_drop(yew_root* store, ERL_NIF_TERM t);
// *slot, an element of value holder, becomes a copy of t: in holder's
// environment when it has one of its own, so that it stays whole by itself,
// else in the store's. The heap counters change as store_drop and
// store_copy change them.
void store_replace_within(yew_root* store, ERL_NIF_TERM holder, ERL_NIF_TERM* slot, ERL_NIF_TERM t);

// The words store_drop adds to heap_deleted for t: none for no term or the
// default term, which the store keeps.
uint32_t store_dropped_words(const yew_root* store, ERL_NIF_TERM t);

// Gives the store a new environment (counters restarted, default term copied
// over) and returns the old one for the caller to free.
ErlNifEnv* replace_env(yew_root* store);

// Frees an environment when it goes out of scope. Declared before the store's
// lock guard, it frees after the lock is released: nothing in the tree refers
// into the old environment any more, so other calls need not wait for the
// free, and a runtime that runs resource destructors at once (a stored cursor
// whose last reference goes with the environment) cannot meet the lock held.
struct deferred_env_free {
    ErlNifEnv* env = nullptr;
    deferred_env_free() = default;
    deferred_env_free(const deferred_env_free&) = delete;
    deferred_env_free& operator=(const deferred_env_free&) = delete;
    ~deferred_env_free() {
        if (env) enif_free_env(env);
    }
};
