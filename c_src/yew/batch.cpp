// batch/2: a list of write operations applied in order under one hold of the
// store's exclusive lock, so that no reader sees part of it. Every operation
// is decoded before the lock is taken; each is then done by the same code
// as its single call.
#include "../store/atoms.h"
#include "auto_gc.h"
#include "free_slices.h"
#include "nifs.h"
#include "schedule.h"
#include "writes.h"

namespace {

// Batches longer than this run on a dirty scheduler: the lock is held for
// the whole batch, and a normal scheduler is not kept that long.
constexpr unsigned NORMAL_SCHEDULER_OPS = 128;

enum op_kind { OP_INSERT, OP_INSERTR, OP_PUT, OP_SET, OP_SET_ELEMENT, OP_DELETE };

struct batch_op {
    op_kind kind;
    int index;           // set_element's element, from 1
    ERL_NIF_TERM path;   // a proper list
    ERL_NIF_TERM value;  // YEW_NONE for insert/2, insertr and delete
    ERL_NIF_TERM result;
    ErlNifEnv* old_env;  // an environment a whole-tree delete let go
};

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

// *len: the op's path length, which bounds the nodes it can make.
bool decode_op(ErlNifEnv* env, ERL_NIF_TERM t, bool at_store, batch_op& op, unsigned* len) {
    int arity;
    const ERL_NIF_TERM* e;
    if (!enif_get_tuple(env, t, &arity, &e) || arity < 2 || !enif_get_list_length(env, e[1], len) || *len > 0x7fffffffu)
        return false;
    op.path = e[1];
    if (e[0] == atom_insert && (arity == 2 || arity == 3)) {
        op.kind = OP_INSERT;
        if (arity == 3) op.value = e[2];
        return !(at_store && *len == 0);  // the empty path names no child of the top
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

ERL_NIF_TERM apply_op(ErlNifEnv* env, yew_root* store, yew_cursor* cursor, batch_op& op, node** detached) {
    key_array keys;
    keys.read(env, op.path);  // a proper list: checked when decoded
    resolved r;
    switch (op.kind) {
        case OP_INSERT:
            if (locate_parent(env, store, cursor, keys, r) != RESOLVE_FOUND) return atom_not_found;
            insert_at(env, r, op.value == YEW_NONE ? nullptr : &op.value);
            return atom_ok;
        case OP_INSERTR:
            insertr_walk(env, store, cursor, keys);
            return atom_ok;
        case OP_PUT:
            return put_at(env, store, cursor, keys, op.value);
        case OP_SET:
            if (locate_node(env, store, cursor, keys, false, r) != RESOLVE_FOUND) return atom_not_found;
            store_value(store, r.n, op.value);
            return atom_ok;
        case OP_SET_ELEMENT:
            if (locate_node(env, store, cursor, keys, false, r) != RESOLVE_FOUND) return atom_not_found;
            return set_element_at(store, r.n, op.index, op.value) ? atom_ok : atom_badarg;
        case OP_DELETE:
            return delete_at(env, store, cursor, keys, &op.old_env, detached, false);
    }
    return atom_badarg;
}

}  // namespace

YEW_NIF(nif_batch) {
    (void)argc;
    yew_root* store = get_root_resource(env, argv[0]);
    yew_cursor* cursor = nullptr;
    if (!store && (cursor = get_cursor(env, argv[0]))) store = cursor->root;
    unsigned len;
    if (!store || !enif_get_list_length(env, argv[1], &len)) return enif_make_badarg(env);
    if (must_go_dirty(len > NORMAL_SCHEDULER_OPS)) return continue_dirty(env);
    op_list ops(len);
    ERL_NIF_TERM list = argv[1], head;
    bool deletes = false;
    uint64_t growth = 0;  // at most this many nodes made by the batch's own ops
    while (enif_get_list_cell(env, list, &head, &list)) {
        batch_op& op = ops.add();
        unsigned path_len;
        if (!decode_op(env, head, cursor == nullptr, op, &path_len)) return enif_make_badarg(env);
        deletes |= op.kind == OP_DELETE;
        if (op.kind != OP_DELETE) growth += path_len;
    }
    node* detached = nullptr;
    ERL_NIF_TERM results = enif_make_list(env, 0);
    {
        store_lock lock;
        if (!lock_store(lock, store, lock_mode::exclusive)) return continue_dirty(env);
        // A delete's size is known only under the lock, and a batch cannot
        // stop half-way: a batch that deletes runs dirty when the store is
        // large, or could become large through the batch's own ops before
        // the delete runs.
        if (deletes && must_go_dirty(store->node_count + growth > YEW_SMALL_WORK)) return continue_dirty(env);
        for (unsigned i = 0; i < ops.size(); i++) ops[i].result = apply_op(env, store, cursor, ops[i], &detached);
        for (unsigned i = ops.size(); i-- > 0;) results = enif_make_list_cell(env, ops[i].result, results);
        results = finish_write(env, lock, store, argv[0], results);
    }
    if (detached) free_in_slices(store, detached);
    return results;
}
