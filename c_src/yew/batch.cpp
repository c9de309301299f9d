// batch/2,3: a list of write operations applied in order under one hold of
// the store's exclusive lock, so that no reader sees part of it. Every
// operation is decoded before the lock is taken; each is then done by the
// same code as its single call. All or none, the ops are first tried on the
// tree as it is (batch_trial), and applied only when every one would give
// ok: a failing batch changes nothing at all, so there is nothing to undo.
#include <algorithm>

#include "../store/atoms.h"
#include "auto_gc.h"
#include "batch_trial.h"
#include "free_slices.h"
#include "nifs.h"
#include "schedule.h"
#include "watch.h"
#include "writes.h"

namespace {

// Batches longer than this run on a dirty scheduler: the lock is held for
// the whole batch, and a normal scheduler is not kept that long.
constexpr unsigned NORMAL_SCHEDULER_OPS = 128;

// The decoded operations. Destroyed after the lock guard declared below it,
// so the environments that deletes let go are freed outside the lock.
class op_list {
public:
    explicit op_list(unsigned n) {
        if (n > INLINE) ops_ = static_cast<batch_op*>(enif_alloc(sizeof(batch_op) * n));
    }
    op_list(const op_list&) = delete;
    op_list& operator=(const op_list&) = delete;
    ~op_list() {
        for (unsigned i = 0; i < decoded_; i++)
            if (ops_[i].old_env) enif_free_env(ops_[i].old_env);
        if (ops_ != inline_) enif_free(ops_);
    }

    batch_op& add() {
        batch_op& op = ops_[decoded_++];
        op.value = YEW_NONE;
        op.index = 0;
        op.old_env = nullptr;
        return op;
    }
    unsigned size() const { return decoded_; }
    batch_op& operator[](unsigned i) { return ops_[i]; }

private:
    static constexpr unsigned INLINE = 16;
    batch_op inline_[INLINE];
    batch_op* ops_ = inline_;
    unsigned decoded_ = 0;
};

// What a batch's decoding found: every op well formed, one not, or (on a
// thread that must not do long work) more keys or terms than it may handle.
enum class decoded { ok, malformed, large };

// The work a batch's ops will do, as far as decoding tells: keys in paths,
// and words of the terms to copy (values, and the paths of the ops that
// make nodes, keys counted with their list cells).
struct batch_size {
    long keys = 0;
    long made = 0;  // keys of the ops that can make nodes
    uint32_t words = 0;

    bool large() const { return keys > YEW_SMALL_WORK || words > YEW_SMALL_TERM; }
};

bool makes_nodes(op_kind k) { return k == OP_INSERT || k == OP_INSERTR || k == OP_PUT; }

// Counts a decoded op into the batch's size.
void count_op(ErlNifEnv* env, const batch_op& op, long len, batch_size& size) {
    size.keys += len;
    if (makes_nodes(op.kind)) {
        size.made += len;
        size.words += term_size_within(env, op.path, YEW_SMALL_TERM);
    }
    if (op.value != YEW_NONE && size.words <= YEW_SMALL_TERM)
        size.words += term_size_within(env, op.value, YEW_SMALL_TERM);
}

bool decode_op(ErlNifEnv* env, ERL_NIF_TERM t, bool at_store, batch_op& op, long keys_left, long* len_out) {
    int arity;
    const ERL_NIF_TERM* e;
    if (!enif_get_tuple(env, t, &arity, &e) || arity < 2) return false;
    long n;
    path_kind kind = path_length(env, e[1], keys_left, &n);
    if (kind == path_kind::improper) return false;
    unsigned len = kind == path_kind::proper ? static_cast<unsigned>(n) : 1;
    *len_out = kind == path_kind::proper ? n : keys_left + 1;
    op.term = t;
    op.path = e[1];
    if (e[0] == atom_insert && (arity == 2 || arity == 3)) {
        op.kind = OP_INSERT;
        if (arity == 3) op.value = e[2];
        return !(at_store && len == 0);  // the empty path names no child of the top
    }
    if (e[0] == atom_set_element && arity == 4) {
        op.kind = OP_SET_ELEMENT;
        op.value = e[3];
        return enif_get_int(env, e[2], &op.index) && op.index >= 1;
    }
    if (arity == 2 && (e[0] == atom_insertr || e[0] == atom_delete)) {
        op.kind = e[0] == atom_insertr ? OP_INSERTR : OP_DELETE;
        return true;
    }
    if (arity == 3 && (e[0] == atom_put || e[0] == atom_set)) {
        op.kind = e[0] == atom_put ? OP_PUT : OP_SET;
        op.value = e[2];
        return true;
    }
    return false;
}

// On a thread that must not do long work, the batch's walks are tried
// before any op is applied, on the tree as it is, from the top or the
// cursor's node: once an op has changed the store the batch cannot stop,
// so it moves to a dirty scheduler now when they are too much. The nodes
// the ops make lengthen a later op's walk by at most their number, which is
// charged first for every op; and a parent on the way that the batch's
// insertions could bring to a large automatic index counts as too much.
bool batch_walks_fit(ErlNifEnv* env, yew_root* store, yew_cursor* cursor, op_list& ops, const batch_size& size) {
    // A store this small gives no parent a large index and no set of walks
    // more steps than the budget: nothing to try.
    uint64_t nodes = uint64_t{store->node_count} + static_cast<uint64_t>(size.made);
    if (nodes <= YEW_SMALL_WORK && nodes * ops.size() <= YEW_RING_STEPS) return true;
    if (!take_steps(static_cast<uint32_t>(std::min<long>(size.made * ops.size(), YEW_RING_STEPS)))) return false;
    node* start = store->top;
    if (cursor) {
        mutex_lock m(cursor->mutex);
        start = cursor_valid(cursor) ? cursor_current(cursor) : nullptr;
    }
    for (unsigned i = 0; i < ops.size() && start; i++) {
        key_array keys;
        keys.read(env, ops[i].path);
        bool makes = makes_nodes(ops[i].kind);
        node* n = start;
        for (long k = 0; k < keys.size() && n; k++) {
            if (makes && children_insertions_index_large(store, n, static_cast<uint32_t>(size.made)))
                return false;
            n = children_find(env, n, keys[k]);
            if (work_budget_spent()) return false;
        }
    }
    return true;
}

ERL_NIF_TERM apply_op(ErlNifEnv* env, yew_root* store, yew_cursor* cursor, batch_op& op, node** detached) {
    key_array keys;
    keys.read(env, op.path);  // a proper list: checked when decoded
    resolved r;
    switch (op.kind) {
        case OP_INSERT:
            if (locate_parent(env, store, cursor, keys, r) != resolve_outcome::found) return atom_not_found;
        {
            value_in v(op.value);
            insert_at(env, r, op.path, op.value == YEW_NONE ? nullptr : &v);
            return atom_ok;
        }
        case OP_INSERTR:
            insertr_walk(env, store, cursor, keys);
            return atom_ok;
        case OP_PUT:
            return write_result(put_at(env, store, cursor, keys, op.value));
        case OP_SET:
            if (locate_node(env, store, cursor, keys, false, r) != resolve_outcome::found) return atom_not_found;
            store_value(store, r.n, op.value);
            watch_written(env, store, cursor, keys, nullptr, 0, true);
            return atom_ok;
        case OP_SET_ELEMENT:
            if (locate_node(env, store, cursor, keys, false, r) != resolve_outcome::found) return atom_not_found;
            if (!set_element_at(store, r.n, op.index, op.value)) return atom_badarg;
            watch_written(env, store, cursor, keys, nullptr, 0, true);
            return atom_ok;
        case OP_DELETE:
            return write_result(delete_at(env, store, cursor, keys, &op.old_env, detached, false));
    }
    return atom_badarg;
}

// batch/3's options: a proper list of all_or_none.
bool read_options(ErlNifEnv* env, ERL_NIF_TERM list, bool* all_or_none) {
    ERL_NIF_TERM head;
    *all_or_none = false;
    while (enif_get_list_cell(env, list, &head, &list)) {
        if (head != atom_all_or_none) return false;
        *all_or_none = true;
    }
    return enif_is_empty_list(env, list);
}

// {error, {Index, Op, Reason}} for the op at i (from 0).
ERL_NIF_TERM failed_op(ErlNifEnv* env, const batch_op& op, unsigned i) {
    return enif_make_tuple2(env, atom_error, enif_make_tuple3(env, enif_make_uint(env, i + 1), op.term, op.result));
}

}  // namespace

YEW_NIF(nif_batch) {
    yew_root* store = get_root_resource(env, argv[0]);
    yew_cursor* cursor = nullptr;
    if (!store && (cursor = get_cursor(env, argv[0]))) store = cursor->root;
    unsigned len;
    bool all_or_none = false;
    if (!store || !enif_get_list_length(env, argv[1], &len) || (argc == 3 && !read_options(env, argv[2], &all_or_none)))
        return enif_make_badarg(env);
    if (must_go_dirty(len > NORMAL_SCHEDULER_OPS)) return continue_dirty(env);
    op_list ops(len);
    ERL_NIF_TERM list = argv[1], head;
    bool deletes = false;
    batch_size size;
    while (enif_get_list_cell(env, list, &head, &list)) {
        batch_op& op = ops.add();
        long n;
        if (!decode_op(env, head, cursor == nullptr, op, YEW_SMALL_WORK - size.keys, &n)) return enif_make_badarg(env);
        count_op(env, op, n, size);
        // The rest is decoded afresh on the dirty scheduler.
        if (must_go_dirty(size.large())) return continue_dirty(env);
        deletes |= op.kind == OP_DELETE;
    }
    node* detached = nullptr;
    ERL_NIF_TERM results = enif_make_list(env, 0);
    {
        watch_outbox out(env);  // one message per watcher for the whole batch
        store_lock lock;
        if (!lock_store(lock, store, lock_mode::exclusive)) return continue_dirty(env);
        // A delete's size is known only under the lock, and a batch cannot
        // stop half-way: a batch that deletes runs dirty when the store is
        // large, or could become large through the batch's own ops before
        // the delete runs.
        if (deletes && must_go_dirty(store->node_count + size.made > YEW_SMALL_WORK)) return continue_dirty(env);
        if (must_not_block() && !batch_walks_fit(env, store, cursor, ops, size)) return continue_dirty(env);
        if (all_or_none) {
            unsigned failed = batch_trial(env, store, cursor, &ops[0], ops.size());
            if (work_budget_spent()) return continue_dirty(env);
            if (failed < ops.size()) return failed_op(env, ops[failed], failed);
        }
        judged_work judged;
        for (unsigned i = 0; i < ops.size(); i++) ops[i].result = apply_op(env, store, cursor, ops[i], &detached);
        if (all_or_none) {
            results = atom_ok;
        } else {
            for (unsigned i = ops.size(); i-- > 0;) results = enif_make_list_cell(env, ops[i].result, results);
        }
        results = finish_write(env, lock, store, argv[0], results);
    }
    if (detached) free_in_slices(store, detached);
    return results;
}
