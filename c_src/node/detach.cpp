// Deleting a subtree in two steps: settle its accounting at once, give its
// blocks back in slices.
#include "../store/stack.h"
#include "../store/store.h"
#include "node.h"

namespace {

// Pushes every child of n.
void push_children(walk_stack<node*>& pending, const node* n) {
    node* first = node_first_child(n);
    if (!first) return;
    node* c = first;
    do {
        pending.push(c);
        c = c->next;
    } while (c != first);
}

}  // namespace

// The nodes leave node_count here, not in node_free: the blocks are given
// back later, directly to the allocator. Terms a running compaction has
// not moved are in the old environment, which no counter counts; the nodes
// then take the new epoch, so that the compaction's walk copies none.
bool node_detach_subtree(yew_root* store, node* n) {
    walk_stack<node*> pending;
    pending.push(n);
    while (!pending.empty()) {
        node* cur = pending.top();
        pending.pop();
        push_children(pending, cur);
        if (node_current(store, cur)) {
            store_drop(store, cur->key);
            store_drop(store, cur->value);
        }
        node_set_epoch(cur, store->epoch);
        store->node_count--;
    }
    if (!store->compaction) return true;
    store->compaction->dead.push(n);
    return false;
}

// What a node keeps for its children goes first, then its block.
bool node_free_detached(yew_root* store, walk_stack<node*>& pending, uint32_t budget) {
    for (uint32_t done = 0; !pending.empty() && done < budget; done++) {
        node* cur = pending.top();
        pending.pop();
        push_children(pending, cur);
        children_release(store, cur);
        store->allocator->free_node(store->allocator_state, cur);
    }
    return pending.empty();
}
