// Values with an environment of their own: a large value is copied outside
// the store's lock into a fresh environment, and the store only links that
// environment in. The store keeps each such value's term, environment and
// size; a store with none has no table, so every path that drops a value
// tests one word.
#pragma once

#include <erl_nif.h>

#include <cstdint>

struct yew_root;

struct value_env {
    ERL_NIF_TERM term;  // the value, in env
    ErlNifEnv* env;
    uint32_t words;  // its size, kept as writes into it change it
    uint64_t kept;   // the compaction that last found it live (or began before it came)
};

// Sorted by term word, searched by halves.
struct value_env_table {
    value_env* items;
    uint32_t count;
    uint32_t capacity;
    bool closing;  // the store goes: environments let go are freed at once
};

// All under the store's lock, held exclusively, unless said otherwise.

// Links env, holding value t of the given size, into the store and counts
// its words in heap_size; false (nothing changed) when the table cannot
// grow: the caller then copies t into the store's env.
bool store_adopt_value(yew_root* store, ErlNifEnv* env, ERL_NIF_TERM t, uint32_t words);

// The record of a value with an environment of its own; null for any other
// term. Under the lock held either way.
value_env* store_value_env(const yew_root* store, ERL_NIF_TERM t);

// A value no node refers to any more: its words go to heap_deleted and its
// environment is freed once the store's exclusive hold ends. False (nothing
// changed) when t has no environment of its own.
bool store_let_go_value(yew_root* store, ERL_NIF_TERM t);

// A compaction found value t live: when it has an environment of its own,
// it stays there, counted in heap_size; false for any other term.
bool store_keep_value(yew_root* store, ERL_NIF_TERM t);

// A compaction ended: the environments it did not find live go (freed
// after the hold), as do all of them when the tree was emptied.
void store_let_go_unkept(yew_root* store, uint64_t number);
void store_let_go_values(yew_root* store);

// Teardown, where nothing refers to the store any more: from
// store_values_closing on, a value let go (as the tree is freed) has its
// environment freed at once; store_free_values then frees the rest.
void store_values_closing(yew_root* store);
void store_free_values(yew_root* store);
