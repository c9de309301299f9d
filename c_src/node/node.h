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
// walk between calls.
void node_detach_subtree(yew_root* store, node* n);
bool node_free_detached(yew_root* store, walk_stack<node*>& pending, uint32_t budget);

ERL_NIF_TERM node_to_term(yew_root* store, ErlNifEnv* env, ERL_NIF_TERM default_copy, node* n);
// Bounded size test: true when the subtree of n (n included) has more than
// budget nodes; visits at most budget + 1 nodes.
bool node_subtree_exceeds(const node* n, uint32_t budget);
