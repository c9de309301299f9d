// delete/2 and move/3.
#include "../store/atoms.h"
#include "../store/value_envs.h"
#include "auto_gc.h"
#include "free_slices.h"
#include "root.h"
#include "nifs.h"
#include "schedule.h"
#include "watch.h"
#include "writes.h"

namespace {

// How a deleted subtree goes: freed at once (a small one); detached, its
// counts settled at once; or, for a large delete/2 of its own, cut out
// with its counts taken aside in slices once the lock is released
// (count_aside). A compaction that runs already may hold nodes of the
// subtree in its walk: their epochs must change at once, so it detaches.
enum class removal { at_once, detach, aside };

// After n was cut out of the tree: its counts settle now, its blocks left
// in *detached, or its count begins in *aside.
void settle_removed(yew_root* store, node* n, removal how, node** detached, detached_count* aside) {
    if (how == removal::aside)
        node_count_begin(store, *aside, n);
    else if (node_detach_subtree(store, n))
        *detached = n;
}

// Empties the store: every cursor forgets its chain first, then the tree
// goes, the environment is replaced and a fresh top node is made. The old
// environment goes to the caller, to be freed after the lock is released;
// a large old tree is detached or counted aside as settle_removed says
// (a count begun before the environment is replaced counts no terms).
// During a compaction the environments stay (its end frees the old one),
// and so do the blocks, on its dead list.
ErlNifEnv* delete_whole_tree(yew_root* store, removal how, node** detached, detached_count* aside) {
    store_answers_changed(store);
    invalidate_cursors(store->cursors);
    if (how == removal::at_once)
        node_recursive_delete(store, store->top);
    else
        settle_removed(store, store->top, how, detached, aside);
    store->top = nullptr;
    ErlNifEnv* old = store->compaction ? nullptr : replace_env(store);
    store_let_go_values(store);  // no node left refers to one
    store->top = make_top(store);
    return old;
}

// Deletes child.
void delete_child(yew_root* store, node* parent, node* child, removal how, node** detached, detached_count* aside) {
    if (how == removal::at_once) {
        node_delete_child(store, parent, child);
        return;
    }
    children_remove(store, parent, child);
    settle_removed(store, child, how, detached, aside);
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

// What a delete removes: the whole tree, or child under parent. When the
// child is the node a target cursor stands on, every cursor forgets its
// chain; any other child is only cut out of the chains that hold it.
struct doomed {
    bool whole_tree = false;
    bool forget_chains = false;
    node* parent = nullptr;
    node* child = nullptr;
};

// Finds what keys name from the store's top (the empty path: the whole
// tree); false when it is not there.
bool find_from_root(ErlNifEnv* env, yew_root* store, const key_array& keys, doomed& d) {
    long n = keys.size();
    if (n == 0) {
        d.whole_tree = true;
        return true;
    }
    d.parent = walk_from_top(env, store, keys.data(), n - 1);
    d.child = d.parent ? children_find(env, d.parent, keys[n - 1]) : nullptr;
    return d.child != nullptr;
}

// Finds what keys name from the cursor's node, through its chain (the
// empty path: the cursor's node, or the whole tree from the top node);
// false when it is not there or the cursor is not valid. The cursor's
// mutex is released on return, before the cursors are cut.
bool find_from_cursor(ErlNifEnv* env, yew_cursor* c, const key_array& keys, doomed& d) {
    yew_root* store = c->root;
    mutex_lock cursor_lock(c->mutex);
    long n = keys.size();
    if (n == 0) {
        if (c->chain.level() == 0) {
            d.whole_tree = true;
            return true;
        }
        if (!cursor_valid(c)) return false;
        d.child = cursor_current(c);
        d.parent = c->chain.parent(store->top);
        d.forget_chains = true;
        return true;
    }
    chain_place place;
    d.parent = cursor_walk(env, store, c, keys.data(), n - 1, &place, false, false);
    if (!d.parent) return false;
    d.child = c->chain.cached_child(place, keys[n - 1]);
    if (!d.child) d.child = children_find(env, d.parent, keys[n - 1]);
    return d.child != nullptr;
}

}  // namespace

// One body for both targets once the node is found. Every cursor's chain
// is cut (or forgotten) before the child is released, so no cursor can
// reach freed memory; a cursor given as target is cut like the others.
write_outcome delete_at(ErlNifEnv* env, yew_root* store, yew_cursor* cursor, const key_array& keys, ErlNifEnv** old,
                        node** detached, bool may_defer, detached_count* aside) {
    doomed d;
    bool found = cursor ? find_from_cursor(env, cursor, keys, d) : find_from_root(env, store, keys, d);
    // Found nothing: not there, or a walk ran out of steps (nothing changed).
    if (!found) return work_budget_spent() ? write_outcome::large : write_outcome::not_found;
    bool large = d.whole_tree ? whole_tree_is_large(store) : node_subtree_exceeds(d.child, YEW_SMALL_WORK);
    if (!settle_large(large, may_defer, detached)) return write_outcome::large;
    removal how = !large ? removal::at_once : aside && !store->compaction ? removal::aside : removal::detach;
    watch_deleting(env, store, cursor, keys);
    if (d.whole_tree) {
        *old = delete_whole_tree(store, how, detached, aside);
        return write_outcome::done;
    }
    if (d.forget_chains)
        invalidate_cursors(store->cursors);
    else
        cut_cursors(store, d.child);
    delete_child(store, d.parent, d.child, how, detached, aside);
    return write_outcome::done;
}

namespace {

// Units of work (node_count_slice) per slice of a count aside: each holds
// the store's lock shared for well under a millisecond.
constexpr uint32_t COUNT_SLICE = YEW_RING_STEPS / 2;

// The rest of a delete/2 whose subtree is counted aside, the store's lock
// released: the count in slices under short shared holds (no other call
// reaches the subtree; the holds keep its terms' environment alive while
// they are measured), then one short exclusive hold that applies the
// counts, so that info/1 is exact once the call returns. The delete is
// made, so this call cannot go round the dirty queue again (its rerun
// would find nothing to delete): it waits for each hold here, on its dirty
// scheduler. Blocks to give back are left in *detached.
ERL_NIF_TERM count_aside(ErlNifEnv* env, yew_root* store, ERL_NIF_TERM target, detached_count& aside,
                         node** detached) {
    for (bool done = false; !done;) {
        store_lock lock;
        while (!lock_store_slice(lock, store)) {
        }
        done = node_count_slice(store, aside, COUNT_SLICE);
    }
    store_lock lock;
    while (!lock_store(lock, store, lock_mode::exclusive)) {
    }
    if (node_settle_counted(store, aside)) *detached = aside.root;
    return finish_write(env, lock, store, target, atom_ok);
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

YEW_NIF(nif_delete) {
    (void)argc;
    key_array keys;
    yew_root* store;
    yew_cursor* cursor;
    ERL_NIF_TERM failed;
    if (unresolved(env, read_target(env, argv[0], argv[1], keys, &store, &cursor), atom_badarg, &failed))
        return failed;
    node* detached = nullptr;
    detached_count aside;
    ERL_NIF_TERM result = atom_ok;
    {
        watch_outbox out(env);
        deferred_env_free old;
        store_lock lock;
        if (!lock_store(lock, store, lock_mode::exclusive)) return continue_dirty(env);
        ring_walks_open walks(store);
        write_outcome outcome = delete_at(env, store, cursor, keys, &old.env, &detached, true, &aside);
        if (outcome == write_outcome::large) return continue_dirty(env);
        if (!aside.root) result = finish_write(env, lock, store, argv[0], write_result(outcome));
    }
    if (aside.root) result = count_aside(env, store, argv[0], aside, &detached);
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
    watch_outbox out(env);
    resolved r;
    ERL_NIF_TERM failed;
    if (unresolved(env, resolve_parent(env, argv[0], argv[1], lock_mode::exclusive, r), atom_not_found, &failed))
        return failed;
    node* parent = r.n;
    if (!children_movable(parent)) {
        r.release();
        return enif_make_badarg(env);
    }
    node* child = cached_child(r);
    if (!child) child = children_find(env, parent, r.last_key);
    r.release_cursor();
    node* ref = nullptr;
    if (child && (where == MOVE_BEFORE || where == MOVE_AFTER)) {
        ref = children_find(env, parent, ref_key);
        if (!ref) where = MOVE_LAST;
    }
    if (work_budget_spent()) return continue_dirty(env);  // a walk ran out of steps
    if (!child) return atom_not_found;
    if (!children_move(r.store, parent, child, where, ref)) {
        r.release();
        return enif_make_badarg(env);
    }
    watch_changed(env, r.store, r.cursor, argv[1], watch_change::move, atom_ok);
    return atom_ok;
}
