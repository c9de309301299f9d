// The tree node record.
#pragma once

#include <erl_nif.h>

#include <cstddef>
#include <cstdint>

#include "../alloc/alloc.h"
#include "../index/index.h"

// One tree node: five machine words, one allocator block. The children word
// holds the first child, or (lowest bit set) the node's meta record; its
// second bit is the node's compaction epoch (NODE_EPOCH).
struct node {
    node* next;
    node* prev;
    uintptr_t children;
    ERL_NIF_TERM key;
    ERL_NIF_TERM value;
};
static_assert(sizeof(node) == YEW_BLOCK_SIZE, "a node is five 8-byte words");
static_assert(alignof(node) >= 2, "the lowest address bit tags meta records");
// Indexes read a child's ring link and key where index.h says they are.
static_assert(offsetof(node, next) == INDEX_CHILD_NEXT && offsetof(node, key) == INDEX_CHILD_KEY);

// A node's value word, loaded atomically: with the store's lock held
// shared, update_counter may change an integer value into another in place
// (yew/counter.cpp). Every other change of a value is made with the lock
// held exclusively.
inline ERL_NIF_TERM node_value(const node* n) { return __atomic_load_n(&n->value, __ATOMIC_RELAXED); }
// The value word changed from expected to desired, if it still is expected;
// else expected becomes what it is.
inline bool node_value_exchange(node* n, ERL_NIF_TERM* expected, ERL_NIF_TERM desired) {
    return __atomic_compare_exchange_n(&n->value, expected, desired, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
}

// The second bit of the children word: which compaction epoch the node's
// key and value belong to. A compaction flips the store's epoch; a node
// whose bit differs still keeps its terms in the storage being emptied.
constexpr uintptr_t NODE_EPOCH = 2;
constexpr uintptr_t CHILDREN_TAGS = 3;
inline bool node_epoch(const node* n) { return n->children & NODE_EPOCH; }
inline void node_set_epoch(node* n, bool epoch) { n->children = (n->children & ~NODE_EPOCH) | (epoch ? NODE_EPOCH : 0); }

struct yew_root;

// A zeroed node from the store's allocator (value: the default term), and
// its release; both keep node_count.
node* node_alloc(yew_root* store);
void node_free(yew_root* store, node* n);
