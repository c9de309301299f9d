// Child removal, moving and re-sorting.
#include "../store/stack.h"
#include "../store/store.h"
#include "node.h"

namespace {

// Releases one node whose children have already been taken care of.
void release_node(yew_root* store, node* n, node_meta* meta) {
    store_drop(store, n->key);
    store_drop(store, n->value);
    if (meta) store->allocator->free_node(store->allocator_state, meta);
    node_free(store, n);
}

// Drops a meta record's index whole; true when the meta record went with it.
bool drop_index(yew_root* store, node_meta* meta) {
    if (!meta->index || !meta->index->destroy) return false;
    meta->index->destroy(meta);
    if (store->allocator->destroy) index_table_remove(store, meta);
    store->allocator->free_node(store->allocator_state, meta);
    return true;
}

// Where a re-sorted child goes: before the first child already re-linked
// whose key sorts after its key, or last (null). Children with equal keys
// are passed over, so they keep their old relative order. The last child
// is tried first: a ring that is already in order costs one comparison per
// child.
node* resort_place(ErlNifEnv* env, node_meta* meta, ERL_NIF_TERM key) {
    node* first = meta->children;
    if (!first || node_compare(env, meta, first->prev->key, key) <= 0) return nullptr;
    node* cur = first;
    while (node_compare(env, meta, cur->key, key) <= 0) cur = cur->next;
    return cur;
}

}  // namespace

// Releases a node and its whole subtree. The walk keeps its own stack of
// nodes still to release, so no depth of tree can exhaust the C stack; a
// node's children are put on the stack before its block is given back.
void node_recursive_delete(yew_root* store, node* n) {
    node_meta* meta = node_get_meta(n);
    node* first = node_first_child(n);
    if (!first) {  // a leaf: no stack needed
        if (meta && drop_index(store, meta)) meta = nullptr;
        release_node(store, n, meta);
        return;
    }
    walk_stack<node*> pending;
    pending.push(n);
    while (!pending.empty()) {
        node* cur = pending.top();
        pending.pop();
        meta = node_get_meta(cur);
        first = node_first_child(cur);
        if (meta && drop_index(store, meta)) meta = nullptr;
        if (first) {
            node* c = first;
            do {
                node* next = c->next;
                if (meta && meta->index && meta->index->remove) meta->index->remove(meta, c);
                pending.push(c);
                c = next;
            } while (c != first);
        }
        release_node(store, cur, meta);
    }
}

void node_remove_child(yew_root* store, node* parent, node* child) {
    node_meta* meta = node_get_meta(parent);
    if (meta && meta->index && meta->index->remove) meta->index->remove(meta, child);
    node_unlink_child(parent, child);
    if (meta && store->auto_index && meta->num < store->auto_index / 2) node_destroy_index(store, parent);
}

void node_delete_child(yew_root* store, node* parent, node* child) {
    node_remove_child(store, parent, child);
    node_recursive_delete(store, child);
}

int node_move(node* parent, node* child, unsigned where, node* ref) {
    node_meta* meta = node_get_meta(parent);
    if (!meta || (meta->flags & 7) != ORDER_NONE) return 0;
    if (child == ref) return 0;
    node_unlink_child(parent, child);
    switch (where) {
        case MOVE_FIRST:
            node_prepend_child(parent, child);
            break;
        case MOVE_LAST:
            node_append_child(parent, child);
            break;
        case MOVE_BEFORE:
            node_insert_child_before(parent, ref, child);
            break;
        default:
            if (ref->next == node_first_child(parent))
                node_append_child(parent, child);
            else
                node_insert_child_before(parent, ref->next, child);
            break;
    }
    return 1;
}

int node_set_sort_order(ErlNifEnv* env, yew_root* store, node* n, unsigned order) {
    if (node_get_sort_order(store, n) == order) return 1;
    node_ensure_meta(store, n);
    node_meta* meta = node_get_meta(n);
    meta->flags = (meta->flags & ~7u) | order;
    node* c = meta->children;
    if (!c || order == ORDER_NONE) return 1;
    // Insertion sort into a new ring, stable (see resort_place).
    c->prev->next = nullptr;
    meta->children = nullptr;
    meta->num = 0;
    while (c) {
        node* next = c->next;
        node_insert_child_before(n, resort_place(env, meta, c->key), c);
        c = next;
    }
    return 1;
}
