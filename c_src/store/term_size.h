// Heap words of a term's flat copy (0 for an immediate term).
#pragma once

#include <erl_nif.h>

#include <cstdint>

// Uses the running emulator's own measure when it exports one.
void term_size_init();
uint32_t term_size(ErlNifEnv* env, ERL_NIF_TERM t);
