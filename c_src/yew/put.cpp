// put/3: insertr/2 and set/3 in one hold of the store's lock.
#include "../store/atoms.h"
#include "auto_gc.h"
#include "nifs.h"
#include "writes.h"

YEW_NIF(nif_put) {
    (void)argc;
    key_array keys;
    yew_root* store;
    yew_cursor* cursor;
    if (read_target(env, argv[0], argv[1], keys, &store, &cursor) != RESOLVE_FOUND) return enif_make_badarg(env);
    store_lock lock(store->lock, lock_mode::exclusive);
    node* n = insertr_walk(env, store, cursor, keys);
    if (!n) return atom_not_found;
    store_value(store, n, argv[2]);
    return finish_write(env, lock, store, argv[0], atom_ok);
}
