// Meta and index operations: get_meta/3, set_meta/4, create_index/3,
// destroy_index/2, create_secondary_index/3.
#include "../store/atoms.h"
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

// Builds of a large index aside before one runs under the exclusive lock:
// each is thrown away when the store's rings changed meanwhile.
constexpr int ASIDE_TRIES = 3;

// An index built aside, dropped unless put in place.
struct aside_index {
    built_index built;
    aside_index() = default;
    aside_index(const aside_index&) = delete;
    aside_index& operator=(const aside_index&) = delete;
    ~aside_index() { children_drop_built_index(built); }
};

}  // namespace

// A large index is built with the store's lock held shared (on a dirty
// scheduler, as a long read, so that readers go on), then put in place
// under a short exclusive hold if no ring of the store changed meanwhile.
YEW_NIF(nif_create_index) {
    (void)argc;
    watch_outbox out(env);
    for (int tries = 0; tries < ASIDE_TRIES; tries++) {
        aside_index aside;
        uint64_t answers;
        uint64_t insertions;
        {
            resolved r;
            ERL_NIF_TERM failed;
            if (unresolved(env, resolve_node(env, argv[0], argv[1], lock_mode::shared, r), atom_false, &failed))
                return failed;
            if (!children_exceed(r.n, YEW_SMALL_WORK)) break;
            if (must_not_block()) return continue_dirty(env);
            if (!children_build_index(env, r.n, argv[2], aside.built)) return atom_ok;
            answers = r.store->answers;
            insertions = r.store->insertions;
        }
        resolved r;
        ERL_NIF_TERM failed;
        if (unresolved(env, resolve_node(env, argv[0], argv[1], lock_mode::exclusive, r), atom_false, &failed))
            return failed;
        if (r.store->answers == answers && r.store->insertions == insertions) {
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

YEW_NIF(nif_destroy_index) {
    (void)argc;
    watch_outbox out(env);
    resolved r;
    ERL_NIF_TERM failed;
    if (unresolved(env, resolve_node(env, argv[0], argv[1], lock_mode::exclusive, r), atom_false, &failed))
        return failed;
    if (must_go_dirty(children_exceed(r.n, YEW_SMALL_WORK))) return continue_dirty(env);
    if (children_destroy_index(r.store, r.n)) told(env, r, argv, watch_change::index, atom_false);
    return atom_ok;
}

YEW_NIF(nif_create_secondary_index) {
    (void)env;
    (void)argc;
    (void)argv;
    return atom_ok;
}
