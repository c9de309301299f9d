// Store roots: what the other calls need of their creation.
#pragma once

#include "../node/node.h"
#include "../store/store.h"

// A fresh top node: a ring of one with the key root (a new store, and a
// store whose whole tree was deleted).
node* make_top(yew_root* store);

// A store's options (new/1's list); given: those the caller named.
struct store_options {
    enum : unsigned { ALLOCATOR = 1, DEFAULT_TERM = 2, AUTO_INDEX = 4, AUTO_GC = 8 };
    ERL_NIF_TERM allocator = YEW_NONE;
    ERL_NIF_TERM default_term = YEW_NONE;
    uint32_t auto_index = 0;
    bool auto_gc = true;
    unsigned given = 0;
};

// Reads one {Key, Value} option into opts; false for an unknown key or a
// bad value.
bool read_store_option(ErlNifEnv* env, const ERL_NIF_TERM kv[2], store_options* opts);

// A new store with these options (an auto_index from 1 to 31 is taken as
// 32), its resource reference held by the caller; null for an unknown
// allocator.
yew_root* store_create(ErlNifEnv* env, const store_options& opts);
