// Cursor objects: cursor/1, the destructor, is_cursor/1, is_valid/1,
// cursor_path/1,2 and cursor_cache/1.
#include <atomic>
#include <new>

#include "../store/atoms.h"
#include "nifs.h"
#include "paths.h"
#include "schedule.h"

YEW_NIF(nif_cursor) {
    (void)argc;
    yew_root* store = get_root(env, argv[0]);
    if (!store) return enif_make_badarg(env);
    store_lock lock;
    if (!lock_store(lock, store, lock_mode::exclusive)) return continue_dirty(env);
    auto* c = new (enif_alloc(sizeof(yew_cursor))) yew_cursor{};
    link_cursor(store, c);
    enif_keep_resource(store);
    lock.release();
    auto* handle = static_cast<yew_cursor**>(enif_alloc_resource(yew_cursor_type, sizeof(yew_cursor*)));
    publish_cursor(handle, c);
    ERL_NIF_TERM term = enif_make_resource(env, handle);
    enif_release_resource(handle);
    return term;
}

// Never waits for the store's lock: the process dropping the cursor may be
// on a normal scheduler while a long call holds the store. When the lock is
// busy the record stays linked, marked dead, for the next exclusive holder
// to unlink and free; the resource memory itself may go at once, since the
// store's list points only at the record.
void yew_cursor_dtor(ErlNifEnv*, void* obj) {
    yew_cursor* c = cursor_of(obj);
    if (!c) return;
    yew_root* store = c->root;
    store_lock lock;
    if (lock.try_acquire(store_lock_of(store), lock_mode::exclusive)) {
        reap_dead_cursors(store);
        unlink_cursor(store, c);
        lock.release();
    } else {
        mark_cursor_dead(store, c);
    }
    enif_release_resource(store);
}

YEW_NIF(nif_is_cursor) {
    (void)argc;
    return get_cursor(env, argv[0]) ? atom_true : atom_false;
}

namespace {

// The keys of chain entries 0..count-1, deepest first.
ERL_NIF_TERM entry_keys(ErlNifEnv* env, const yew_cursor* c, unsigned count) {
    ERL_NIF_TERM list = enif_make_list(env, 0);
    for (unsigned i = 0; i < count; i++) list = enif_make_list_cell(env, copy_out(env, c->chain.at(i)->key), list);
    return list;
}

// Runs f on a cursor argument under the store's shared lock and the cursor's
// mutex; badarg for anything but a cursor.
template <typename F>
ERL_NIF_TERM with_cursor(ErlNifEnv* env, ERL_NIF_TERM arg, F f) {
    yew_cursor* c = get_cursor(env, arg);
    if (!c) return enif_make_badarg(env);
    store_lock lock;
    if (!lock_store(lock, c->root, lock_mode::shared)) return continue_dirty(env);
    mutex_lock m(c->mutex);
    return f(c);
}

}  // namespace

ERL_NIF_TERM cursor_path_term(ErlNifEnv* env, const yew_cursor* c) {
    return cursor_valid(c) ? entry_keys(env, c, c->chain.level()) : atom_not_found;
}

ERL_NIF_TERM cursor_cache_term(ErlNifEnv* env, const yew_cursor* c) { return entry_keys(env, c, c->chain.depth()); }

YEW_NIF(nif_is_valid) {
    (void)argc;
    return with_cursor(env, argv[0], [](yew_cursor* c) { return cursor_valid(c) ? atom_true : atom_false; });
}

YEW_NIF(nif_cursor_path1) {
    (void)argc;
    return with_cursor(env, argv[0], [env](yew_cursor* c) { return cursor_path_term(env, c); });
}

YEW_NIF(nif_cursor_cache) {
    (void)argc;
    return with_cursor(env, argv[0], [env](yew_cursor* c) { return cursor_cache_term(env, c); });
}

YEW_NIF(nif_cursor_path2) {
    (void)argc;
    key_array keys;
    yew_cursor* other = nullptr;
    path_kind kind = keys.read(env, argv[1]);
    if (kind == path_kind::too_long) return continue_dirty(env);
    bool path_form = kind == path_kind::proper;
    if (!path_form && !(other = get_cursor(env, argv[1]))) return enif_make_badarg(env);
    yew_cursor* c = get_cursor(env, argv[0]);
    if (!c) return enif_make_badarg(env);
    if (other && other->root != c->root) return enif_make_badarg(env);

    store_lock lock;
    if (!lock_store(lock, c->root, lock_mode::exclusive)) return continue_dirty(env);
    mutex_lock m(c->mutex);
    if (path_form) {
        long n = keys.size();
        node* found = cursor_walk(env, c->root, c, keys.data(), n, nullptr, false, true);
        if (!found && work_budget_spent()) return continue_dirty(env);
        return found && c->chain.stand_at(static_cast<unsigned>(n)) ? atom_ok : atom_not_found;
    }
    if (other == c) return atom_ok;
    mutex_lock m2(other->mutex);
    c->chain = other->chain;  // its entries and its level, whole
    return atom_ok;
}
