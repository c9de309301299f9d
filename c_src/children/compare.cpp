// Key ordering under the four sort orders, the keys that hold numbers, and
// the probes that search an ordered index by key.
//
// A comparison reads the key it looks for once (key_probe: its tuple
// elements and what each of them needs), then each child's key against it.
// Words that are equal are the same term, and two small integers compare by
// value, so both are decided without a runtime call; whole binaries of
// equal size compare byte by byte as the runtime's order does.
#include <cstring>

#include "../store/stack.h"
#include "meta.h"

namespace {

// Small integers are immediates with the four low bits set and the value
// in the bits above, so the words of two of them order as their values.
// key_order_load checks that layout against the runtime; where it does not
// hold, every comparison goes through the runtime.
bool small_words = false;

inline bool is_small(ERL_NIF_TERM t) { return small_words && (t & 0xF) == 0xF; }
inline int compare_small(ERL_NIF_TERM a, ERL_NIF_TERM b) {
    auto sa = static_cast<long long>(a), sb = static_cast<long long>(b);
    return sa < sb ? -1 : (sa > sb ? 1 : 0);
}
inline int sign_of(uint64_t a, uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }
// A small integer as a double, where it converts exactly: the runtime
// orders an integer and a float by value (1 and 1.0 equal), which the
// double then compares exactly.
constexpr long long EXACT_IN_DOUBLE = 1LL << 53;
inline bool small_as_double(ERL_NIF_TERM a, double* d) {
    long long v = static_cast<long long>(a) >> 4;
    if (v >= EXACT_IN_DOUBLE || v <= -EXACT_IN_DOUBLE) return false;
    *d = static_cast<double>(v);
    return true;
}

// Bytes in the order of unsigned bytes, as the runtime orders binaries of
// equal size; short ones (the usual octet-string index) without a call.
inline int compare_bytes(const unsigned char* a, const unsigned char* b, size_t n) {
    if (n > 16) {
        int c = std::memcmp(a, b, n);
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    for (size_t i = 0; i < n; i++)
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    return 0;
}

inline int term_compare(ERL_NIF_TERM a, ERL_NIF_TERM b) {
    if (a == b) return 0;
    if (is_small(a) && is_small(b)) return compare_small(a, b);
    return enif_compare(a, b);
}

// The length in bits of a bitstring that is not a whole binary; false for
// any other term. The runtime gives it out only in the external form, so
// that form is made and read (rare as keys): tag 77, a 4-byte count of
// bytes, then the number of bits used in the last byte.
bool partial_bit_length(ErlNifEnv* env, ERL_NIF_TERM t, uint64_t* bits) {
    if (enif_term_type(env, t) != ERL_NIF_TERM_TYPE_BITSTRING) return false;
    ErlNifBinary b;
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

// A component of the key looked for, as read once.
key_component read_component(ErlNifEnv* env, ERL_NIF_TERM t) {
    key_component c{t, key_component::OTHER, nullptr, 0};
    if (is_small(t)) {
        c.kind = key_component::SMALL;
    } else if (is_immediate(t)) {
        // atoms, [], pids, ports: the runtime's order
    } else if (ErlNifBinary b; enif_inspect_binary(env, t, &b)) {
        c.kind = key_component::BINARY;
        c.bytes = b.data;
        c.bits = uint64_t{b.size} * 8;
    } else if (partial_bit_length(env, t, &c.bits)) {
        c.kind = key_component::BITS;
    }
    return c;
}

// A child's component x against the key's component y under the SNMP
// orders: integers by value, bitstrings (octet strings) shorter first, then
// bit by bit; tuples whole and every other pair in the runtime's order.
int component_compare(ErlNifEnv* env, ERL_NIF_TERM x, const key_component& y) {
    if (x == y.term) return 0;
    switch (y.kind) {
        case key_component::SMALL:
            return is_small(x) ? compare_small(x, y.term) : enif_compare(x, y.term);
        case key_component::BINARY:
        case key_component::BITS: {
            if (is_immediate(x)) return enif_compare(x, y.term);
            uint64_t bits;
            if (ErlNifBinary b; enif_inspect_binary(env, x, &b)) {
                bits = uint64_t{b.size} * 8;
                if (bits == y.bits && y.kind == key_component::BINARY) return compare_bytes(b.data, y.bytes, b.size);
            } else if (!partial_bit_length(env, x, &bits)) {
                return enif_compare(x, y.term);
            }
            return bits != y.bits ? sign_of(bits, y.bits) : enif_compare(x, y.term);
        }
        default:
            return enif_compare(x, y.term);
    }
}

int probe_compare(const void* ctx, ERL_NIF_TERM child_key) {
    return static_cast<const key_probe*>(ctx)->compare(child_key);
}

int probe_after_compare(const void* ctx, ERL_NIF_TERM child_key) {
    return probe_compare(ctx, child_key) <= 0 ? -1 : 1;
}

// The number a key of the probe's shape leads with: the key itself when it
// is a small integer, or the first element of a tuple of the probe key's
// size when that is one. Under every sorted order, keys of one such shape
// sort as these numbers do (ties aside).
bool leading_number(const key_probe& k, ERL_NIF_TERM t, long long* v) {
    if (k.arity < 0) {
        if (!is_small(t)) return false;
        *v = static_cast<long long>(t) >> 4;
        return true;
    }
    int n;
    const ERL_NIF_TERM* e;
    if (!term_read_tuple(k.env, t, &n, &e) || n != k.arity || !is_small(e[0])) return false;
    *v = static_cast<long long>(e[0]) >> 4;
    return true;
}

// Where the key sits between first and last, by its leading number, when
// all three have one.
bool probe_guess(const void* ctx, ERL_NIF_TERM first, ERL_NIF_TERM last, unsigned n, unsigned* at) {
    const auto& k = *static_cast<const key_probe*>(ctx);
    if (k.order == ORDER_NONE || (k.arity == 0)) return false;
    long long key, lo, hi;
    if (!leading_number(k, k.key, &key) || !leading_number(k, first, &lo) || !leading_number(k, last, &hi))
        return false;
    if (key <= lo) {
        *at = 0;
    } else if (key >= hi) {
        *at = n - 1;
    } else {
        double share = static_cast<double>(key - lo) / static_cast<double>(hi - lo);
        *at = static_cast<unsigned>(share * (n - 1));
    }
    return true;
}

}  // namespace

index_probe key_probe::probe() const { return {probe_compare, this, probe_guess}; }
index_probe key_probe::probe_after() const { return {probe_after_compare, this, probe_guess}; }

key_probe::key_probe(ErlNifEnv* e, unsigned o, ERL_NIF_TERM k) : env(e), key(k), order(o) {
    if (order == ORDER_NONE) return;
    if (!term_read_tuple(env, key, &arity, &elems)) {
        arity = -1;
        float_key = !is_immediate(key) && enif_get_double(env, key, &float_value);
        return;
    }
    if (order == ORDER_TERM) return;
    // Under snmp_implied the last component goes to the runtime whole.
    int n = arity - (order == ORDER_SNMP_IMPLIED && arity > 0 ? 1 : 0);
    read = n < KEY_COMPONENTS ? n : KEY_COMPONENTS;
    for (int i = 0; i < read; i++) comps[i] = read_component(env, elems[i]);
}

key_probe::key_probe(ErlNifEnv* e, const node_meta* meta, ERL_NIF_TERM k) : key_probe(e, meta_order(meta), k) {}

int key_probe::compare(ERL_NIF_TERM a) const {
    if (order == ORDER_NONE) return keys_identical(a, key) ? 0 : 1;
    if (arity < 0) {
        double d;
        if (float_key && is_small(a) && small_as_double(a, &d)) return d < float_value ? -1 : (d > float_value ? 1 : 0);
        return term_compare(a, key);
    }
    if (a == key) return 0;
    int na;
    const ERL_NIF_TERM* ea;
    if (!term_read_tuple(env, a, &na, &ea)) return enif_compare(a, key);
    // Tuples order by size first, then element by element.
    if (na != arity) return na > arity ? 1 : -1;
    if (order == ORDER_TERM) {
        for (int i = 0; i < na; i++)
            if (int c = term_compare(ea[i], elems[i])) return c;
        return 0;
    }
    for (int i = 0; i < na; i++) {
        if (order == ORDER_SNMP_IMPLIED && i == na - 1) return term_compare(ea[i], elems[i]);
        ERL_NIF_TERM x = ea[i];
        if (x == elems[i]) continue;
        int c;
        if (i >= read)
            c = component_compare(env, x, read_component(env, elems[i]));
        else if (comps[i].kind == key_component::SMALL && is_small(x))
            c = compare_small(x, elems[i]);
        else
            c = component_compare(env, x, comps[i]);
        if (c) return c;
    }
    return 0;
}

// Checks the layout of small integers that the comparisons read in place:
// values of both signs and at the ends of the range, in ascending order,
// and words of other immediates that must not pass for integers.
void key_order_load(ErlNifEnv* env) {
    constexpr int64_t top = (int64_t{1} << 59) - 1;
    static const int64_t values[] = {-top - 1, -(int64_t{1} << 40), -1000003, -8, -1, 0, 1, 7, 1000003, top};
    bool ok = true;
    long long prev = 0;
    for (size_t i = 0; i < sizeof values / sizeof values[0]; i++) {
        ERL_NIF_TERM t = enif_make_int64(env, values[i]);
        ErlNifSInt64 back;
        auto word = static_cast<long long>(t);
        ok = ok && (t & 0xF) == 0xF && enif_get_int64(env, t, &back) && back == values[i] &&
             (word >> 4) == values[i] && (i == 0 || prev < word);
        prev = word;
    }
    const ERL_NIF_TERM others[] = {enif_make_atom(env, "ok"), enif_make_list(env, 0), enif_make_int64(env, top + 1),
                                   enif_make_int64(env, -top - 2), enif_make_double(env, 1.0)};
    for (ERL_NIF_TERM t : others) ok = ok && (t & 0xF) != 0xF;
    small_words = ok;
}

int key_compare(ErlNifEnv* env, unsigned order, ERL_NIF_TERM a, ERL_NIF_TERM b) {
    return key_probe(env, order, b).compare(a);
}

int node_compare(ErlNifEnv* env, const node_meta* meta, ERL_NIF_TERM a, ERL_NIF_TERM b) {
    return key_compare(env, meta_order(meta), a, b);
}

// Walks the term with an explicit stack: keys can nest deeply.
bool key_holds_number(ErlNifEnv* env, ERL_NIF_TERM key, bool floats_only) {
    walk_stack<ERL_NIF_TERM, 16> pending;
    pending.push(key);
    while (!pending.empty()) {
        ERL_NIF_TERM t = pending.top();
        pending.pop();
        if (is_small(t)) {
            if (!floats_only) return true;
            continue;
        }
        if (small_words && is_immediate(t)) continue;
        int arity;
        const ERL_NIF_TERM* elems;
        if (term_read_tuple(env, t, &arity, &elems)) {
            for (int i = 0; i < arity; i++) pending.push(elems[i]);
            continue;
        }
        double d;
        if (enif_get_double(env, t, &d)) return true;
        if (enif_is_number(env, t)) {
            if (!floats_only) return true;
            continue;
        }
        ERL_NIF_TERM head, tail;
        if (enif_get_list_cell(env, t, &head, &tail)) {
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
