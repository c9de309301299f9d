// Small facts about term words that every layer above uses.
#pragma once

#include <erl_nif.h>

// Immediate terms (atoms, small integers, [], local pids and ports) have both
// low bits set; equal immediates have equal words.
inline bool is_immediate(ERL_NIF_TERM t) { return (t & 3) == 3; }

// A tuple is a boxed word (low bits 10) pointing at a header word whose six
// low bits are clear and whose bits above hold the arity, the elements
// following it. term_layout_load checks that layout against the runtime;
// where it does not hold, tuples are read through the runtime.
extern bool term_tuple_words;
void term_layout_load(ErlNifEnv* env);

inline bool term_read_tuple(ErlNifEnv* env, ERL_NIF_TERM t, int* arity, const ERL_NIF_TERM** elems) {
    if (term_tuple_words) {
        if ((t & 3) != 2) return false;
        const auto* box = reinterpret_cast<const ERL_NIF_TERM*>(t - 2);
        if ((box[0] & 0x3F) != 0) return false;
        *arity = static_cast<int>(box[0] >> 6);
        *elems = box + 1;
        return true;
    }
    return !is_immediate(t) && enif_get_tuple(env, t, arity, elems);
}

// A list cell is a word with low bits 01 pointing at its head and tail,
// and [] one immediate word; term_layout_load checks that too.
extern bool term_list_words;
extern ERL_NIF_TERM term_nil;

inline bool term_read_cell(ErlNifEnv* env, ERL_NIF_TERM t, ERL_NIF_TERM* head, ERL_NIF_TERM* tail) {
    if (term_list_words) {
        if ((t & 3) != 1) return false;
        const auto* cell = reinterpret_cast<const ERL_NIF_TERM*>(t - 1);
        *head = cell[0];
        *tail = cell[1];
        return true;
    }
    return enif_get_list_cell(env, t, head, tail);
}

inline bool term_is_nil(ErlNifEnv* env, ERL_NIF_TERM t) {
    return term_list_words ? t == term_nil : enif_is_empty_list(env, t);
}

// Key identity: the test used by indexes and by the cursor cache. Two
// tuples of the same size whose elements are identical words are identical
// without a call (the usual key of immediates); any other pair of boxed
// terms goes to the runtime.
inline bool keys_identical(ERL_NIF_TERM a, ERL_NIF_TERM b) {
    if (a == b) return true;
    if (is_immediate(a) || is_immediate(b)) return false;
    if (term_tuple_words && (a & 3) == 2 && (b & 3) == 2) {
        const auto* ta = reinterpret_cast<const ERL_NIF_TERM*>(a - 2);
        const auto* tb = reinterpret_cast<const ERL_NIF_TERM*>(b - 2);
        if ((ta[0] & 0x3F) == 0 && ta[0] == tb[0]) {
            auto n = static_cast<unsigned>(ta[0] >> 6);
            unsigned i = 1;
            while (i <= n && ta[i] == tb[i]) i++;
            if (i > n) return true;
            if (is_immediate(ta[i]) && is_immediate(tb[i])) return false;
        }
    }
    return enif_is_identical(a, b);
}
