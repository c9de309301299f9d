// Read queries by path: lookup, lookup_value, lookup_element, exists,
// num_children, children and to_term.
#include "../store/atoms.h"
#include "nifs.h"
#include "paths.h"

namespace {

ERL_NIF_TERM empty_path(ErlNifEnv* env) { return enif_make_list(env, 0); }

}  // namespace

YEW_NIF(nif_lookup) {
    resolved r;
    ERL_NIF_TERM failed;
    if (unresolved(env, resolve_node(env, argv[0], argc == 2 ? argv[1] : empty_path(env), lock_mode::shared, r),
                   atom_not_found, &failed))
        return failed;
    ERL_NIF_TERM v = node_value(r.n);
    if (v == YEW_NONE) return atom_ok;
    return enif_make_tuple2(env, atom_ok, copy_out(env, v));
}

YEW_NIF(nif_lookup_value) {
    resolved r;
    resolve_outcome outcome = resolve_node(env, argv[0], argc == 2 ? argv[1] : empty_path(env), lock_mode::shared, r);
    if (resolve_moves(outcome)) return continue_dirty(env);
    if (outcome != resolve_outcome::found) return enif_make_badarg(env);
    ERL_NIF_TERM v = node_value(r.n);
    if (v == YEW_NONE) {
        r.release();
        return enif_make_badarg(env);
    }
    return copy_out(env, v);
}

YEW_NIF(nif_lookup_element) {
    ERL_NIF_TERM path = argc == 3 ? argv[1] : empty_path(env);
    ERL_NIF_TERM index_arg = argv[argc - 1];
    resolved r;
    resolve_outcome outcome = resolve_node(env, argv[0], path, lock_mode::shared, r);
    if (resolve_moves(outcome)) return continue_dirty(env);
    if (outcome != resolve_outcome::found) return enif_make_badarg(env);
    int arity, index;
    const ERL_NIF_TERM* elems;
    ERL_NIF_TERM v = node_value(r.n);
    if (v == YEW_NONE || !enif_get_tuple(r.store->env, v, &arity, &elems) ||
        !enif_get_int(env, index_arg, &index) || index < 1 || index > arity) {
        r.release();
        return enif_make_badarg(env);
    }
    return copy_out(env, elems[index - 1]);
}

YEW_NIF(nif_exists) {
    (void)argc;
    resolved r;
    ERL_NIF_TERM failed;
    if (unresolved(env, resolve_node(env, argv[0], argv[1], lock_mode::shared, r), atom_false, &failed)) return failed;
    return atom_true;
}

YEW_NIF(nif_num_children) {
    (void)argc;
    resolved r;
    ERL_NIF_TERM failed;
    if (unresolved(env, resolve_node(env, argv[0], argv[1], lock_mode::shared, r), atom_not_found, &failed))
        return failed;
    if (must_go_dirty(children_exceed(r.n, YEW_SMALL_WORK))) return continue_dirty(env);
    return enif_make_uint(env, children_count(r.n));
}

namespace {

// A large parent's keys are copied out this many at a time, each slice
// under a shared hold of its own, so that writers go in between.
constexpr uint32_t CHILDREN_SLICE = 4096;

// Conses the keys from c back to first onto list, at most budget of them;
// the next key to copy, or null once first is copied.
node* copy_keys_back(ErlNifEnv* env, node* first, node* c, uint32_t budget, ERL_NIF_TERM* list) {
    for (uint32_t i = 0; i < budget; i++) {
        *list = enif_make_list_cell(env, copy_out(env, c->key), *list);
        if (c == first) return nullptr;
        c = c->prev;
    }
    return c;
}

enum class copied { whole, changed, busy };

// The keys of r's node, slice keys per shared hold. A slice begins only
// when no child came or went since the first (the store's rings stamp is
// as it was), so the keys make up the ring as it was then, and the nodes
// kept across a gap are still in it.
copied copy_children(ErlNifEnv* env, resolved& r, uint32_t slice, ERL_NIF_TERM* list) {
    yew_root* store = r.store;
    rings_stamp stamp = rings_stamp_of(store);
    node* first = node_first_child(r.n);
    node* c = first->prev;
    r.release_cursor();
    while ((c = copy_keys_back(env, first, c, slice, list))) {
        r.lock.release();
        if (!lock_store_slice(r.lock, store)) return copied::busy;
        if (rings_stamp_of(store) != stamp) return copied::changed;
    }
    return copied::whole;
}

}  // namespace

// A large parent's keys are copied in slices, writers going in between;
// when its ring changes meanwhile the copy starts over (from the path: the
// parent may have gone), and after a few tries runs in one hold.
YEW_NIF(nif_children) {
    (void)argc;
    resolved r;
    for (int tries = 0;; tries++) {
        ERL_NIF_TERM failed;
        if (unresolved(env, resolve_node(env, argv[0], argv[1], lock_mode::shared, r), atom_not_found, &failed))
            return failed;
        bool large = children_exceed(r.n, YEW_SMALL_WORK);
        if (must_go_dirty(large)) return continue_dirty(env);
        ERL_NIF_TERM list = enif_make_list(env, 0);
        if (!node_first_child(r.n)) return list;
        uint32_t slice = large && tries < ASIDE_TRIES ? CHILDREN_SLICE : UINT32_MAX;
        switch (copy_children(env, r, slice, &list)) {
            case copied::whole: return list;
            case copied::busy: return continue_dirty(env);
            case copied::changed: r.release(); break;
        }
    }
}

namespace {

// The caller's shared hold becomes a snapshot first: no counter changes in
// place while the subtree is read.
ERL_NIF_TERM subtree_term(ErlNifEnv* env, store_lock& lock, yew_root* store, node* n) {
    lock.begin_snapshot();
    ERL_NIF_TERM default_copy = store->default_term == YEW_NONE ? YEW_NONE : enif_make_copy(env, store->default_term);
    return node_to_term(store, env, default_copy, n);
}

}  // namespace

YEW_NIF(nif_to_term) {
    if (argc == 1) {
        yew_root* store = get_root(env, argv[0]);
        if (!store) return enif_make_badarg(env);
        store_lock lock;
        if (!lock_store(lock, store, lock_mode::shared) || must_go_dirty(store->node_count > YEW_SMALL_WORK))
            return continue_dirty(env);
        return subtree_term(env, lock, store, store->top);
    }
    resolved r;
    ERL_NIF_TERM failed;
    if (unresolved(env, resolve_node(env, argv[0], argv[1], lock_mode::shared, r), enif_make_list(env, 0), &failed))
        return failed;
    if (must_go_dirty(node_subtree_exceeds(r.n, YEW_SMALL_WORK))) return continue_dirty(env);
    return subtree_term(env, r.lock, r.store, r.n);
}
