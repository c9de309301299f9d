// Meta and index operations: get_meta/3, set_meta/4, create_index/3,
// destroy_index/2, create_secondary_index/3.
#include <optional>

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

namespace {

// A slice of a re-sort built aside holds the store's lock shared for about
// this long; its work goes in parts of RESORT_STEPS (children gathered, or
// placed by a comparison), a few microseconds each for plain keys and
// rarely more than a few hundred for large ones.
constexpr ErlNifTime RESORT_SLICE_US = 800;
constexpr uint32_t RESORT_STEPS = 512;

// The slices of a re-sort built aside, each under a shared hold, each
// first checking that the store's rings are as the stamp says. False when
// they changed (or the lock stayed busy): the work is to start over.
bool resort_in_slices(ErlNifEnv* env, yew_root* store, resort_aside& work, const rings_stamp& stamp) {
    for (bool done = false; !done;) {
        store_lock lock;
        int busy = 0;
        while (!lock_store_slice(lock, store))
            if (++busy == SLICE_BUSY_TRIES) return false;
        if (rings_stamp_of(store) != stamp) return false;
        ErlNifTime end = enif_monotonic_time(ERL_NIF_USEC) + RESORT_SLICE_US;
        do done = work.slice(env, RESORT_STEPS);
        while (!done && enif_monotonic_time(ERL_NIF_USEC) < end);
    }
    return true;
}

// resolve_node, which on a busy lock tries again (a few times) where a
// call may wait: work done aside is not thrown away for a short wait.
resolve_outcome resolve_patiently(ErlNifEnv* env, const ERL_NIF_TERM argv[], lock_mode mode, resolved& r) {
    resolve_outcome outcome = resolve_node(env, argv[0], argv[1], mode, r);
    for (int busy = 1; outcome == resolve_outcome::busy && !must_not_block() && busy < SLICE_BUSY_TRIES; busy++)
        outcome = resolve_node(env, argv[0], argv[1], mode, r);
    return outcome;
}

}  // namespace

// A re-sort of many children is built aside (resort_aside) on a dirty
// scheduler, in slices with the lock free between them, and put in place
// by the exclusive hold that begins the next round: if the node is the one
// it was made for and no ring of the store changed meanwhile. Else it is
// built again, and after ASIDE_TRIES builds it runs under the exclusive
// lock as a small one does.
YEW_NIF(nif_set_meta) {
    (void)argc;
    unsigned code;
    if (argv[3] != atom_sort_order || !parse_sort_order(argv[2], &code)) return enif_make_badarg(env);
    watch_outbox out(env);
    std::optional<resort_aside> work;
    node* parent = nullptr;
    rings_stamp stamp;
    for (int round = 0;; round++) {
        resolved r;
        ERL_NIF_TERM failed;
        if (unresolved(env, resolve_patiently(env, argv, lock_mode::exclusive, r), atom_false, &failed))
            return failed;
        if (work) {
            if (r.n == parent && rings_stamp_of(r.store) == stamp) {
                work->install(r.store, r.n);
                told(env, r, argv, watch_change::sort_order, argv[2]);
                return atom_ok;  // the work's arrays are freed after the lock
            }
            r.release();
            work.reset();
            continue;
        }
        bool changed = children_order(r.n) != code;
        bool large = order_is_sorted(code) && changed && children_exceed(r.n, YEW_SMALL_WORK);
        if (must_go_dirty(large)) return continue_dirty(env);
        if (!large || round == ASIDE_TRIES) {
            children_set_order(env, r.store, r.n, code);
            if (changed) told(env, r, argv, watch_change::sort_order, argv[2]);
            return atom_ok;
        }
        work.emplace(r.n, code);
        parent = r.n;
        stamp = rings_stamp_of(r.store);
        yew_root* store = r.store;
        r.release();
        if (!resort_in_slices(env, store, *work, stamp)) work.reset();
    }
}

namespace {

// What a call holds of an index outside its node, let go of (Release) when
// this goes out of scope: a build aside, dropped unless put in place; or an
// index taken off its node, freed after the lock is released (declared
// before the lock's guard).
template <typename T, void (*Release)(T&)>
struct held_index {
    T held{};
    held_index() = default;
    held_index(const held_index&) = delete;
    held_index& operator=(const held_index&) = delete;
    ~held_index() { Release(held); }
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
    for (int tries = 0; tries < ASIDE_TRIES; tries++) {
        held_index<index_build, children_drop_built_index> aside;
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
            if (!children_begin_index(r.n, argv[2], aside.held)) return atom_ok;
            stamp = rings_stamp_of(r.store);
            parent = r.n;
            store = r.store;
        }
        slices_end end = build_in_slices(env, store, stamp, aside.held);
        if (end == slices_end::busy) return continue_dirty(env);
        if (end == slices_end::changed) continue;
        resolved r;
        ERL_NIF_TERM failed;
        if (unresolved(env, resolve_node(env, argv[0], argv[1], lock_mode::exclusive, r), atom_false, &failed))
            return failed;
        if (rings_stamp_of(r.store) == stamp && r.n == parent) {
            children_install_index(r.store, r.n, aside.held);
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

// A large index is freed once the lock is released: the exclusive hold
// only takes it off its parent.
YEW_NIF(nif_destroy_index) {
    (void)argc;
    watch_outbox out(env);
    held_index<detached_index, children_free_detached_index> dropped;
    resolved r;
    ERL_NIF_TERM failed;
    if (unresolved(env, resolve_node(env, argv[0], argv[1], lock_mode::exclusive, r), atom_false, &failed))
        return failed;
    if (must_go_dirty(children_exceed(r.n, YEW_SMALL_WORK))) return continue_dirty(env);
    if (children_detach_index(r.store, r.n, dropped.held)) told(env, r, argv, watch_change::index, atom_false);
    return atom_ok;
}

YEW_NIF(nif_create_secondary_index) {
    (void)env;
    (void)argc;
    (void)argv;
    return atom_ok;
}
