// memory/1: the bytes a store holds, as ets:info(T, memory) gives a table's
// words: its record and cursors, the allocator's blocks (nodes, meta
// records, index-table list nodes), its indexes and its term storage.
#include "../node/node.h"
#include "../store/stack.h"
#include "nifs.h"
#include "paths.h"
#include "schedule.h"

namespace {

// A meta record's hash index and the ordered index beside it.
size_t index_memory(const node_meta* meta) {
    if (!meta || !meta->index) return 0;
    return (meta->index->memory ? meta->index->memory(meta) : 0) + ordered_memory(node_ordered(meta));
}

// The indexes of a store whose allocator keeps no list of them: every meta
// record of the tree, by an explicit stack.
size_t walked_index_memory(node* top) {
    size_t bytes = 0;
    walk_stack<node*> pending;
    pending.push(top);
    while (!pending.empty()) {
        node* n = pending.top();
        pending.pop();
        bytes += index_memory(node_get_meta(n));
        if (node* first = node_first_child(n)) {
            node* c = first;
            do {
                if (c->children) pending.push(c);  // leaves hold no index
                c = c->next;
            } while (c != first);
        }
    }
    return bytes;
}

size_t store_memory(yew_root* store) {
    size_t bytes = sizeof(yew_root) + store->allocator->memory(store->allocator_state) +
                   sizeof(ERL_NIF_TERM) * size_t{store->heap_size};
    for (yew_cursor* c = store->cursors; c; c = c->next) bytes += sizeof(yew_cursor);
    if (store->allocator->destroy) {
        for (index_table_node* t = store->index_tables; t; t = t->next)
            for (node_meta* meta : t->meta) bytes += index_memory(meta);
    } else {
        bytes += walked_index_memory(store->top);
    }
    return bytes;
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
