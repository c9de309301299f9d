// Index slots of meta records, the index registry and the store's list of
// indexed meta records.
#include "../store/store.h"
#include "node.h"

namespace {
const index_module* registered_index;  // written at load only
}

void yew_load_index_modules(ErlNifEnv* env) { registered_index = hash_onload(env); }

int node_create_index(yew_root* store, node* n, ErlNifEnv*, ERL_NIF_TERM argument) {
    node_ensure_meta(store, n);
    node_meta* meta = node_get_meta(n);
    if (meta->index) return 0;
    meta->index_state = nullptr;
    meta->index = registered_index;
    if (registered_index->create) meta->index_state = registered_index->create(meta, argument);
    if (store->allocator->destroy) index_table_add(store, meta);
    return 1;
}

int node_destroy_index(yew_root* store, node* n) {
    node_meta* meta = node_get_meta(n);
    if (!meta || !meta->index) return 0;
    if (meta->index->destroy) meta->index->destroy(meta);
    meta->index = nullptr;
    meta->index_state = nullptr;
    if (store->allocator->destroy) index_table_remove(store, meta);
    return 1;
}

void index_table_add(yew_root* store, node_meta* meta) {
    if (index_table_node* head = store->index_tables) {
        for (auto& slot : head->meta)
            if (!slot) {
                slot = meta;
                return;
            }
    }
    auto* t = static_cast<index_table_node*>(store->allocator->alloc_node(store->allocator_state));
    t->meta[0] = meta;
    t->next = store->index_tables;
    store->index_tables = t;
}

void index_table_remove(yew_root* store, node_meta* meta) {
    index_table_node* prev = nullptr;
    for (index_table_node* t = store->index_tables; t; prev = t, t = t->next) {
        for (auto& slot : t->meta) {
            if (slot != meta) continue;
            slot = nullptr;
            if (!t->meta[0] && !t->meta[1] && !t->meta[2] && !t->meta[3]) {
                if (prev)
                    prev->next = t->next;
                else
                    store->index_tables = t->next;
                store->allocator->free_node(store->allocator_state, t);
            }
            return;
        }
    }
}
