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

bool node_detach_subtree(yew_root* store, node* n) {
    if (store->compaction) {
        store->compaction->dead.push(n);
        return false;
    }
    store->frees_pending++;
    return true;
}

void node_free_done(yew_root* store) { store->frees_pending--; }

// The nodes leave node_count here, not in node_free: their blocks go
// directly to the allocator. A node a running compaction had not reached
// keeps its terms in the old environment, which no counter counts (and
// which may be gone): its terms are not read. No compaction begins while
// a free is pending, so the epoch test stays true to the environments.
// What a node keeps for its children goes first, then its block.
bool node_free_detached(yew_root* store, walk_stack<node*>& pending, uint32_t budget, bool terms_counted) {
    for (uint32_t done = 0; !pending.empty() && done < budget; done++) {
        node* cur = pending.top();
        pending.pop();
        push_children(pending, cur);
        if (terms_counted && node_current(store, cur)) {
            store_drop(store, cur->key);
            store_drop(store, cur->value);
        }
        store->node_count--;
        children_release(store, cur);
        store->allocator->free_node(store->allocator_state, cur);
    }
    return pending.empty();
}
