// The cursor record behind a "cursor" resource and its lifecycle on the
// store's list: invalidation, the records of dead cursors and their reaping.
#pragma once

#include "../node/node.h"
#include "../store/locks.h"
#include "../store/store.h"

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
