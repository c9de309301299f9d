// Heap words of a term's flat copy (0 for an immediate term).
#pragma once

#include <erl_nif.h>

#include <cstdint>

// Uses the running emulator's own measure when it exports one.
void term_size_init();
uint32_t term_size(ErlNifEnv* env, ERL_NIF_TERM t);

// Whether a term's flat copy takes more than limit heap words. The walk
// stops as soon as the count passes the limit, so it visits about limit
// words at most whatever the term's size.
bool term_exceeds(ErlNifEnv* env, ERL_NIF_TERM t, uint32_t limit);
// The term's size when it is at most limit, else a number above limit.
uint32_t term_size_within(ErlNifEnv* env, ERL_NIF_TERM t, uint32_t limit);
