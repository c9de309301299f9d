// Children ring and meta record.
#include "../store/store.h"
#include "node.h"

namespace {

// The ring's start lives in the meta record if there is one, otherwise directly in
// parent->children, with bit 0 clear.
void set_first_child(node* parent, node* child) {
    if (node_meta* m = node_get_meta(parent))
        m->children = child;
    else
        parent->children = reinterpret_cast<uintptr_t>(child);
}

// Without a meta record no count is kept; node_ensure_meta then counts the ring when it makes one.
void count_child(node* parent, int delta) {
    if (node_meta* m = node_get_meta(parent)) m->num += static_cast<uint32_t>(delta);
}

}  // namespace

uint32_t node_count_children(const node* n) {
    node* first = node_first_child(n);
    if (!first) return 0;
    uint32_t count = 1;
    for (node* c = first->next; c != first; c = c->next) count++;
    return count;
}

// The caller supplies count, which must match the ring. Bit 0 of n->children marks a meta pointer,
// so the plain child pointer has to be saved in the record before the field is overwritten.
void node_create_meta(yew_root* store, node* n, uint32_t count) {
    if (n->children & 1) return;
    auto* meta = static_cast<node_meta*>(store->allocator->alloc_node(store->allocator_state));
    meta->num = count;
    meta->children = reinterpret_cast<node*>(n->children);
    n->children = reinterpret_cast<uintptr_t>(meta) | 1;
}

void node_ensure_meta(yew_root* store, node* n) {
    if (!node_get_meta(n)) node_create_meta(store, n, node_count_children(n));
}

node* node_append_child(node* parent, node* child) {
    count_child(parent, 1);
    node* first = node_first_child(parent);
    if (!first) {
        child->next = child->prev = child;
        set_first_child(parent, child);
    } else {
        node* last = first->prev;
        child->next = first;
        child->prev = last;
        first->prev = child;
        last->next = child;
    }
    return child;
}

node* node_prepend_child(node* parent, node* child) {
    node_append_child(parent, child);
    // In a ring the place after the last child is also the place before the first, so only the
    // start moves. With a, b, c, appending x gives a, b, c, x, and starting at x reads x, a, b, c.
    set_first_child(parent, child);
    return child;
}

node* node_insert_child_before(node* parent, node* next, node* child) {
    if (!next) return node_append_child(parent, child);
    if (next == node_first_child(parent)) return node_prepend_child(parent, child);
    node* p = next->prev;
    child->prev = p;
    child->next = next;
    // Counted only on this path, as the two calls above count the child themselves.
    count_child(parent, 1);
    p->next = child;
    next->prev = child;
    return child;
}

void node_unlink_child(node* parent, node* child) {
    count_child(parent, -1);
    node* first = node_first_child(parent);
    if (child == first) {
        // A child that is its own neighbour is the only one, so the ring becomes empty. The
        // child's own links are left as they were.
        if (child->next == child) {
            set_first_child(parent, nullptr);
            return;
        }
        set_first_child(parent, child->next);
    }
    child->prev->next = child->next;
    child->next->prev = child->prev;
}

unsigned node_get_sort_order(yew_root*, const node* n) {
    node_meta* m = node_get_meta(n);
    return m ? (m->flags & 7) : ORDER_TERM;
}
