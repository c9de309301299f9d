// Child lookup and insertion.
#include "../store/stack.h"
#include "../store/store.h"
#include "../store/term_size.h"
#include "node.h"

namespace {

inline unsigned order_of(const node_meta* meta) { return meta ? meta->flags & 7 : ORDER_TERM; }

inline bool has_lookup(const node_meta* meta) { return meta && meta->index && meta->index->lookup; }

// Whether a key holds a number anywhere inside. Under the sorted orders only
// numbers make distinct terms compare equal (1 and 1.0, {1, a} and
// {1.0, a}), so a key without one is equal only to an identical key, which
// an identity index answers exactly.
bool holds_number(ErlNifEnv* env, ERL_NIF_TERM key) {
    if (is_immediate(key)) return (key & 0xF) == 0xF;  // small integers
    walk_stack<ERL_NIF_TERM, 16> pending;
    pending.push(key);
    while (!pending.empty()) {
        ERL_NIF_TERM t = pending.top();
        pending.pop();
        if (is_immediate(t)) {
            if ((t & 0xF) == 0xF) return true;
            continue;
        }
        if (enif_is_number(env, t)) return true;
        int arity;
        const ERL_NIF_TERM* elems;
        ERL_NIF_TERM head, tail;
        if (enif_get_tuple(env, t, &arity, &elems)) {
            for (int i = 0; i < arity; i++) pending.push(elems[i]);
        } else if (enif_get_list_cell(env, t, &head, &tail)) {
            pending.push(tail);
            pending.push(head);
        } else if (enif_is_map(env, t)) {
            ErlNifMapIterator it;
            if (!enif_map_iterator_create(env, t, &it, ERL_NIF_MAP_ITERATOR_FIRST)) continue;
            ERL_NIF_TERM k, v;
            while (enif_map_iterator_get_pair(env, &it, &k, &v)) {
                pending.push(k);
                pending.push(v);
                enif_map_iterator_next(env, &it);
            }
            enif_map_iterator_destroy(env, &it);
        }
    }
    return false;
}

// Of the children that compare equal to key, with e one of them, the one a
// walk of the ring finds: the last child when it is one of them, else the
// first of their run (a sorted ring keeps equal keys side by side).
node* walk_answer(ErlNifEnv* env, const node_meta* meta, node* first, node* e, ERL_NIF_TERM key) {
    node* last = first->prev;
    if (e == last || node_compare(env, meta, last->key, key) == 0) return last;
    while (e != first && node_compare(env, meta, e->prev->key, key) == 0) e = e->prev;
    return e;
}

}  // namespace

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
    if (order_is_sorted(order_of(meta))) {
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

// One equality per parent: under the sorted orders the child whose key
// compares equal, as the ring walk finds it; under none the identical key.
// The identity index answers alone wherever the two agree.
node* node_find_child(ErlNifEnv* env, node* parent, ERL_NIF_TERM key) {
    node_meta* meta = node_get_meta(parent);
    if (has_lookup(meta)) {
        node* c = meta->index->lookup(meta, key);
        if (!order_is_sorted(order_of(meta)) || !holds_number(env, key)) return c;
        if (c) return walk_answer(env, meta, meta->children, c, key);
    }
    node* found;
    node_find_next(env, parent, key, &found);
    return found;
}

node* node_find_child_have_sibling(ErlNifEnv* env, node* parent, ERL_NIF_TERM key, node* sibling) {
    node_meta* meta = node_get_meta(parent);
    node* first = node_first_child(parent);
    if (!order_is_sorted(order_of(meta)))
        return keys_identical(sibling->key, key) ? sibling : node_find_child(env, parent, key);
    bool unique = !holds_number(env, key);
    int c = node_compare(env, meta, sibling->key, key);
    if (c == 0) return unique ? sibling : walk_answer(env, meta, first, sibling, key);
    if (has_lookup(meta)) return node_find_child(env, parent, key);
    if (!unique && node_compare(env, meta, first->prev->key, key) == 0) return first->prev;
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
    node_meta* meta = node_get_meta(parent);
    bool sorted = order_is_sorted(order_of(meta));
    node* found;
    node* next = nullptr;
    if (has_lookup(meta) && (!sorted || !holds_number(env, key))) {
        // The index answers whether the key is there; only its place is left.
        if ((found = meta->index->lookup(meta, key))) return found;
        if (sorted) next = node_find_next(env, parent, key, &found);
    } else {
        next = node_find_next(env, parent, key, &found);
        if (found) return found;
        if (!sorted) next = nullptr;  // children of an unsorted parent are linked last
    }
    node* child = node_alloc(store);
    child->key = store_copy(store, key);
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
