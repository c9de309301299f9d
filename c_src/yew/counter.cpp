// update_counter/3, with integer addition of any size. Integers that fit in
// 64 bits add directly; the others (and sums that overflow) are added on
// their external format, whose bignums are a sign and little-endian digit
// bytes, since the NIF interface has no bignum arithmetic.
#include <cstring>

#include "../store/atoms.h"
#include "auto_gc.h"
#include "nifs.h"
#include "writes.h"

namespace {

constexpr unsigned char EXT_VERSION = 131;
constexpr unsigned char SMALL_INTEGER_EXT = 97;
constexpr unsigned char INTEGER_EXT = 98;
constexpr unsigned char SMALL_BIG_EXT = 110;
constexpr unsigned char LARGE_BIG_EXT = 111;

bool is_integer(ErlNifEnv* env, ERL_NIF_TERM t) { return enif_term_type(env, t) == ERL_NIF_TERM_TYPE_INTEGER; }

// An integer as sign and magnitude, little-endian bytes. Integers of the
// small external forms are unpacked into own, their bignums point into ext.
struct magnitude {
    ErlNifBinary ext;
    unsigned char own[8];
    const unsigned char* digits;
    size_t n;
    bool negative;

    magnitude() { ext.size = 0; }
    magnitude(const magnitude&) = delete;
    magnitude& operator=(const magnitude&) = delete;
    ~magnitude() {
        if (ext.size) enif_release_binary(&ext);
    }

    void set_small(int64_t v) {
        negative = v < 0;
        uint64_t m = negative ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        for (n = 0; m; m >>= 8) own[n++] = static_cast<unsigned char>(m);
        digits = own;
    }

    bool read(ErlNifEnv* env, ERL_NIF_TERM t) {
        if (!enif_term_to_binary(env, t, &ext)) return false;
        const unsigned char* d = ext.data;
        if (ext.size < 3 || d[0] != EXT_VERSION) return false;
        switch (d[1]) {
            case SMALL_INTEGER_EXT:
                set_small(d[2]);
                return true;
            case INTEGER_EXT:
                if (ext.size < 6) return false;
                set_small(
                    static_cast<int32_t>(uint32_t{d[2]} << 24 | uint32_t{d[3]} << 16 | uint32_t{d[4]} << 8 | d[5]));
                return true;
            case SMALL_BIG_EXT:
                n = d[2];
                negative = d[3] != 0;
                digits = d + 4;
                return ext.size >= 4 + n;
            case LARGE_BIG_EXT:
                if (ext.size < 7) return false;
                n = size_t{d[2]} << 24 | size_t{d[3]} << 16 | size_t{d[4]} << 8 | d[5];
                negative = d[6] != 0;
                digits = d + 7;
                return ext.size >= 7 + n;
            default:
                return false;
        }
    }

    unsigned digit(size_t i) const { return i < n ? digits[i] : 0; }
};

// -1, 0 or 1 as |a| is below, equal to or above |b|.
int compare_magnitudes(const magnitude& a, const magnitude& b) {
    for (size_t i = a.n > b.n ? a.n : b.n; i-- > 0;)
        if (a.digit(i) != b.digit(i)) return a.digit(i) < b.digit(i) ? -1 : 1;
    return 0;
}

// a + b on the external format, decoded into env.
bool add_big(ErlNifEnv* env, ERL_NIF_TERM a, ERL_NIF_TERM b, ERL_NIF_TERM* sum) {
    magnitude x, y;
    if (!x.read(env, a) || !y.read(env, b)) return false;
    const magnitude* big = &x;
    const magnitude* small = &y;
    bool subtract = x.negative != y.negative;
    if (subtract && compare_magnitudes(x, y) < 0) {
        big = &y;
        small = &x;
    }
    size_t n = (x.n > y.n ? x.n : y.n) + 1;
    ErlNifBinary out;
    if (!enif_alloc_binary(7 + n, &out)) return false;
    unsigned char* digits = out.data + 7;
    int carry = 0;
    for (size_t i = 0; i < n; i++) {
        int d =
            subtract ? int(big->digit(i)) - int(small->digit(i)) - carry : int(x.digit(i)) + int(y.digit(i)) + carry;
        carry = subtract ? d < 0 : d > 255;
        digits[i] = static_cast<unsigned char>(subtract && d < 0 ? d + 256 : d);
    }
    while (n > 0 && digits[n - 1] == 0) n--;
    if (n == 0) {
        enif_release_binary(&out);
        *sum = enif_make_int(env, 0);
        return true;
    }
    out.data[0] = EXT_VERSION;
    out.data[1] = LARGE_BIG_EXT;
    out.data[2] = static_cast<unsigned char>(n >> 24);
    out.data[3] = static_cast<unsigned char>(n >> 16);
    out.data[4] = static_cast<unsigned char>(n >> 8);
    out.data[5] = static_cast<unsigned char>(n);
    out.data[6] = big->negative ? 1 : 0;
    // Decoding gives the canonical term: a small integer when the sum fits.
    bool ok = enif_binary_to_term(env, out.data, 7 + n, sum, 0) != 0;
    enif_release_binary(&out);
    return ok;
}

// a + b for two integer terms, made in env.
bool integer_add(ErlNifEnv* env, ERL_NIF_TERM a, ERL_NIF_TERM b, ERL_NIF_TERM* sum) {
    ErlNifSInt64 x, y, s;
    if (enif_get_int64(env, a, &x) && enif_get_int64(env, b, &y) && !__builtin_add_overflow(x, y, &s)) {
        *sum = enif_make_int64(env, s);
        return true;
    }
    return add_big(env, a, b, sum);
}

// The increment argument: Incr, or {Pos, Incr} with Pos from 1.
bool read_increment(ErlNifEnv* env, ERL_NIF_TERM arg, int* pos, ERL_NIF_TERM* incr) {
    int arity;
    const ERL_NIF_TERM* e;
    *pos = 0;
    *incr = arg;
    if (enif_get_tuple(env, arg, &arity, &e)) {
        if (arity != 2 || !enif_get_int(env, e[0], pos) || *pos < 1) return false;
        *incr = e[1];
    }
    return is_integer(env, *incr);
}

}  // namespace

YEW_NIF(nif_update_counter) {
    (void)argc;
    int pos;
    ERL_NIF_TERM incr;
    if (!read_increment(env, argv[2], &pos, &incr)) return enif_make_badarg(env);
    resolved r;
    ERL_NIF_TERM failed;
    if (unresolved(env, resolve_node(env, argv[0], argv[1], lock_mode::exclusive, r), atom_not_found, &failed))
        return failed;
    yew_root* store = r.store;
    node* n = r.n;
    ERL_NIF_TERM* slot = pos ? value_element(store, n, pos) : n->value == YEW_NONE ? nullptr : &n->value;
    ERL_NIF_TERM sum;
    if (!slot || !is_integer(store->env, *slot) || !integer_add(env, *slot, incr, &sum)) {
        r.release();
        return enif_make_badarg(env);
    }
    node_claim(store, n, true);
    if (pos) {
        make_value_private(store, n);
        slot = value_element(store, n, pos);
    }
    store_drop(store, *slot);
    *slot = store_copy(store, sum);
    return finish_write(env, r.lock, store, argv[0], sum);
}
