// Meta and index operations: get_meta/3, set_meta/4, create_index/3,
// destroy_index/2, create_secondary_index/3.
#include "../store/atoms.h"
#include "aside.h"
#include "nifs.h"
#include "paths.h"
#include "sort_order.h"
#include "watch.h"

namespace {

// The watches hear of a change to the node that resolve_node found for
// target and path (the call's arguments).
void told(ErlNifEnv* env, resolved& r, const ERL_NIF_TERM argv[], watch_change kind, ERL_NIF_TERM detail) {
    r.release_cursor();
    if (r.store->watches) watch_changed_path(env, r.store, get_cursor(env, argv[0]), argv[1], kind, detail);
}

}  // namespace

YEW_NIF(nif_get_meta) {
    (void)argc;
    if (argv[2] != atom_sort_order) return enif_make_badarg(env);
    resolved r;
    ERL_NIF_TERM failed;
    if (unresolved(env, resolve_node(env, argv[0], argv[1], lock_mode::shared, r), atom_false, &failed))
        return failed;
    return sort_order_atom(children_order(r.n));
}

YEW_NIF(nif_set_meta) {
    (void)argc;
    unsigned code;
    if (argv[3] != atom_sort_order || !parse_sort_order(argv[2], &code)) return enif_make_badarg(env);
    watch_outbox out(env);
    resolved r;
    ERL_NIF_TERM failed;
    if (unresolved(env, resolve_node(env, argv[0], argv[1], lock_mode::exclusive, r), atom_false, &failed))
        return failed;
    bool changed = children_order(r.n) != code;
    bool resort = order_is_sorted(code) && changed;
    if (must_go_dirty(resort && children_exceed(r.n, YEW_SMALL_WORK))) return continue_dirty(env);
    children_set_order(env, r.store, r.n, code);
    if (changed) told(env, r, argv, watch_change::sort_order, argv[2]);
    return atom_ok;
}

namespace {

// An index built aside, dropped unless put in place.
struct aside_index {
    index_build built;
    aside_index() = default;
    aside_index(const aside_index&) = delete;
    aside_index& operator=(const aside_index&) = delete;
    ~aside_index() { children_drop_built_index(built); }
};

}  // namespace

// A large index is built aside (aside.h): begun under a shared hold that
// finds the node, built in slices, then put in place under a short
// exclusive hold if no ring of the store changed meanwhile. A small one, or
// one whose builds aside kept being overtaken, is built under the exclusive
// lock.
YEW_NIF(nif_create_index) {
    (void)argc;
    watch_outbox out(env);
    for (int tries = 0; tries < INDEX_ASIDE_TRIES; tries++) {
        aside_index aside;
        rings_stamp stamp;
        node* parent;
        yew_root* store;
        {
            resolved r;
            ERL_NIF_TERM failed;
            if (unresolved(env, resolve_node(env, argv[0], argv[1], lock_mode::shared, r), atom_false, &failed))
                return failed;
            if (!children_exceed(r.n, YEW_SMALL_WORK)) break;
            if (must_not_block()) return continue_dirty(env);
            if (!children_begin_index(r.n, argv[2], aside.built)) return atom_ok;
            stamp = rings_stamp_of(r.store);
            parent = r.n;
            store = r.store;
        }
        slices_end end = build_in_slices(env, store, stamp, aside.built);
        if (end == slices_end::busy) return continue_dirty(env);
        if (end == slices_end::changed) continue;
        resolved r;
        ERL_NIF_TERM failed;
        if (unresolved(env, resolve_node(env, argv[0], argv[1], lock_mode::exclusive, r), atom_false, &failed))
            return failed;
        if (rings_stamp_of(r.store) == stamp && r.n == parent) {
            children_install_index(r.store, r.n, aside.built);
            told(env, r, argv, watch_change::index, atom_true);
            return atom_ok;
        }
    }
    resolved r;
    ERL_NIF_TERM failed;
    if (unresolved(env, resolve_node(env, argv[0], argv[1], lock_mode::exclusive, r), atom_false, &failed))
        return failed;
    if (must_go_dirty(children_exceed(r.n, YEW_SMALL_WORK))) return continue_dirty(env);
    if (children_create_index(r.store, r.n, env, argv[2])) told(env, r, argv, watch_change::index, atom_true);
    return atom_ok;
}

namespace {

// Indexes taken off their parent, freed when this goes out of scope:
// declared before the lock's guard, after the lock is released.
struct deferred_index_free {
    detached_index detached;
    deferred_index_free() = default;
    deferred_index_free(const deferred_index_free&) = delete;
    deferred_index_free& operator=(const deferred_index_free&) = delete;
    ~deferred_index_free() { children_free_detached_index(detached); }
};

}  // namespace

// A large index is freed once the lock is released: the exclusive hold
// only takes it off its parent.
YEW_NIF(nif_destroy_index) {
    (void)argc;
    watch_outbox out(env);
    deferred_index_free dropped;
    resolved r;
    ERL_NIF_TERM failed;
    if (unresolved(env, resolve_node(env, argv[0], argv[1], lock_mode::exclusive, r), atom_false, &failed))
        return failed;
    if (must_go_dirty(children_exceed(r.n, YEW_SMALL_WORK))) return continue_dirty(env);
    if (children_detach_index(r.store, r.n, dropped.detached)) told(env, r, argv, watch_change::index, atom_false);
    return atom_ok;
}

YEW_NIF(nif_create_secondary_index) {
    (void)env;
    (void)argc;
    (void)argv;
    return atom_ok;
}
