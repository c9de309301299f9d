// delete/2 and move/3.
#include "../store/atoms.h"
#include "auto_gc.h"
#include "free_slices.h"
#include "nifs.h"
#include "schedule.h"
#include "writes.h"

namespace {

// Empties the store: every cursor forgets its chain first, then the tree
// goes, the environment is replaced and a fresh top node is made. The old
// environment goes to the caller, to be freed after the lock is released;
// a large old tree is detached, its blocks left in *detached likewise.
ErlNifEnv* delete_whole_tree(yew_root* store, bool large, node** detached) {
    invalidate_cursors(store->cursors);
    if (large) {
        node_detach_subtree(store, store->top);
        *detached = store->top;
    } else {
        node_recursive_delete(store, store->top);
    }
    store->top = nullptr;
    ErlNifEnv* old = replace_env(store);
    node* top = node_alloc(store);
    top->next = top->prev = top;
    top->key = atom_root;
    store->top = top;
    return old;
}

// Deletes child; a large subtree is detached, its blocks left in *detached
// for the caller to give back once the lock is released.
void delete_child(yew_root* store, node* parent, node* child, bool large, node** detached) {
    if (!large) {
        node_delete_child(store, parent, child);
        return;
    }
    node_remove_child(store, parent, child);
    node_detach_subtree(store, child);
    *detached = child;
}

// Deleting the whole tree is large work once the store is.
bool whole_tree_is_large(const yew_root* store) { return store->node_count > YEW_SMALL_WORK; }

// Whether a delete of this size goes ahead here: false when the work is
// large and this thread must leave it to a dirty scheduler. Only one
// subtree per call is detached; a further large one (a batch) is freed in
// place, on the dirty scheduler such a batch runs on.
bool settle_large(bool& large, bool may_defer, node** detached) {
    if (may_defer && must_go_dirty(large)) return false;
    if (*detached) large = false;
    return true;
}

// A delete whose walk found nothing: not_found, or YEW_NONE (continue on a
// dirty scheduler, nothing changed) when the walk ran out of steps.
ERL_NIF_TERM not_found_or_defer() { return work_budget_spent() ? YEW_NONE : atom_not_found; }

ERL_NIF_TERM delete_at_root(ErlNifEnv* env, yew_root* store, const key_array& keys, ErlNifEnv** old,
                            node** detached, bool may_defer) {
    long n = keys.size();
    if (n == 0) {
        bool large = whole_tree_is_large(store);
        if (!settle_large(large, may_defer, detached)) return YEW_NONE;
        *old = delete_whole_tree(store, large, detached);
        return atom_ok;
    }
    node* parent = walk_from_top(env, store, keys.data(), n - 1);
    node* child = parent ? node_find_child(env, parent, keys[n - 1]) : nullptr;
    if (!child) return not_found_or_defer();
    bool large = node_subtree_exceeds(child, YEW_SMALL_WORK);
    if (!settle_large(large, may_defer, detached)) return YEW_NONE;
    cut_cursors(store, child);
    delete_child(store, parent, child, large, detached);
    return atom_ok;
}

ERL_NIF_TERM delete_at_cursor(ErlNifEnv* env, yew_cursor* c, const key_array& keys, ErlNifEnv** old,
                              node** detached, bool may_defer) {
    yew_root* store = c->root;
    mutex_lock cursor_lock(c->mutex);
    long n = keys.size();
    node *parent, *child;
    bool large;
    if (n == 0) {
        if (c->chain.level() == 0) {
            cursor_lock.release();
            large = whole_tree_is_large(store);
            if (!settle_large(large, may_defer, detached)) return YEW_NONE;
            *old = delete_whole_tree(store, large, detached);
            return atom_ok;
        }
        if (!cursor_valid(c)) return atom_not_found;
        child = cursor_current(c);
        parent = c->chain.parent(store->top);
        cursor_lock.release();
        large = node_subtree_exceeds(child, YEW_SMALL_WORK);
        if (!settle_large(large, may_defer, detached)) return YEW_NONE;
        invalidate_cursors(store->cursors);
    } else {
        chain_place place;
        parent = cursor_walk(env, store, c, keys.data(), n - 1, &place, false, false);
        if (!parent) return not_found_or_defer();
        child = c->chain.cached_child(place, keys[n - 1]);
        if (child)
            c->chain.cut_at(child);
        else
            child = node_find_child(env, parent, keys[n - 1]);
        cursor_lock.release();
        if (!child) return not_found_or_defer();
        large = node_subtree_exceeds(child, YEW_SMALL_WORK);
        if (!settle_large(large, may_defer, detached)) return YEW_NONE;
        cut_cursors(store, child);
    }
    delete_child(store, parent, child, large, detached);
    return atom_ok;
}

bool parse_where(ErlNifEnv* env, ERL_NIF_TERM t, unsigned* code, ERL_NIF_TERM* ref_key) {
    if (t == atom_first) {
        *code = MOVE_FIRST;
        return true;
    }
    if (t == atom_last) {
        *code = MOVE_LAST;
        return true;
    }
    int arity;
    const ERL_NIF_TERM* e;
    if (!enif_get_tuple(env, t, &arity, &e) || arity != 2) return false;
    if (e[0] == atom_before)
        *code = MOVE_BEFORE;
    else if (e[0] == atom_after)
        *code = MOVE_AFTER;
    else
        return false;
    *ref_key = e[1];
    return true;
}

}  // namespace

ERL_NIF_TERM delete_at(ErlNifEnv* env, yew_root* store, yew_cursor* cursor, const key_array& keys, ErlNifEnv** old,
                       node** detached, bool may_defer) {
    return cursor ? delete_at_cursor(env, cursor, keys, old, detached, may_defer)
                  : delete_at_root(env, store, keys, old, detached, may_defer);
}

YEW_NIF(nif_delete) {
    (void)argc;
    key_array keys;
    yew_root* store;
    yew_cursor* cursor;
    ERL_NIF_TERM failed;
    if (unresolved(env, read_target(env, argv[0], argv[1], keys, &store, &cursor), atom_badarg, &failed))
        return failed;
    node* detached = nullptr;
    ERL_NIF_TERM result;
    {
        deferred_env_free old;
        store_lock lock;
        if (!lock_store(lock, store, lock_mode::exclusive)) return continue_dirty(env);
        result = delete_at(env, store, cursor, keys, &old.env, &detached, true);
        if (result == YEW_NONE) return continue_dirty(env);
        result = finish_write(env, lock, store, argv[0], result);
    }
    if (detached) free_in_slices(store, detached);
    return result;
}

// {after, K} with no sibling K moves the child to the last place, as
// {before, K} does: both mean "K is not there, so put it at the end".
YEW_NIF(nif_move) {
    (void)argc;
    unsigned where;
    ERL_NIF_TERM ref_key = YEW_NONE;
    if (!parse_where(env, argv[2], &where, &ref_key)) return enif_make_badarg(env);
    resolved r;
    ERL_NIF_TERM failed;
    if (unresolved(env, resolve_parent(env, argv[0], argv[1], lock_mode::exclusive, r), atom_not_found, &failed))
        return failed;
    node* parent = r.n;
    if (node_get_sort_order(r.store, parent) != ORDER_NONE || !node_get_meta(parent)) {
        r.release();
        return enif_make_badarg(env);
    }
    node* child = cached_child(r);
    if (!child) child = node_find_child(env, parent, r.last_key);
    r.release_cursor();
    node* ref = nullptr;
    if (child && (where == MOVE_BEFORE || where == MOVE_AFTER)) {
        ref = node_find_child(env, parent, ref_key);
        if (!ref) where = MOVE_LAST;
    }
    if (work_budget_spent()) return continue_dirty(env);  // a walk ran out of steps
    if (!child) return atom_not_found;
    if (!node_move(parent, child, where, ref)) {
        r.release();
        return enif_make_badarg(env);
    }
    return atom_ok;
}
