// The tree node record.
#pragma once

#include <erl_nif.h>

#include <cstddef>
#include <cstdint>

#include "../alloc/alloc.h"
#include "../index/index.h"

// One tree node: five machine words, one allocator block. The children word
// holds the first child, or (lowest bit set) the node's meta record.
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

struct yew_root;

// A zeroed node from the store's allocator (value: the default term), and
// its release; both keep node_count.
node* node_alloc(yew_root* store);
void node_free(yew_root* store, node* n);
