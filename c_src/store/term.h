// Small facts about term words that every layer above uses.
#pragma once

#include <erl_nif.h>

// Immediate terms (atoms, small integers, [], local pids and ports) have both
// low bits set; equal immediates have equal words.
inline bool is_immediate(ERL_NIF_TERM t) { return (t & 3) == 3; }

// Key identity: the test used by indexes and by the cursor cache.
inline bool keys_identical(ERL_NIF_TERM a, ERL_NIF_TERM b) {
    if (a == b) return true;
    if (is_immediate(a) || is_immediate(b)) return false;
    return enif_is_identical(a, b);
}
