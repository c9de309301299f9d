// Module-wide atoms, all made in the load callback.
#pragma once

#include <erl_nif.h>

// The single list behind the declarations, the definitions and the creation of the atoms: each use
// passes a macro as X, which is applied to every name. A name added here therefore gets all three,
// and must be usable as part of a C++ identifier.
#define YEW_ATOMS(X)                                                                                               \
    X(true)                                                                                                        \
    X(false) X(ok) X(root) X(not_found) X(undefined) X(snmp) X(snmp_implied) X(term) X(none) X(allocator)          \
        X(default_term) X(auto_index) X(sort_order) X(first) X(last) X(before) X(after) X(node_count) X(heap_size) \
            X(heap_deleted) X(owner) X(node_size) X(cursors) \
                X(auto_gc) X(insert) X(insertr) X(put) X(set) X(set_element) X(delete) X(badarg) \
                    X(all_or_none) X(error)

#define YEW_DECLARE_ATOM(name) extern ERL_NIF_TERM atom_##name;
YEW_ATOMS(YEW_DECLARE_ATOM)
#undef YEW_DECLARE_ATOM

void yew_make_atoms(ErlNifEnv* env);
