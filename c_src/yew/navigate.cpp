// Cursor navigation: next/1,2, prev/1,2, parent/1, child/2,3.
#include "../store/atoms.h"
#include "nifs.h"
#include "paths.h"
#include "schedule.h"

namespace {

ERL_NIF_TERM ok_key(ErlNifEnv* env, const node* n) {
    return enif_make_tuple2(env, atom_ok, copy_out(env, n->key));
}

// A walk in key order asks for the node after this one next: load both of
// its cache lines (a 40-byte node may straddle two) while the caller works.
inline void prefetch_node(const node* n) {
    __builtin_prefetch(n);
    __builtin_prefetch(reinterpret_cast<const char*>(n) + sizeof(node) - 1);
}

node* choose_child(node* parent, ErlNifSInt64 n) { return children_at(parent, n); }

template <typename F>
ERL_NIF_TERM navigate(ErlNifEnv* env, ERL_NIF_TERM arg, F f) {
    yew_cursor* c = get_cursor(env, arg);
    if (!c) return enif_make_badarg(env);
    store_lock lock;
    if (!lock_store(lock, c->root, lock_mode::shared)) return continue_dirty(env);
    mutex_lock m(c->mutex);
    if (!cursor_valid(c)) return atom_not_found;
    return f(c);
}

// The sibling after or before a child, or null at that end of the ring.
node* sibling_of(node* parent, node* c, bool forward) {
    node* first = node_first_child(parent);
    if (forward) return c->next == first ? nullptr : c->next;
    return c == first ? nullptr : c->prev;
}

// Moves the cursor to a sibling of its current node.
ERL_NIF_TERM step_sibling(ErlNifEnv* env, yew_cursor* c, bool forward) {
    cursor_chain& chain = c->chain;
    if (chain.level() == 0) return atom_not_found;
    node* sibling = sibling_of(chain.parent(c->root->top), chain.current(c->root->top), forward);
    if (!sibling) return atom_undefined;
    chain.step_sibling(sibling);
    return ok_key(env, sibling);
}

// next/2 and prev/2: the sibling after or before the key at the head of the
// path, among the children of the node its tail names.
ERL_NIF_TERM key_beside(ErlNifEnv* env, const ERL_NIF_TERM argv[], bool forward) {
    resolved r;
    ERL_NIF_TERM failed;
    if (unresolved(env, resolve_parent(env, argv[0], argv[1], lock_mode::shared, r), atom_not_found, &failed))
        return failed;
    node* parent = r.n;
    node* answer;
    node* found = cached_child(r);
    if (found) {
        // The key answered last at this level: its neighbour is one link away.
        answer = sibling_of(parent, found, forward);
    } else {
        answer = forward ? children_next(env, parent, r.last_key, &found)
                         : children_prev(env, parent, r.last_key, &found);
        if (!answer && work_budget_spent()) return continue_dirty(env);
    }
    if (!answer) return found ? atom_undefined : atom_not_found;
    prefetch_node(forward ? answer->next : answer->prev);
    if (r.cursor) r.cursor->chain.put_child(r.place, answer);
    return ok_key(env, answer);
}

}  // namespace

YEW_NIF(nif_next1) {
    (void)argc;
    return navigate(env, argv[0], [env](yew_cursor* c) { return step_sibling(env, c, true); });
}

YEW_NIF(nif_prev1) {
    (void)argc;
    return navigate(env, argv[0], [env](yew_cursor* c) { return step_sibling(env, c, false); });
}

YEW_NIF(nif_prev2) {
    (void)argc;
    return key_beside(env, argv, false);
}

YEW_NIF(nif_parent) {
    (void)argc;
    return navigate(env, argv[0], [env](yew_cursor* c) {
        if (c->chain.level() == 0) return atom_undefined;
        c->chain.step_up();
        return ok_key(env, cursor_current(c));
    });
}

YEW_NIF(nif_child2) {
    (void)argc;
    ErlNifSInt64 n;
    if (!enif_get_int64(env, argv[1], &n)) return enif_make_badarg(env);
    return navigate(env, argv[0], [env, n](yew_cursor* c) {
        if (c->chain.full()) return atom_not_found;
        node* cur = cursor_current(c);
        if (!node_first_child(cur)) return atom_undefined;
        node* child = choose_child(cur, n);
        if (!child) return continue_dirty(env);  // the walk ran out of steps
        c->chain.step_down(child);
        return ok_key(env, child);
    });
}

YEW_NIF(nif_child3) {
    (void)argc;
    ErlNifSInt64 n;
    if (!enif_get_int64(env, argv[2], &n)) return enif_make_badarg(env);
    resolved r;
    ERL_NIF_TERM failed;
    if (unresolved(env, resolve_node_at_cursor(env, argv[0], argv[1], lock_mode::shared, r), atom_not_found, &failed))
        return failed;
    if (!node_first_child(r.n)) return atom_undefined;
    node* child = choose_child(r.n, n);
    if (!child) return continue_dirty(env);  // the walk ran out of steps
    if (r.cursor) r.cursor->chain.record_child(r.place, child);
    return ok_key(env, child);
}

YEW_NIF(nif_next2) {
    (void)argc;
    return key_beside(env, argv, true);
}
