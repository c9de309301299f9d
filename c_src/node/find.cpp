// Child lookup and insertion.
#include "../store/store.h"
#include "../store/term_size.h"
#include "node.h"

node* node_find_next(ErlNifEnv* env, node* parent, ERL_NIF_TERM key, node** found) {
    *found = nullptr;
    node* first = node_first_child(parent);
    if (!first) return nullptr;
    node_meta* meta = node_get_meta(parent);
    node* last = first->prev;
    int c = node_compare(env, meta, last->key, key);
    if (c == 0) {
        *found = last;
        return nullptr;
    }
    if (order_is_sorted(meta ? meta->flags & 7 : ORDER_TERM)) {
        if (c < 0) return nullptr;
        node* cur = first;
        for (;;) {
            c = node_compare(env, meta, cur->key, key);
            if (c == 0) {
                *found = cur;
                return cur->next == first ? nullptr : cur->next;
            }
            if (c > 0) return cur;
            cur = cur->next;
            if (cur == first) return nullptr;
        }
    }
    node* cur = first;
    do {
        if (node_compare(env, meta, cur->key, key) == 0) {
            *found = cur;
            return cur->next == first ? nullptr : cur->next;
        }
        cur = cur->next;
    } while (cur != first);
    return nullptr;
}

node* node_find_child(ErlNifEnv* env, node* parent, ERL_NIF_TERM key) {
    node_meta* meta = node_get_meta(parent);
    if (meta && meta->index && meta->index->lookup) return meta->index->lookup(meta, key);
    node* found;
    node_find_next(env, parent, key, &found);
    return found;
}

node* node_find_child_have_sibling(ErlNifEnv* env, node* parent, ERL_NIF_TERM key, node* sibling) {
    node_meta* meta = node_get_meta(parent);
    node* first = node_first_child(parent);
    int c = node_compare(env, meta, sibling->key, key);
    if (c == 0) return sibling;
    if (meta && (meta->flags & 7) == ORDER_NONE) return node_find_child(env, parent, key);
    if (meta && meta->index && meta->index->lookup) return meta->index->lookup(meta, key);
    node* cur;
    if (c < 0) {
        cur = sibling->next;
        if (cur == first) return nullptr;
    } else {
        cur = first;
    }
    for (;;) {
        c = node_compare(env, meta, cur->key, key);
        if (c == 0) return cur;
        if (c > 0) return nullptr;
        cur = cur->next;
        if (cur == first) return nullptr;
    }
}

node* node_find_or_insert_child(ErlNifEnv* env, yew_root* store, node* parent, ERL_NIF_TERM key) {
    node* found;
    node* next = node_find_next(env, parent, key, &found);
    if (found) return found;
    node* child = node_alloc(store);
    child->key = store_copy(store, key);
    node_meta* meta = node_get_meta(parent);
    if (meta && (meta->flags & 7) == ORDER_NONE) next = nullptr;
    node_insert_child_before(parent, next, child);
    if (meta && meta->index && meta->index->insert) meta->index->insert(meta, next, child);
    if (store->auto_index) {
        if (meta) {
            if (!meta->index && meta->num >= store->auto_index) node_create_index(store, parent, env, YEW_NONE);
        } else {
            uint32_t count = node_count_children(parent);
            if (count > store->auto_index / 2) node_create_meta(store, parent, count);
        }
    }
    return child;
}
