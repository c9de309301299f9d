// Tree core: children ring and meta record, key ordering, child lookup and
// insertion, removal, moving, re-sorting, subtree terms and index slots.
#pragma once

#include "../alloc/alloc.h"
#include "../index/index.h"
#include "../index/index_ordered.h"
#include "../store/stack.h"

struct yew_root;

// Meta record: first child, index slots, sort order, child count and the
// ordered index, which a sorted parent with an index keeps beside it.
struct node_meta {
    node* children;
    const index_module* index;
    void* index_state;
    uint32_t flags;  // bits 0-2: sort order code
    uint32_t num;
    // The ordered index; its lowest bit is set while a child key holds a
    // float, which searches test without reading the index.
    uintptr_t ordered;
};
static_assert(sizeof(node_meta) == YEW_BLOCK_SIZE, "a meta record is one block");

inline ordered_tree* node_ordered(const node_meta* meta) {
    return reinterpret_cast<ordered_tree*>(meta->ordered & ~uintptr_t{1});
}
inline bool node_float_keys(const node_meta* meta) { return meta->ordered & 1; }

// List node of the store's index_tables.
struct index_table_node {
    index_table_node* next;
    node_meta* meta[4];
};
static_assert(sizeof(index_table_node) == YEW_BLOCK_SIZE, "an index-table node is one block");

enum sort_order : unsigned { ORDER_TERM = 0, ORDER_NONE = 1, ORDER_SNMP = 2, ORDER_SNMP_IMPLIED = 3 };
enum move_where : unsigned { MOVE_FIRST = 0, MOVE_LAST = 1, MOVE_BEFORE = 2, MOVE_AFTER = 3 };

inline node_meta* node_get_meta(const node* n) {
    return (n->children & 1) ? reinterpret_cast<node_meta*>(n->children & ~uintptr_t{1}) : nullptr;
}

inline node* node_first_child(const node* n) {
    if (n->children & 1) return reinterpret_cast<node_meta*>(n->children & ~uintptr_t{1})->children;
    return reinterpret_cast<node*>(n->children);
}

inline bool order_is_sorted(unsigned order) { return order != ORDER_NONE; }

uint32_t node_count_children(const node* n);
void node_create_meta(yew_root* store, node* n, uint32_t count);
void node_ensure_meta(yew_root* store, node* n);
node* node_append_child(node* parent, node* child);
node* node_prepend_child(node* parent, node* child);
node* node_insert_child_before(node* parent, node* next, node* child);
void node_unlink_child(node* parent, node* child);
unsigned node_get_sort_order(yew_root* store, const node* n);

int key_compare(ErlNifEnv* env, unsigned order, ERL_NIF_TERM a, ERL_NIF_TERM b);
int node_compare(ErlNifEnv* env, const node_meta* meta, ERL_NIF_TERM a, ERL_NIF_TERM b);
bool parse_sort_order(ERL_NIF_TERM term, unsigned* code);

node* node_find_next(ErlNifEnv* env, node* parent, ERL_NIF_TERM key, node** found);
node* node_find_child(ErlNifEnv* env, node* parent, ERL_NIF_TERM key);
node* node_find_child_have_sibling(ErlNifEnv* env, node* parent, ERL_NIF_TERM key, node* sibling);
// Makes the child when it is not there. Null, with nothing changed, when
// the call's work budget ran out on the walk or the insertion would build a
// large automatic index on a thread that must not do long work
// (work_budget_spent() tells).
node* node_find_or_insert_child(ErlNifEnv* env, yew_root* store, node* parent, ERL_NIF_TERM key);
// Whether this many more children could bring the parent to build its
// automatic index over more children than a call indexes in place.
bool node_insertions_build_large_index(const yew_root* store, const node* parent, uint32_t insertions);
// The child chosen by n: |n| steps around the ring from the first child,
// forwards for n > 0, backwards for n < 0. The parent has children.
node* node_choose_child(node* parent, int64_t n);

// Whether a key holds a float anywhere inside (any number, when floats_only
// is false).
bool key_holds_number(ErlNifEnv* env, ERL_NIF_TERM key, bool floats_only);
// The ordered index of a meta record: built over its ring when the record
// has an index and a sorted order, dropped otherwise.
void node_sync_ordered(ErlNifEnv* env, node_meta* meta);
void node_drop_ordered(node_meta* meta);
// Frees a meta record's indexes (the store's list of them is the caller's).
void node_free_indexes(node_meta* meta);
// Takes a child that is about to be unlinked out of the ordered index.
void node_ordered_remove(ErlNifEnv* env, node_meta* meta, node* child);
// Counts a child key that came (delta 1) or goes (-1) when it holds a float.
void node_count_float_key(ErlNifEnv* env, node_meta* meta, ERL_NIF_TERM key, int delta);
// The probe that compares children with key under the meta record's order.
struct key_probe {
    ErlNifEnv* env;
    const node_meta* meta;
    ERL_NIF_TERM key;
    ordered_probe probe() const;
};

void node_recursive_delete(yew_root* store, node* n);
void node_delete_child(yew_root* store, node* parent, node* child);
// Takes child out of parent's ring and index (and drops parent's automatic
// index when few children are left); the subtree stays whole.
void node_remove_child(yew_root* store, node* parent, node* child);
// A removed subtree freed in two steps, so that a large one need not hold
// the store's lock while its memory goes. node_detach_subtree settles at
// once the store's counters (node_count, heap_deleted); node_free_detached
// then destroys the indexes and gives the blocks back, at most budget nodes
// per call. Both need the store's lock exclusively; pending carries the
// walk between calls.
void node_detach_subtree(yew_root* store, node* n);
bool node_free_detached(yew_root* store, walk_stack<node*>& pending, uint32_t budget);
int node_move(node* parent, node* child, unsigned where, node* ref);
int node_set_sort_order(ErlNifEnv* env, yew_root* store, node* n, unsigned order);

ERL_NIF_TERM node_to_term(yew_root* store, ErlNifEnv* env, ERL_NIF_TERM default_copy, node* n);
uint32_t node_num_children(const node* n);
// Bounded size tests: true when n has more than budget children, or its
// subtree (n included) more than budget nodes; each visits at most
// budget + 1 nodes.
bool node_children_exceed(const node* n, uint32_t budget);
bool node_subtree_exceeds(const node* n, uint32_t budget);

void yew_load_index_modules(ErlNifEnv* env);
int node_create_index(yew_root* store, node* n, ErlNifEnv* env, ERL_NIF_TERM argument);
int node_destroy_index(yew_root* store, node* n);
void index_table_add(yew_root* store, node_meta* meta);
void index_table_remove(yew_root* store, node_meta* meta);
