// A parent's children built whole, in ring order: linked one after the
// other, with the meta record made before and the indexes after.
#include "../store/store.h"
#include "meta.h"

void children_begin_whole(yew_root* store, node* parent, unsigned order, uint32_t children, bool indexed) {
    if (order == ORDER_TERM && !indexed && !policy_wants_meta(store, children)) return;
    meta_set_order(meta_ensure(store, parent), order);
}

bool children_append_whole(ErlNifEnv* env, node* parent, node* child) {
    node* first = node_first_child(parent);
    unsigned order = children_order(parent);
    bool in_order = !first || !order_is_sorted(order) || key_compare(env, order, first->prev->key, child->key) <= 0;
    ring_append(parent, child);
    return in_order;
}

void children_end_whole(ErlNifEnv* env, yew_root* store, node* parent, bool resort, bool indexed) {
    if (resort) {
        // Sorted again from scratch: the ring is taken as unsorted first.
        unsigned order = children_order(parent);
        meta_set_order(meta_ensure(store, parent), ORDER_NONE);
        children_set_order(env, store, parent, order);
    }
    if (!indexed && store->auto_index) indexed = policy_wants_index(store, children_count(parent));
    if (indexed) children_create_index(store, parent, env, YEW_NONE);
}
