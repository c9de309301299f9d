// The term layout read in place, checked against the running emulator.
#include "term.h"

#include <cstdint>
#include <initializer_list>

bool term_tuple_words = false;
bool term_list_words = false;
ERL_NIF_TERM term_nil = 0;

namespace {

bool reads_as_tuple(ERL_NIF_TERM t) {
    return (t & 3) == 2 && (reinterpret_cast<const ERL_NIF_TERM*>(t - 2)[0] & 0x3F) == 0;
}

}  // namespace

// Tuples of several sizes read in place give back their size and elements
// as the runtime does, and other boxed terms do not pass for tuples.
void term_layout_load(ErlNifEnv* env) {
    term_tuple_words = false;
    bool ok = true;
    const ERL_NIF_TERM parts[] = {enif_make_atom(env, "a"), enif_make_int(env, 7), enif_make_list(env, 0),
                                  enif_make_double(env, 2.5), enif_make_atom(env, "b")};
    for (unsigned n = 0; n <= 5; n++) {
        ERL_NIF_TERM t = enif_make_tuple_from_array(env, parts, n);
        int arity = -1;
        const ERL_NIF_TERM* elems = nullptr;
        const auto* box = reinterpret_cast<const ERL_NIF_TERM*>(t - 2);
        ok = ok && reads_as_tuple(t) && (box[0] >> 6) == n && enif_get_tuple(env, t, &arity, &elems) &&
             arity == static_cast<int>(n) && elems == box + 1;
    }
    ErlNifBinary bin;
    ERL_NIF_TERM whole = enif_alloc_binary(3, &bin) ? enif_make_binary(env, &bin) : enif_make_atom(env, "c");
    const ERL_NIF_TERM others[] = {enif_make_double(env, 1.0),
                                   enif_make_int64(env, INT64_MAX),
                                   enif_make_new_map(env),
                                   enif_make_ref(env),
                                   whole,
                                   enif_make_sub_binary(env, whole, 1, 1),
                                   enif_make_list1(env, parts[0]),
                                   enif_make_atom(env, "c")};
    for (ERL_NIF_TERM t : others) ok = ok && !reads_as_tuple(t);
    term_tuple_words = ok;

    // Lists of several lengths, proper and not, read cell by cell in place
    // as the runtime reads them; no other term passes for a cell, and only
    // [] for the end.
    term_list_words = false;
    term_nil = enif_make_list(env, 0);
    bool lists = is_immediate(term_nil) && enif_is_empty_list(env, term_nil);
    for (unsigned n = 0; n <= 4; n++) {
        ERL_NIF_TERM improper = parts[n];
        for (ERL_NIF_TERM end : {term_nil, improper}) {
            ERL_NIF_TERM t = end;
            for (unsigned i = 0; i < n; i++) t = enif_make_list_cell(env, parts[i], t);
            for (unsigned i = n; i-- > 0;) {
                ERL_NIF_TERM h, rest;
                bool cell = (t & 3) == 1 && enif_get_list_cell(env, t, &h, &rest);
                lists = lists && cell && reinterpret_cast<const ERL_NIF_TERM*>(t - 1)[0] == h &&
                        reinterpret_cast<const ERL_NIF_TERM*>(t - 1)[1] == rest && h == parts[i];
                if (!cell) break;
                t = rest;
            }
            lists = lists && t == end;
        }
    }
    for (ERL_NIF_TERM t : others)
        if (!enif_is_list(env, t)) lists = lists && (t & 3) != 1 && t != term_nil;
    term_list_words = lists;
}
