// Re-sorting a parent's children, and moving one among unsorted children.
#include "../store/store.h"
#include "meta.h"

namespace {

// Stable merge sort of a list of children linked through next (null at
// the end), bottom-up so that it needs no recursion: runs of width 1, 2, 4,
// ... are merged pairwise; of equal keys the one from the left run goes
// first, so equal keys keep their order. O(n log n) comparisons.
node* merge_sort(ErlNifEnv* env, const node_meta* meta, node* list) {
    if (!list || !list->next) return list;
    for (size_t width = 1;; width *= 2) {
        node* head = nullptr;
        node** tail = &head;
        node* rest = list;
        size_t merges = 0;
        while (rest) {
            merges++;
            node* a = rest;
            size_t na = 0;
            while (rest && na < width) rest = rest->next, na++;
            node* b = rest;
            size_t nb = 0;
            while (rest && nb < width) rest = rest->next, nb++;
            while (na || nb) {
                node* take;
                if (!nb || (na && node_compare(env, meta, a->key, b->key) <= 0)) {
                    take = a;
                    a = a->next;
                    na--;
                } else {
                    take = b;
                    b = b->next;
                    nb--;
                }
                *tail = take;
                tail = &take->next;
            }
        }
        *tail = nullptr;
        list = head;
        if (merges <= 1) return list;
    }
}

}  // namespace

bool children_movable(const node* parent) {
    node_meta* meta = get_meta(parent);
    return meta && meta_order(meta) == ORDER_NONE;
}

bool children_move(yew_root* store, node* parent, node* child, unsigned where, node* ref) {
    if (!children_movable(parent) || child == ref) return false;
    store_answers_changed(store);
    compaction_child_leaving(store, parent, child);
    ring_unlink(parent, child);
    compaction_child_moved(store, child);
    switch (where) {
        case MOVE_FIRST:
            ring_prepend(parent, child);
            break;
        case MOVE_LAST:
            ring_append(parent, child);
            break;
        case MOVE_BEFORE:
            ring_insert_before(parent, ref, child);
            break;
        default:
            if (ref->next == node_first_child(parent))
                ring_append(parent, child);
            else
                ring_insert_before(parent, ref->next, child);
            break;
    }
    return true;
}

void children_set_order(ErlNifEnv* env, yew_root* store, node* parent, unsigned order) {
    if (children_order(parent) == order) return;
    store_answers_changed(store);
    node_meta* meta = meta_ensure(store, parent);
    meta_set_order(meta, order);
    node* c = meta->children;
    if (c && order != ORDER_NONE) {
        // Sorted as a list, then linked again as a ring.
        c->prev->next = nullptr;
        node* first = merge_sort(env, meta, c);
        node* prev = first;
        for (node* x = first->next; x; x = x->next) {
            x->prev = prev;
            prev = x;
        }
        prev->next = first;
        first->prev = prev;
        meta->children = first;
        compaction_children_resorted(store, parent);
    }
    ordered_sync(env, meta);
    ordered_built(store, parent);
}
