// The ordered index: a B+tree of one parent's children in ring order, with
// the size of each subtree in its inner nodes, so that finding the first
// child not less than a key, inserting, removing and finding the child at a
// position all take O(log n). It holds pointers only; the order of keys
// comes from the caller, as a probe that compares one child with the key
// sought.
#pragma once

#include <cstddef>
#include <cstdint>

#include "../alloc/alloc.h"

// Entries per leaf: 64, or fewer (4 to 64) when the environment variable
// YEW_ORDERED_FANOUT says so when the first index is built, which lets
// tests make deep trees out of few children. Inner nodes take at most 16.
constexpr unsigned ORDERED_FANOUT = 64;
// Levels: every split leaves a node at least half full, except the split
// of a full node at one of its ends, which keeps that node full; 2^32
// children need far fewer levels than this.
constexpr unsigned ORDERED_MAX_DEPTH = 64;

struct ordered_tree;

// Sign of a child's key against the key sought (negative: the child sorts
// before it).
struct ordered_probe {
    int (*compare)(const void* ctx, ERL_NIF_TERM child_key);
    const void* ctx;
};

// A position between two children: the tree node and slot taken at each
// level, root first. A slot equal to a leaf's size is the place after its
// last entry; depth 0 is the place after the last child.
struct ordered_finger {
    void* level[ORDERED_MAX_DEPTH];
    uint16_t slot[ORDERED_MAX_DEPTH];
    unsigned depth;
};

// Built over a sorted ring of count children from first.
ordered_tree* ordered_build(node* first, uint32_t count);
void ordered_free(ordered_tree* t);
uint32_t ordered_size(const ordered_tree* t);
// The bytes the tree holds: its record and every tree node.
size_t ordered_memory(const ordered_tree* t);

// The first child whose probe is not negative, or null; f then names its
// place (the place after the last child when null).
node* ordered_seek(const ordered_tree* t, ordered_probe probe, ordered_finger* f);
// The place after the last child (a finger of depth 0, which needs no
// descent: ordered_insert appends).
void ordered_end(const ordered_tree* t, ordered_finger* f);
// Inserts child at the place f names (from ordered_seek; the tree unchanged
// since).
void ordered_insert(ordered_tree* t, ordered_finger* f, node* child);
// Removes child, which compares equal to the probe's key; false when it is
// not in the tree.
bool ordered_remove(ordered_tree* t, ordered_probe probe, const node* child);
// Inner nodes keep the key of the first child below each entry, so that a
// search reads one term per step there instead of a node and its key; when
// the children's keys move (gc), they are read again.
void ordered_refresh_keys(ordered_tree* t);
// The child at position pos (0 is the first); pos must be below the size.
node* ordered_at(const ordered_tree* t, uint32_t pos);
// Keys that hold a float, as counted by the caller.
uint32_t& ordered_float_keys(ordered_tree* t);
