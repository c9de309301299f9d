// Key ordering under the four sort orders, the keys that hold numbers, and
// the probes that search an ordered index by key.
#include "../store/stack.h"
#include "meta.h"

namespace {

// Small integers are immediates with tag 0xF: compare their values directly
// (term order of two small integers is numeric order).
inline bool both_small(ERL_NIF_TERM a, ERL_NIF_TERM b) { return ((a & 0xF) == 0xF) && ((b & 0xF) == 0xF); }
inline int compare_small(ERL_NIF_TERM a, ERL_NIF_TERM b) {
    auto sa = static_cast<long long>(a), sb = static_cast<long long>(b);
    return sa < sb ? -1 : (sa > sb ? 1 : 0);
}

inline int term_compare(ERL_NIF_TERM a, ERL_NIF_TERM b) {
    if (both_small(a, b)) return compare_small(a, b);
    return enif_compare(a, b);
}

// The length in bits of a bitstring term, whole binaries included; false
// for any other term. Whole binaries are read in place. The runtime gives
// out the length of other bitstrings only in their external form, so for
// those (rare as keys) that form is made and read: tag 77, a 4-byte count
// of bytes, then the number of bits used in the last byte.
bool bit_length(ErlNifEnv* env, ERL_NIF_TERM t, uint64_t* bits) {
    if (enif_term_type(env, t) != ERL_NIF_TERM_TYPE_BITSTRING) return false;
    ErlNifBinary b;
    if (enif_inspect_binary(env, t, &b)) {
        *bits = uint64_t{b.size} * 8;
        return true;
    }
    if (!enif_term_to_binary(env, t, &b)) return false;
    bool ok = b.size >= 7 && b.data[1] == 77;
    if (ok) {
        uint64_t bytes = (uint64_t{b.data[2]} << 24) | (uint64_t{b.data[3]} << 16) | (uint64_t{b.data[4]} << 8) |
                         uint64_t{b.data[5]};
        *bits = bytes == 0 ? 0 : (bytes - 1) * 8 + b.data[6];
    }
    enif_release_binary(&b);
    return ok;
}

// Two bitstrings, as SNMP octet strings: the shorter first, then bit by bit
// (the runtime's order, for equal lengths). Whole binaries thus compare by
// byte count, then byte by byte. False when either is not a bitstring.
bool compare_bitstrings(ErlNifEnv* env, ERL_NIF_TERM x, ERL_NIF_TERM y, int* c) {
    uint64_t lx, ly;
    if (!bit_length(env, x, &lx) || !bit_length(env, y, &ly)) return false;
    *c = lx != ly ? (lx > ly ? 1 : -1) : enif_compare(x, y);
    return true;
}

int snmp_compare(ErlNifEnv* env, bool implied, ERL_NIF_TERM a, ERL_NIF_TERM b) {
    int na, nb;
    const ERL_NIF_TERM *ea, *eb;
    if (!enif_get_tuple(env, a, &na, &ea) || !enif_get_tuple(env, b, &nb, &eb)) return term_compare(a, b);
    if (na != nb) return na > nb ? 1 : -1;
    for (int i = 0; i < na; i++) {
        ERL_NIF_TERM x = ea[i], y = eb[i];
        if (implied && i == na - 1) return term_compare(x, y);
        int c;
        if (enif_is_tuple(env, x) && enif_is_tuple(env, y)) {
            // Nested tuples are compared whole in term order (arity, then
            // elements): a total order, so different inner tuples stay
            // different keys.
            c = enif_compare(x, y);
        } else if (!compare_bitstrings(env, x, y, &c)) {
            c = term_compare(x, y);
        }
        if (c) return c;
    }
    return 0;
}

}  // namespace

int key_compare(ErlNifEnv* env, unsigned order, ERL_NIF_TERM a, ERL_NIF_TERM b) {
    switch (order) {
        case ORDER_TERM:
            return term_compare(a, b);
        case ORDER_NONE:
            return keys_identical(a, b) ? 0 : 1;
        default:
            return snmp_compare(env, order == ORDER_SNMP_IMPLIED, a, b);
    }
}

int node_compare(ErlNifEnv* env, const node_meta* meta, ERL_NIF_TERM a, ERL_NIF_TERM b) {
    return key_compare(env, meta_order(meta), a, b);
}

// Walks the term with an explicit stack: keys can nest deeply.
bool key_holds_number(ErlNifEnv* env, ERL_NIF_TERM key, bool floats_only) {
    if (is_immediate(key)) return !floats_only && (key & 0xF) == 0xF;  // small integers
    walk_stack<ERL_NIF_TERM, 16> pending;
    pending.push(key);
    while (!pending.empty()) {
        ERL_NIF_TERM t = pending.top();
        pending.pop();
        if (is_immediate(t)) {
            if (!floats_only && (t & 0xF) == 0xF) return true;
            continue;
        }
        double d;
        if (enif_get_double(env, t, &d)) return true;
        if (enif_is_number(env, t)) {
            if (!floats_only) return true;
            continue;
        }
        int arity;
        const ERL_NIF_TERM* elems;
        ERL_NIF_TERM head, tail;
        if (enif_get_tuple(env, t, &arity, &elems)) {
            for (int i = 0; i < arity; i++) pending.push(elems[i]);
        } else if (enif_get_list_cell(env, t, &head, &tail)) {
            pending.push(tail);
            pending.push(head);
        } else if (enif_is_map(env, t)) {
            ErlNifMapIterator it;
            if (!enif_map_iterator_create(env, t, &it, ERL_NIF_MAP_ITERATOR_FIRST)) continue;
            ERL_NIF_TERM k, v;
            while (enif_map_iterator_get_pair(env, &it, &k, &v)) {
                pending.push(k);
                pending.push(v);
                enif_map_iterator_next(env, &it);
            }
            enif_map_iterator_destroy(env, &it);
        }
    }
    return false;
}

namespace {

int probe_compare(const void* ctx, ERL_NIF_TERM child_key) {
    auto* k = static_cast<const key_probe*>(ctx);
    return node_compare(k->env, k->meta, child_key, k->key);
}

int probe_after_compare(const void* ctx, ERL_NIF_TERM child_key) {
    return probe_compare(ctx, child_key) <= 0 ? -1 : 1;
}

}  // namespace

index_probe key_probe::probe() const { return {probe_compare, this}; }
index_probe key_probe::probe_after() const { return {probe_after_compare, this}; }
