// update_counter/3,4, with integer addition of any size. Integers that fit in
// 64 bits add directly; the others (and sums that overflow) are added on
// their external format, whose bignums are a sign and little-endian digit
// bytes, since the NIF interface has no bignum arithmetic.
#include <cstring>

#include "../store/atoms.h"
#include "auto_gc.h"
#include "nifs.h"
#include "watch.h"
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

// One update: Incr added to the value (pos 0) or to its tuple element pos
// (from 1); with a threshold, a result beyond it (above for Incr >= 0,
// below for Incr < 0) is replaced by set_value.
struct counter_op {
    int pos = 0;
    ERL_NIF_TERM incr;
    ERL_NIF_TERM threshold = YEW_NONE;
    ERL_NIF_TERM set_value = YEW_NONE;
};

// Incr, {Pos, Incr} or {Pos, Incr, Threshold, SetValue}, Pos from 1 and the
// others integers.
bool read_op(ErlNifEnv* env, ERL_NIF_TERM arg, counter_op& op) {
    op = counter_op();
    op.incr = arg;
    int arity;
    const ERL_NIF_TERM* e;
    if (enif_get_tuple(env, arg, &arity, &e)) {
        if ((arity != 2 && arity != 4) || !enif_get_int(env, e[0], &op.pos) || op.pos < 1) return false;
        op.incr = e[1];
        if (arity == 4) {
            op.threshold = e[2];
            op.set_value = e[3];
            if (!is_integer(env, op.threshold) || !is_integer(env, op.set_value)) return false;
        }
    }
    return is_integer(env, op.incr);
}

// Lists longer than this run on a dirty scheduler.
constexpr unsigned NORMAL_SCHEDULER_UPDATES = 128;

// The update argument: one update, or a proper list of them (*list then
// true). Every element is checked here, before any lock.
bool read_updates(ErlNifEnv* env, ERL_NIF_TERM arg, bool* list, unsigned* len) {
    counter_op op;
    *list = enif_is_list(env, arg);
    if (!*list) return read_op(env, arg, op);
    if (!enif_get_list_length(env, arg, len)) return false;
    ERL_NIF_TERM head;
    while (enif_get_list_cell(env, arg, &head, &arg))
        if (!read_op(env, head, op)) return false;
    return true;
}

// The integer an update adds to in value v, read in venv: v itself, or its
// element; null when there is none.
const ERL_NIF_TERM* counter_slot(ErlNifEnv* venv, const ERL_NIF_TERM& v, int pos) {
    if (v == YEW_NONE) return nullptr;
    const ERL_NIF_TERM* slot = &v;
    if (pos) {
        int arity;
        const ERL_NIF_TERM* elems;
        if (!enif_get_tuple(venv, v, &arity, &elems) || pos > arity) return nullptr;
        slot = elems + (pos - 1);
    }
    return is_integer(venv, *slot) ? slot : nullptr;
}

// Whether every update finds an integer in value v. The updates change
// integers into integers, so one look before any of them is enough.
bool value_takes(ErlNifEnv* env, ErlNifEnv* venv, ERL_NIF_TERM v, ERL_NIF_TERM updates, bool list) {
    counter_op op;
    if (!list) return read_op(env, updates, op) && counter_slot(venv, v, op.pos);
    ERL_NIF_TERM head;
    while (enif_get_list_cell(env, updates, &head, &updates))
        if (!read_op(env, head, op) || !counter_slot(venv, v, op.pos)) return false;
    return true;
}

// Applies one update to the node's value (checked by value_takes) and
// returns the new integer, made in env; false when the runtime could not
// make it (nothing changed).
bool apply_update(ErlNifEnv* env, yew_root* store, node* n, const counter_op& op, ERL_NIF_TERM* result) {
    const ERL_NIF_TERM* slot = counter_slot(store->env, n->value, op.pos);
    ERL_NIF_TERM sum;
    if (!integer_add(env, *slot, op.incr, &sum)) return false;
    if (op.threshold != YEW_NONE) {
        bool up = enif_compare(op.incr, enif_make_int(env, 0)) >= 0;
        int beyond = enif_compare(sum, op.threshold);
        if (up ? beyond > 0 : beyond < 0) sum = op.set_value;
    }
    node_claim(store, n, true);
    if (op.pos) {
        make_value_private(store, n);
        store_replace_within(store, n->value, value_element(store, n, op.pos), sum);
    } else {
        store_drop(store, n->value);
        n->value = store_copy(store, sum);
    }
    *result = sum;
    return true;
}

// Every update, in order, on a node whose value takes them all: the new
// integer, or for a list the list of the new integers.
bool apply_updates(ErlNifEnv* env, yew_root* store, node* n, ERL_NIF_TERM updates, bool list, ERL_NIF_TERM* result) {
    counter_op op;
    if (!list) return read_op(env, updates, op) && apply_update(env, store, n, op, result);
    ERL_NIF_TERM head, sum, sums = enif_make_list(env, 0);
    while (enif_get_list_cell(env, updates, &head, &updates)) {
        if (!read_op(env, head, op) || !apply_update(env, store, n, op, &sum)) return false;
        sums = enif_make_list_cell(env, sum, sums);
    }
    return enif_make_reverse_list(env, sums, result);
}

// Integers that are immediate terms: on a 64-bit runtime, the 60-bit
// signed small integers.
constexpr ErlNifSInt64 SMALL_MAX = (ErlNifSInt64{1} << 59) - 1;
constexpr ErlNifSInt64 SMALL_MIN = -(ErlNifSInt64{1} << 59);

bool small_integer(ErlNifEnv* env, ERL_NIF_TERM t, ErlNifSInt64* v) {
    return is_immediate(t) && enif_get_int64(env, t, v) && *v >= SMALL_MIN && *v <= SMALL_MAX;
}

enum class in_place { done, no_node, declined };

// The common update, an integer added to a value that is a small integer
// with a small sum, made with the store's lock held shared: the value word
// changes by compare-and-swap, beside readers and other such writers, so
// counters of one store go up in parallel. Declined (nothing changed) for
// anything else: a missing node, a value or sum of another kind, a watched
// store (its watchers hear of writes in turn order), a snapshot read
// running, a busy lock; the exclusive way then does the update.
in_place update_in_place(ErlNifEnv* env, yew_root* store, yew_cursor* cursor, const key_array& keys,
                         ErlNifSInt64 incr, ERL_NIF_TERM* result) {
    store_lock lock;
    if (!lock.try_acquire(store_lock_of(store), lock_mode::shared) || store->watches) return in_place::declined;
    resolved r;
    resolve_outcome outcome = locate_node(env, store, cursor, keys, false, r);
    if (outcome == resolve_outcome::no_node) return in_place::no_node;
    if (outcome != resolve_outcome::found || !lock.begin_in_place()) return in_place::declined;
    ERL_NIF_TERM seen = node_value(r.n);
    for (;;) {
        ErlNifSInt64 v, sum;
        if (!small_integer(env, seen, &v) || __builtin_add_overflow(v, incr, &sum) || sum < SMALL_MIN ||
            sum > SMALL_MAX)
            return in_place::declined;
        ERL_NIF_TERM made = enif_make_int64(env, sum);
        if (node_value_exchange(r.n, &seen, made)) {
            *result = made;
            return in_place::done;
        }
    }
}

// update_counter/3,4 under one hold of the store's lock. With a default
// (not YEW_NONE) a missing node is made as put/3 makes it, with the
// default as its value, and then updated; without, it gives not_found.
ERL_NIF_TERM update_counter(ErlNifEnv* env, const ERL_NIF_TERM argv[], ERL_NIF_TERM default_value) {
    bool list;
    unsigned len = 0;
    if (!read_updates(env, argv[2], &list, &len)) return enif_make_badarg(env);
    if (must_go_dirty(len > NORMAL_SCHEDULER_UPDATES)) return continue_dirty(env);
    key_array keys;
    yew_root* store;
    yew_cursor* cursor;
    ERL_NIF_TERM failed;
    if (unresolved(env, read_target(env, argv[0], argv[1], keys, &store, &cursor), atom_badarg, &failed)) return failed;
    bool may_make = default_value != YEW_NONE;
    if (may_make) {
        uint32_t words = term_size_within(env, default_value, YEW_SMALL_TERM);
        if (must_go_dirty(keys_exceed(env, keys, &words))) return continue_dirty(env);
    }
    counter_op op;
    ErlNifSInt64 incr;
    if (!list && read_op(env, argv[2], op) && op.pos == 0 && op.threshold == YEW_NONE &&
        small_integer(env, op.incr, &incr)) {
        ERL_NIF_TERM result;
        switch (update_in_place(env, store, cursor, keys, incr, &result)) {
            case in_place::done: return result;
            case in_place::no_node:
                if (!may_make) return atom_not_found;
                break;
            case in_place::declined: break;
        }
    }
    watch_outbox out(env);
    store_lock lock;
    if (!lock_store(lock, store, lock_mode::exclusive)) return continue_dirty(env);
    resolved r;
    resolve_outcome outcome = locate_node(env, store, cursor, keys, false, r);
    if (resolve_moves(outcome)) return continue_dirty(env);
    node* n = outcome == resolve_outcome::found ? r.n : nullptr;
    if (!n && !may_make) return atom_not_found;
    ErlNifEnv* venv = n ? store->env : env;
    if (!value_takes(env, venv, n ? n->value : default_value, argv[2], list)) {
        lock.release();
        return enif_make_badarg(env);
    }
    if (!n) {
        n = insertr_walk(env, store, cursor, keys);
        if (!n) return work_budget_spent() ? continue_dirty(env) : atom_not_found;
        store_value(store, n, default_value);
    }
    ERL_NIF_TERM result;
    if (!apply_updates(env, store, n, argv[2], list, &result)) {
        lock.release();
        return enif_make_badarg(env);
    }
    watch_written(env, store, cursor, keys, nullptr, 0, true);
    return finish_write(env, lock, store, argv[0], result);
}

}  // namespace

YEW_NIF(nif_update_counter) { return update_counter(env, argv, argc == 4 ? argv[3] : YEW_NONE); }
