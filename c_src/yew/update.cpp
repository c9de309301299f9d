// Insertion and value update: insert/2,3, insertr/2, set/3, set_element/4.
#include "../store/atoms.h"
#include "nifs.h"
#include "paths.h"

namespace {

// Replaces a node's value by a copy of v, keeping the heap counters.
void store_value(yew_root* store, node* n, ERL_NIF_TERM v) {
    store_drop(store, n->value);
    n->value = store_copy(store, v);
}

}  // namespace

YEW_NIF(nif_insert) {
    resolved r;
    ERL_NIF_TERM failed;
    if (unresolved(env, resolve_parent(env, argv[0], argv[1], lock_mode::exclusive, r), atom_not_found, &failed))
        return failed;
    node* n = nullptr;
    if (r.cursor && r.index >= -1) {
        n = cached_child(r);
        if (!n) {
            n = node_find_or_insert_child(env, r.store, r.n, r.last_key);
            int i = r.index + 1;
            if (i < r.cursor->capacity) {
                r.cursor->path[i] = n;
                r.cursor->depth = static_cast<uint8_t>(i + 1);
            }
        }
    } else {
        n = node_find_or_insert_child(env, r.store, r.n, r.last_key);
    }
    r.release_cursor();
    if (argc == 3) store_value(r.store, n, argv[2]);
    return atom_ok;
}

YEW_NIF(nif_insertr) {
    (void)argc;
    key_array keys;
    if (!keys.read(env, argv[1])) return enif_make_badarg(env);
    if (yew_root* store = get_root_resource(env, argv[0])) {
        store_lock lock;
        if (!lock_store(lock, store, lock_mode::exclusive)) return continue_dirty(env);
        node* n = store->top;
        for (long i = 0; i < keys.size(); i++) n = node_find_or_insert_child(env, store, n, keys[i]);
        return atom_ok;
    }
    yew_cursor* c = get_cursor(env, argv[0]);
    if (!c) return enif_make_badarg(env);
    store_lock lock;
    if (!lock_store(lock, c->root, lock_mode::exclusive)) return continue_dirty(env);
    mutex_lock cursor_lock(c->mutex);
    cursor_walk(env, c->root, c, keys.data(), keys.size(), nullptr, true, false);
    return atom_ok;
}

YEW_NIF(nif_set) {
    (void)argc;
    resolved r;
    ERL_NIF_TERM failed;
    if (unresolved(env, resolve_node(env, argv[0], argv[1], lock_mode::exclusive, r), atom_not_found, &failed))
        return failed;
    store_value(r.store, r.n, argv[2]);
    return atom_ok;
}

YEW_NIF(nif_set_element) {
    (void)argc;
    int index;
    if (!enif_get_int(env, argv[2], &index) || index < 1) return enif_make_badarg(env);
    resolved r;
    ERL_NIF_TERM failed;
    if (unresolved(env, resolve_node(env, argv[0], argv[1], lock_mode::exclusive, r), atom_not_found, &failed))
        return failed;
    yew_root* store = r.store;
    node* n = r.n;
    int arity;
    const ERL_NIF_TERM* elems;
    if (n->value == YEW_NONE || !enif_get_tuple(store->env, n->value, &arity, &elems) || index > arity) {
        r.release();
        return enif_make_badarg(env);
    }
    if (n->value == store->default_term) {
        // Give the node a private copy so the shared default stays intact.
        n->value = store_copy(store, n->value);
        enif_get_tuple(store->env, n->value, &arity, &elems);
    }
    auto* slots = const_cast<ERL_NIF_TERM*>(elems);
    store_drop(store, slots[index - 1]);
    slots[index - 1] = store_copy(store, argv[3]);
    return atom_ok;
}
