// Term sizes for heap accounting. The emulator's own size_object_x is used
// when the running emulator exports it (it is what erts_debug:flat_size/1
// reports); otherwise a portable estimate of the same measure.
#include "term_size.h"

#include <dlfcn.h>

#include "term.h"
#include "stack.h"

namespace {

using size_object_fn = uintptr_t (*)(ERL_NIF_TERM, void*);
size_object_fn size_object_x;  // resolved at load, read-only afterwards

uint32_t words_for_bytes(size_t bytes) { return static_cast<uint32_t>((bytes + 7) / 8); }

// Heap words of one term cell, pushing its sub-terms. With a limit, a tuple
// or map whose own cell passes it gives its size without pushing its
// elements (the caller stops there).
uint32_t cell_size(ErlNifEnv* env, ERL_NIF_TERM t, walk_stack<ERL_NIF_TERM>& pending,
                   uint32_t limit = UINT32_MAX) {
    ERL_NIF_TERM head, tail;
    int arity;
    const ERL_NIF_TERM* elems;
    ErlNifBinary bin;
    size_t map_size;
    double d;
    ErlNifSInt64 i64;
    ErlNifUInt64 u64;
    if (enif_get_list_cell(env, t, &head, &tail)) {
        pending.push(head);
        pending.push(tail);
        return 2;
    }
    if (enif_get_tuple(env, t, &arity, &elems)) {
        auto words = 1 + static_cast<uint32_t>(arity);
        if (words <= limit)
            for (int i = 0; i < arity; i++) pending.push(elems[i]);
        return words;
    }
    if (enif_get_double(env, t, &d)) return 2;
    if (enif_get_int64(env, t, &i64) || enif_get_uint64(env, t, &u64)) return 2;
    if (enif_inspect_binary(env, t, &bin)) return bin.size <= 64 ? 2 + words_for_bytes(bin.size) : 6;
    if (enif_get_map_size(env, t, &map_size)) {
        auto n = static_cast<uint32_t>(map_size);
        uint32_t words = n <= 32 ? 4 + 2 * n : 3 * n + n / 2;
        if (words > limit) return words;
        ErlNifMapIterator it;
        ERL_NIF_TERM k, v;
        if (enif_map_iterator_create(env, t, &it, ERL_NIF_MAP_ITERATOR_FIRST)) {
            while (enif_map_iterator_get_pair(env, &it, &k, &v)) {
                pending.push(k);
                pending.push(v);
                enif_map_iterator_next(env, &it);
            }
            enif_map_iterator_destroy(env, &it);
        }
        return words;
    }
    if (enif_is_number(env, t)) {  // a bignum beyond 64 bits
        ErlNifBinary ext;
        if (enif_term_to_binary(env, t, &ext)) {
            uint32_t w = 1 + words_for_bytes(ext.size > 7 ? ext.size - 7 : 1);
            enif_release_binary(&ext);
            return w;
        }
        return 3;
    }
    if (enif_is_ref(env, t)) return 4;
    return 6;  // external identifiers, funs, bitstrings: an estimate
}

// The portable measure, stopping once the count passes limit.
uint32_t portable_size(ErlNifEnv* env, ERL_NIF_TERM t, uint32_t limit = UINT32_MAX) {
    if (is_immediate(t)) return 0;
    walk_stack<ERL_NIF_TERM> pending;
    pending.push(t);
    uint32_t total = 0;
    while (!pending.empty()) {
        ERL_NIF_TERM cur = pending.top();
        pending.pop();
        if (!is_immediate(cur)) total += cell_size(env, cur, pending, limit - total);
        if (total > limit) break;
    }
    return total;
}

}  // namespace

void term_size_init() { size_object_x = reinterpret_cast<size_object_fn>(dlsym(RTLD_DEFAULT, "size_object_x")); }

uint32_t term_size(ErlNifEnv* env, ERL_NIF_TERM t) {
    if (is_immediate(t)) return 0;
    if (size_object_x) return static_cast<uint32_t>(size_object_x(t, nullptr));
    return portable_size(env, t);
}

uint32_t term_size_within(ErlNifEnv* env, ERL_NIF_TERM t, uint32_t limit) {
    return is_immediate(t) ? 0 : portable_size(env, t, limit);
}

bool term_exceeds(ErlNifEnv* env, ERL_NIF_TERM t, uint32_t limit) { return term_size_within(env, t, limit) > limit; }
