// Option lists of the calls that take them (new/1, save/3, load/2).
#pragma once

#include <erl_nif.h>

// Reads a proper list of tuples, handing each one's arity and elements to
// read; false when the list is improper, an element is not a tuple, or read
// refuses one (returns false).
template <typename F>
bool read_options(ErlNifEnv* env, ERL_NIF_TERM list, F&& read) {
    unsigned len;
    if (!enif_get_list_length(env, list, &len)) return false;
    ERL_NIF_TERM head;
    while (enif_get_list_cell(env, list, &head, &list)) {
        int arity;
        const ERL_NIF_TERM* elems;
        if (!enif_get_tuple(env, head, &arity, &elems) || !read(arity, elems)) return false;
    }
    return true;
}
