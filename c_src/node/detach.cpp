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

// Once the store has another environment than when the count began (a
// compaction began, the tree was emptied), the words counted so far belong
// to counters that were restarted, and the terms may be freed: none is
// read any more.
void check_env(const yew_root* store, detached_count& c) {
    if (!c.terms || c.env == store->envs) return;
    c.terms = false;
    c.words = 0;
}

}  // namespace

void node_count_begin(const yew_root* store, detached_count& c, node* n) {
    c.root = n;
    c.pending.push(n);
    c.nodes = 0;
    c.words = 0;
    c.env = store->envs;
    c.terms = true;
}

// Terms a running compaction has not moved are in the old environment,
// which no counter counts; the nodes then take the new epoch, so that the
// compaction's walk copies none. (A slice under the shared lock writes
// only nodes of the subtree, which no other call reads.)
bool node_count_slice(const yew_root* store, detached_count& c, uint32_t budget) {
    check_env(store, c);
    uint32_t start = c.words;
    for (uint32_t done = 0; !c.pending.empty() && done + (c.words - start) / 16 < budget; done++) {
        node* cur = c.pending.top();
        c.pending.pop();
        push_children(c.pending, cur);
        if (c.terms && node_current(store, cur))
            c.words += store_dropped_words(store, cur->key) + store_dropped_words(store, cur->value);
        node_set_epoch(cur, store->epoch);
        c.nodes++;
    }
    return c.pending.empty();
}

// The nodes leave node_count here, not in node_free: the blocks are given
// back later, directly to the allocator.
bool node_settle_counted(yew_root* store, detached_count& c) {
    check_env(store, c);
    store->node_count -= c.nodes;
    store->heap_deleted += c.words;
    if (!store->compaction) return true;
    store->compaction->dead.push(c.root);
    return false;
}

bool node_detach_subtree(yew_root* store, node* n) {
    detached_count c;
    node_count_begin(store, c, n);
    while (!node_count_slice(store, c, UINT32_MAX)) {
    }
    return node_settle_counted(store, c);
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
