// The ordered index: a B+tree of one parent's children in ring order, with
// the size of each subtree in its inner nodes, so that finding the first
// child not less than a key, inserting, removing and finding the child at a
// position all take O(log n). It holds pointers only; the order of keys
// comes from the caller, as a probe that compares one child with the key
// sought. The children unit reaches it through its operation table
// (ordered_onload, index.h); these are the functions behind it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "index.h"

// Entries per leaf: 64, or fewer (4 to 64) when the environment variable
// YEW_ORDERED_FANOUT says so when the first index is built, which lets
// tests make deep trees out of few children. Inner nodes take at most 16.
constexpr unsigned ORDERED_FANOUT = 64;

struct ordered_tree;

// Built a part at a time over count children in ring order, given by a
// feed (an array of them while the ring itself may be in another order, or
// the ring): see the build slots of index_module.
struct ordered_builder;
ordered_builder* ordered_build_begin(uint32_t count);
bool ordered_build_step(ordered_builder* b, index_feed* feed, uint32_t* steps);
ordered_tree* ordered_build_end(ordered_builder* b);
void ordered_build_drop(ordered_builder* b);
void ordered_free(ordered_tree* t);
uint32_t ordered_size(const ordered_tree* t);
// The bytes the tree holds: its record and every tree node.
size_t ordered_memory(const ordered_tree* t);

// The first child whose probe is not negative, or null; f then names its
// place (the place after the last child when null).
index_child* ordered_seek(const ordered_tree* t, index_probe probe, index_place* f);
// The place after the last child (a finger of depth 0, which needs no
// descent: ordered_insert appends).
void ordered_end(const ordered_tree* t, index_place* f);
// Inserts child at the place f names (from ordered_seek; the tree unchanged
// since).
void ordered_insert(ordered_tree* t, index_place* f, index_child* child);
// Gives old's entry to now, whose key is identical; false when old is not
// in the tree.
bool ordered_replace(ordered_tree* t, index_probe probe, const index_child* old, index_child* now);
// Removes child, which compares equal to the probe's key; false when it is
// not in the tree.
bool ordered_remove(ordered_tree* t, index_probe probe, const index_child* child);
// Inner nodes keep the key of the first child below each entry, so that a
// search reads one term per step there instead of a node and its key; when
// the children's keys move (gc), they are read again.
void ordered_refresh_keys(ordered_tree* t);
// The child at position pos (0 is the first); pos must be below the size.
index_child* ordered_at(const ordered_tree* t, uint32_t pos);
