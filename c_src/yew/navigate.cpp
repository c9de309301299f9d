// Cursor navigation: next/1,2, next_value/2, prev/1,2, parent/1, child/2,3.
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

}  // namespace

YEW_NIF(nif_next1) {
    (void)argc;
    return navigate(env, argv[0], [env](yew_cursor* c) { return step_sibling(env, c, true); });
}

YEW_NIF(nif_prev1) {
    (void)argc;
    return navigate(env, argv[0], [env](yew_cursor* c) { return step_sibling(env, c, false); });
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
    ring_walks_open walks(r.store);
    node* child = choose_child(r.n, n);
    if (!child) return continue_dirty(env);  // the walk stopped: out of steps, or to go on aside
    if (r.cursor) r.cursor->chain.record_child(r.place, child);
    return ok_key(env, child);
}

namespace {

// The last get-next through a store on this thread: the way to the parent
// and the answer, for the next call, which in a walk asks for the child
// after that answer. Several threads read a store at once, each with a
// record of its own; a writer, under the store's lock exclusively, changes
// the answers count that the record is checked against.
thread_local parent_memo last_next __attribute__((tls_model("initial-exec")));

// How a get-next or get-previous ends when the parent was resolved: the
// sibling beside the key (null: none), and whether a child had the key.
struct next_answer {
    node* answer = nullptr;
    node* found = nullptr;
};

// The parent of a get-next (forward) or get-previous, under the store's
// lock, and the answer there; the outcomes of resolve_parent, and "large"
// when the search ran out of steps. Only get-next through a store remembers
// its way and its answer for the next call.
resolve_outcome get_beside(ErlNifEnv* env, ERL_NIF_TERM target, ERL_NIF_TERM path, bool forward, resolved& r,
                           next_answer& a) {
    if (resolve_outcome o = resolve_parent(env, target, path, lock_mode::shared, r, forward ? &last_next : nullptr);
        o != resolve_outcome::found)
        return o;
    ring_walks_open walks(r.store);
    if (r.cursor && (a.found = cached_child(r))) {
        // The key answered last at this level: its neighbour is one link away.
        a.answer = sibling_of(r.n, a.found, forward);
    } else if (forward && !r.cursor) {
        a.answer = children_next_hinted(env, r.n, r.last_key, &a.found, last_next.child);
    } else {
        a.answer = forward ? children_next(env, r.n, r.last_key, &a.found)
                           : children_prev(env, r.n, r.last_key, &a.found);
    }
    if (!a.answer && work_budget_spent()) {
        r.release();
        return resolve_outcome::large;
    }
    if (a.answer) {
        prefetch_node(forward ? a.answer->next : a.answer->prev);
        if (r.cursor) r.cursor->chain.put_child(r.place, a.answer);
    }
    return resolve_outcome::found;
}

// The result of a get-next or get-previous: reply(answer) for the sibling
// found, else undefined when the key is a child and the last (the first),
// not_found otherwise.
template <typename F>
ERL_NIF_TERM reply_beside(ErlNifEnv* env, const ERL_NIF_TERM argv[], bool forward, F reply) {
    resolved r;
    next_answer a;
    ERL_NIF_TERM failed;
    if (unresolved(env, get_beside(env, argv[0], argv[1], forward, r, a), atom_not_found, &failed)) return failed;
    if (!a.answer) return a.found ? atom_undefined : atom_not_found;
    return reply(a.answer);
}

}  // namespace

YEW_NIF(nif_next2) {
    (void)argc;
    return reply_beside(env, argv, true, [env](const node* answer) { return ok_key(env, answer); });
}

YEW_NIF(nif_next_value) {
    (void)argc;
    return reply_beside(env, argv, true, [env](const node* answer) {
        ERL_NIF_TERM v = node_value(answer);
        if (v == YEW_NONE) return ok_key(env, answer);
        return enif_make_tuple3(env, atom_ok, copy_out(env, answer->key), copy_out(env, v));
    });
}

YEW_NIF(nif_prev2) {
    (void)argc;
    return reply_beside(env, argv, false, [env](const node* answer) { return ok_key(env, answer); });
}
