// Store roots and cursors: the records behind the "root" and "cursor"
// resources, the look-ups that turn a term into one of them and the
// store's term storage accounting.
#pragma once

#include <atomic>

#include "../alloc/alloc.h"
#include "locks.h"

struct node;
struct yew_cursor;
struct index_table_node;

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
    bool auto_gc;  // compacts its term storage on its own (option auto_gc)
    // Cursors whose destructor found the lock busy, linked by dead_next and
    // pushed without a lock; still on the cursors list until the next
    // exclusive holder unlinks and frees them (reap_dead_cursors).
    yew_cursor* dead_cursors;
};

constexpr unsigned YEW_CURSOR_CAPACITY = 16;

struct yew_cursor {
    yew_cursor* next;
    yew_root* root;
    cursor_mutex mutex;
    uint8_t capacity;
    uint8_t depth;
    uint8_t set;
    node** path;
    node* path_storage[YEW_CURSOR_CAPACITY];
    yew_cursor* dead_next;
    uint8_t dead;  // the resource is gone; read and written atomically
};

extern ErlNifResourceType* yew_root_type;
extern ErlNifResourceType* yew_cursor_type;

void yew_root_dtor(ErlNifEnv* env, void* obj);
void yew_cursor_dtor(ErlNifEnv* env, void* obj);

inline yew_root* get_root_resource(ErlNifEnv* env, ERL_NIF_TERM t) {
    void* p;
    return enif_get_resource(env, t, yew_root_type, &p) ? static_cast<yew_root*>(p) : nullptr;
}

// A cursor resource holds a pointer to its record, which is allocated on
// its own: the record can outlive the resource when the destructor cannot
// unlink it from the store's list at once.
// A new store's lock and a new cursor's record are published with a
// release and read with an acquire (plain loads on common hardware): the
// runtime already orders a resource's creation before its use elsewhere,
// but through memory the thread sanitizer cannot see.
inline void publish_store_lock(yew_root* store, brlock* l) {
    std::atomic_ref<brlock*>(store->lock).store(l, std::memory_order_release);
}
inline brlock* store_lock_of(yew_root* store) {
    return std::atomic_ref<brlock*>(store->lock).load(std::memory_order_acquire);
}
inline void publish_cursor(void* handle, yew_cursor* c) {
    std::atomic_ref<yew_cursor*>(*static_cast<yew_cursor**>(handle)).store(c, std::memory_order_release);
}
inline yew_cursor* cursor_of(void* handle) {
    return std::atomic_ref<yew_cursor*>(*static_cast<yew_cursor**>(handle)).load(std::memory_order_acquire);
}

inline yew_cursor* get_cursor(ErlNifEnv* env, ERL_NIF_TERM t) {
    void* p;
    return enif_get_resource(env, t, yew_cursor_type, &p) ? cursor_of(p) : nullptr;
}

// Sizes the store locks' reader tables for the runtime's scheduler threads;
// from the load callback.
void store_locks_load();

// The store of a store-root term or of a cursor term; null for anything else.
yew_root* get_root(ErlNifEnv* env, ERL_NIF_TERM t);

// The node a cursor stands on (the store's top at set 0).
inline node* cursor_current(const yew_cursor* c) { return c->set ? c->path[c->set - 1] : c->root->top; }
inline bool cursor_valid(const yew_cursor* c) { return c->set <= c->depth; }

void invalidate_cursors(yew_cursor* first);

// True for a cursor whose resource is gone but which is still linked.
bool cursor_dead(const yew_cursor* c);
// Unlinks and frees the cursors left by destructors that found the lock
// busy; the caller holds the store's lock exclusively.
void reap_dead_cursors(yew_root* store);
// Frees every cursor record still linked to a store that is going away
// (all of them dead: a live cursor keeps its store alive).
void free_linked_cursors(yew_root* store);

// Heap accounting helpers: sizes are counted modulo 2^32.
ERL_NIF_TERM store_copy(yew_root* store, ERL_NIF_TERM t);  // copy into env, add to heap_size
void store_drop(yew_root* store, ERL_NIF_TERM t);          // a stored term is no longer used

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
