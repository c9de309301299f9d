// The child index interface: the kinds of index over one parent's children
// (an identity index that finds a child by its key, an ordered index that
// keeps them in ring order and counts them), behind one table of
// operations. Only the children unit calls them.
#pragma once

#include <erl_nif.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "../store/term.h"

// A child as an index sees it: a record of the children unit, opaque here
// but for two words at fixed places, which that unit checks its record
// against: the link to the next child in ring order, and the key.
struct index_child;
constexpr size_t INDEX_CHILD_NEXT = 0;
constexpr size_t INDEX_CHILD_KEY = 24;

inline ERL_NIF_TERM index_child_key(const index_child* c) {
    ERL_NIF_TERM key;
    __builtin_memcpy(&key, reinterpret_cast<const char*>(c) + INDEX_CHILD_KEY, sizeof key);
    return key;
}
inline index_child* index_child_next(const index_child* c) {
    index_child* next;
    __builtin_memcpy(&next, reinterpret_cast<const char*>(c) + INDEX_CHILD_NEXT, sizeof next);
    return next;
}

// Sign of a child's key against the key sought (negative: the child sorts
// before it). The order of keys is the caller's. guess, where not null,
// tells where among n sorted keys from first to last the key sought is
// likely to sit (false: no telling); a search starts there, and compares
// decide as always.
struct index_probe {
    int (*compare)(const void* ctx, ERL_NIF_TERM child_key);
    const void* ctx;
    bool (*guess)(const void* ctx, ERL_NIF_TERM first, ERL_NIF_TERM last, unsigned n, unsigned* at) = nullptr;
};

// Levels of an ordered index: every split leaves a node at least half
// full, except the split of a full node at one of its ends, which keeps
// that node full; 2^32 children need far fewer levels than this.
constexpr unsigned INDEX_MAX_DEPTH = 64;

// A place between two children in an index that keeps ring order: the tree
// node and slot taken at each level, root first. A slot equal to a leaf's
// size is the place after its last entry; depth 0 is the place after the
// last child.
struct index_place {
    void* level[INDEX_MAX_DEPTH];
    uint16_t slot[INDEX_MAX_DEPTH];
    unsigned depth;
};

// Where a build takes its children from, in ring order: an array of them
// (a ring about to be put in that order), or else the ring itself from
// next, following the links.
struct index_feed {
    index_child* const* array = nullptr;
    index_child* next = nullptr;
    index_child* take() {
        if (array) return *array++;
        index_child* c = next;
        next = index_child_next(c);
        return c;
    }
};

// Operation table of an index kind. The state is the index's own word;
// operations that may replace it take its address. Slots a kind does not
// offer are empty: lookup is the identity index's, seek, end and at the
// ordered index's.
struct index_module {
    ERL_NIF_TERM name;
    // A build in steps, so that the children need not be held still for all
    // of it: build_begin for count children, with room made for size (count
    // or more) and argument the caller's (create_index/3), or 0; build_step
    // takes the next children in ring order from the feed, as many as *steps
    // while any are left, lowers *steps by the work it did, and reads no
    // child after it returns; true once every child is in, when build_end
    // gives the index's state. build_drop frees a build that is not ended.
    void* (*build_begin)(uint32_t count, uint32_t size, ERL_NIF_TERM argument);
    bool (*build_step)(void* build, index_feed* feed, uint32_t* steps);
    void* (*build_end)(void* build);
    void (*build_drop)(void* build);
    void (*destroy)(void* state);
    // A new child, at the place seek or end gave (unchanged since) in an
    // index that keeps ring order; place is unused by the others.
    void (*insert)(void** state, index_place* place, index_child* child);
    // Drops a child, whose key compares equal to the probe's; false when it
    // is not there.
    bool (*remove)(void** state, index_probe probe, const index_child* child);
    // The entry of old, whose key is identical to now's and compares equal
    // to the probe's, goes to now; false when old is not there.
    bool (*replace)(void* state, index_probe probe, const index_child* old, index_child* now);
    // The child whose key is identical to key, or null.
    index_child* (*lookup)(const void* state, ERL_NIF_TERM key);
    // The first child whose probe is not negative, or null; place then
    // names its place (the place after the last child when null).
    index_child* (*seek)(const void* state, index_probe probe, index_place* place);
    // The place after the last child.
    void (*end)(const void* state, index_place* place);
    // The child at position pos (0 is the first); pos is below the count.
    index_child* (*at)(const void* state, uint32_t pos);
    // The children's keys moved (gc): copies of them are read again.
    void (*keys_moved)(void* state);
    void (*print)(FILE* out, const void* state, int indent);
    size_t (*memory)(const void* state);  // bytes the index holds
    // Whether this many more children would make the index rebuild itself
    // whole over more children than a call may rebuild where work must
    // stay short (a table that grows); null for a kind that never does.
    bool (*grows_large)(const void* state, uint32_t insertions);
};

// An index of a kind built in one go over count children from first.
inline void* index_create(const index_module* kind, index_child* first, uint32_t count, ERL_NIF_TERM argument) {
    void* build = kind->build_begin(count, count, argument);
    index_feed feed{nullptr, first};
    for (uint32_t steps = UINT32_MAX; !kind->build_step(build, &feed, &steps); steps = UINT32_MAX) {
    }
    return kind->build_end(build);
}

// The index kinds, made at load.
const index_module* hash_onload(ErlNifEnv* env);
const index_module* ordered_onload(ErlNifEnv* env);

uint32_t next_prime(uint32_t n);

