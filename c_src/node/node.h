// Tree core: subtrees as a whole (release, detach and free in slices, to a
// term, size tests). A parent's own children are the children unit's.
#pragma once

#include "../children/children.h"
#include "../store/stack.h"

struct yew_root;

void node_recursive_delete(yew_root* store, node* n);
void node_delete_child(yew_root* store, node* parent, node* child);
// A removed subtree freed in two steps, so that a large one need not hold
// the store's lock while its memory goes. node_detach_subtree settles at
// once the store's counters (node_count, heap_deleted); node_free_detached
// then destroys the indexes and gives the blocks back, at most budget nodes
// per call. Both need the store's lock exclusively; pending carries the
// walk between calls. While a compaction runs, the detached subtree goes
// on the compaction's dead list instead and node_detach_subtree returns
// false: the caller then frees nothing.
[[nodiscard]] bool node_detach_subtree(yew_root* store, node* n);
// The same settling, for a subtree already cut out of the tree and counted
// in slices, so that no single hold of the lock walks it whole: no other
// call can reach it, so a slice needs the lock only shared (for the terms
// it measures). begin and the last step, settle, need it exclusively;
// settle applies the counts and returns as node_detach_subtree does.
struct detached_count {
    node* root = nullptr;       // null until begun
    walk_stack<node*> pending;  // nodes still to count
    uint32_t nodes = 0;
    uint32_t words = 0;  // what their terms add to heap_deleted, while terms holds
    uint64_t env = 0;    // the store's envs when the count began
    bool terms = false;  // the terms are still in the environment the heap counters count
};
void node_count_begin(const yew_root* store, detached_count& c, node* n);
// Counts on for about budget units of work (a node, or 16 words of terms
// measured); true when every node is counted.
bool node_count_slice(const yew_root* store, detached_count& c, uint32_t budget);
[[nodiscard]] bool node_settle_counted(yew_root* store, detached_count& c);
bool node_free_detached(yew_root* store, walk_stack<node*>& pending, uint32_t budget);

// Compaction in slices (compact.cpp; the record is store_compaction in
// store/store.h). Both need the store's lock exclusively.
//
// Before a write changes n's key or value: when a compaction has not yet
// moved n's terms, they move now (the value only with value_too; without,
// the value is cleared, for the caller to set).
void node_claim(yew_root* store, node* n, bool value_too);
// Whether n's terms are in the store's env and counted by its heap
// counters: always, but for a node a running compaction has not reached.
bool node_current(const yew_root* store, const node* n);
// Walks on for about budget units of work (a node, or 16 words of terms
// copied); true when every node has moved and the ordered indexes read the
// moved keys.
bool node_compact_slice(yew_root* store, uint32_t budget);

ERL_NIF_TERM node_to_term(yew_root* store, ErlNifEnv* env, ERL_NIF_TERM default_copy, node* n);
// Bounded size test: true when the subtree of n (n included) has more than
// budget nodes; visits at most budget + 1 nodes.
bool node_subtree_exceeds(const node* n, uint32_t budget);
