// memory/1: the bytes a store holds, as ets:info(T, memory) gives a table's
// words: its record and cursors, the allocator's blocks (nodes, meta
// records, index-table list nodes), its indexes and its term storage.
#include "../node/node.h"
#include "nifs.h"
#include "paths.h"
#include "schedule.h"

namespace {

size_t store_memory(yew_root* store) {
    size_t bytes = sizeof(yew_root) + store->allocator->memory(store->allocator_state) +
                   sizeof(ERL_NIF_TERM) * size_t{store->heap_size};
    for (yew_cursor* c = store->cursors; c; c = c->next) bytes += sizeof(yew_cursor);
    return bytes + children_indexes_memory(store);
}

}  // namespace

YEW_NIF(nif_memory) {
    yew_root* store = get_root(env, argv[0]);
    if (!store) return enif_make_badarg(env);
    (void)argc;
    store_lock lock;
    // Counting visits every index (and every node with the default
    // allocator): a large store is counted on a dirty scheduler.
    if (!lock_store(lock, store, lock_mode::shared) || must_go_dirty(store->node_count > YEW_SMALL_WORK))
        return continue_dirty(env);
    return enif_make_uint64(env, store_memory(store));
}
