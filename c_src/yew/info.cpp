// info/1.
#include "info.h"

#include "../store/atoms.h"
#include "cursor.h"
#include "nifs.h"
#include "paths.h"
#include "resources.h"
#include "schedule.h"
#include "watch.h"

namespace {

ERL_NIF_TERM prepend(ErlNifEnv* env, ERL_NIF_TERM key, ERL_NIF_TERM value, ERL_NIF_TERM tail) {
    return enif_make_list_cell(env, enif_make_tuple2(env, key, value), tail);
}

// Shows the live cursors as pairs of path and cache. The walk relies on the store's lock, which
// the caller holds, to keep the chain of cursors in place.
ERL_NIF_TERM cursors_entry(ErlNifEnv* env, yew_root* store) {
    // The list runs newest first; prepending puts the oldest first.
    ERL_NIF_TERM list = enif_make_list(env, 0);
    for (yew_cursor* c = store->cursors; c; c = c->next) {
        if (cursor_dead(c)) continue;
        // Navigation needs only the shared store lock and this mutex, so without it the path and
        // the cache could come from two different states.
        mutex_lock m(c->mutex);
        list =
            enif_make_list_cell(env, enif_make_tuple2(env, cursor_path_term(env, c), cursor_cache_term(env, c)), list);
    }
    return list;
}

}  // namespace

// Built back to front: each step puts its entry before the earlier ones, so node_count, added
// last, comes first in the result.
ERL_NIF_TERM store_info(ErlNifEnv* env, yew_root* store) {
    // The watches, last, only when there are some.
    ERL_NIF_TERM list = enif_make_list(env, 0);
    if (size_t n = watch_count(store)) list = prepend(env, watch_atom(), enif_make_uint64(env, n), list);
    list = prepend(env, atom_cursors, cursors_entry(env, store), list);
    list = prepend(env, atom_node_size, enif_make_uint(env, sizeof(node)), list);
    list = prepend(env, atom_owner, enif_make_pid(env, &store->owner), list);
    // A term kept by the store belongs to another environment, so it is copied into env before it
    // joins the list.
    if (store->default_term != YEW_NONE)
        list = prepend(env, atom_default_term, enif_make_copy(env, store->default_term), list);
    list = prepend(env, atom_allocator, enif_make_copy(env, store->allocator->name), list);
    // Shown only when not zero, as auto_gc below is only when off.
    if (store->auto_index) list = prepend(env, atom_auto_index, enif_make_uint(env, store->auto_index), list);
    if (!store->auto_gc) list = prepend(env, atom_auto_gc, atom_false, list);
    // The allocator gets the list so far and returns it with its own entries.
    list = store->allocator->info(store->allocator_state, env, list);
    list = prepend(env, atom_heap_deleted, enif_make_uint(env, store->heap_deleted), list);
    list = prepend(env, atom_heap_size, enif_make_uint(env, store->heap_size), list);
    return prepend(env, atom_node_count, enif_make_uint(env, store->node_count), list);
}

YEW_NIF(nif_info) {
    (void)argc;
    yew_root* store = get_root(env, argv[0]);
    if (!store) return enif_make_badarg(env);
    store_lock lock;
    if (!lock_store(lock, store, lock_mode::shared)) return continue_dirty(env);
    // The list is complete before the guard's destructor gives back the lock.
    return store_info(env, store);
}
