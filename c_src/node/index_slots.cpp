// Index slots of meta records, the index registry and the store's list of
// indexed meta records.
#include "../store/store.h"
#include "node.h"

namespace {
const index_module* registered_index;  // written at load only
}

void yew_load_index_modules(ErlNifEnv* env) { registered_index = hash_onload(env); }

// Returns 0 and leaves the existing index as it is when the node already has one, and 1 when it
// has put one in place. A node without a meta record gets one first, even if it has no children.
int node_create_index(yew_root* store, node* n, ErlNifEnv* env, ERL_NIF_TERM argument) {
    node_ensure_meta(store, n);
    node_meta* meta = node_get_meta(n);
    if (meta->index) return 0;
    meta->index_state = nullptr;
    meta->index = registered_index;
    if (registered_index->create) meta->index_state = registered_index->create(meta, argument);
    // Has to come after meta->index is set: node_sync_ordered builds nothing for a record without
    // an index.
    node_sync_ordered(env, meta);
    if (store->allocator->destroy) index_table_add(store, meta);
    return 1;
}

int node_destroy_index(yew_root* store, node* n) {
    node_meta* meta = node_get_meta(n);
    if (!meta || !meta->index) return 0;
    // Must run before the slots are cleared, because it calls destroy through meta->index.
    node_free_indexes(meta);
    meta->index = nullptr;
    meta->index_state = nullptr;
    if (store->allocator->destroy) index_table_remove(store, meta);
    return 1;
}

void node_drop_ordered(node_meta* meta) {
    ordered_free(node_ordered(meta));
    meta->ordered = 0;
}

// Rebuilt from the ring, which is in order: O(n).
void node_sync_ordered(ErlNifEnv* env, node_meta* meta) {
    node_drop_ordered(meta);
    if (!meta->index || !order_is_sorted(meta->flags & 7)) return;
    meta->ordered = reinterpret_cast<uintptr_t>(ordered_build(meta->children, meta->num));
    if (node* first = meta->children) {
        node* c = first;
        do {
            node_count_float_key(env, meta, c->key, 1);
            c = c->next;
        } while (c != first);
    }
}

void node_count_float_key(ErlNifEnv* env, node_meta* meta, ERL_NIF_TERM key, int delta) {
    if (!key_holds_number(env, key, true)) return;
    uint32_t& count = ordered_float_keys(node_ordered(meta));
    // A delta of -1 becomes 4294967295, and the unsigned sum wraps to the right result: 3 +
    // 4294967295 gives 2.
    count += static_cast<uint32_t>(delta);
    // Bit 0 of meta->ordered tells whether any float key is counted, and the other bits keep the
    // pointer. The bit is set again on each change, so it clears when the count falls back to 0.
    meta->ordered = (meta->ordered & ~uintptr_t{1}) | (count ? 1 : 0);
}

void node_free_indexes(node_meta* meta) {
    node_drop_ordered(meta);
    if (meta->index && meta->index->destroy) meta->index->destroy(meta);
}

void node_ordered_remove(ErlNifEnv* env, node_meta* meta, node* child) {
    if (!meta->ordered) return;
    key_probe k{env, meta, child->key};
    // The count goes down only if the entry was really taken out, so that it stays in step with
    // what the ordered index holds.
    if (ordered_remove(node_ordered(meta), k.probe(), child)) node_count_float_key(env, meta, child->key, -1);
}

void index_table_add(yew_root* store, node_meta* meta) {
    if (index_table_node* head = store->index_tables) {
        // Only the head record is searched for a free slot, which keeps adding at constant cost.
        // Holes in records further down stay until those records empty.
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
            // A record leaves the list with its last entry. The return below is needed after the
            // free, since the loop's step would otherwise read t->next from a freed block.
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
