// Releasing a subtree.
#include "../store/stack.h"
#include "../store/store.h"
#include "node.h"

namespace {

// Releases one node whose children have already been taken care of.
void release_node(yew_root* store, node* n) {
    children_release(store, n);
    store_drop(store, n->key);
    store_drop(store, n->value);
    node_free(store, n);
}

}  // namespace

// Releases a node and its whole subtree. The walk keeps its own stack of
// nodes still to release, so no depth of tree can exhaust the C stack; a
// node's children are put on the stack before its block is given back.
// While a compaction runs, the subtree waits on its dead list instead.
void node_recursive_delete(yew_root* store, node* n) {
    if (store->compaction) {
        store_answers_changed(store);  // n goes: no answer may name it
        (void)node_detach_subtree(store, n);
        return;
    }
    if (!node_first_child(n)) {  // a leaf: no stack needed
        release_node(store, n);
        return;
    }
    walk_stack<node*> pending;
    pending.push(n);
    while (!pending.empty()) {
        node* cur = pending.top();
        pending.pop();
        if (node* first = node_first_child(cur)) {
            node* c = first;
            do {
                pending.push(c);
                c = c->next;
            } while (c != first);
        }
        release_node(store, cur);
    }
}

void node_delete_child(yew_root* store, node* parent, node* child) {
    children_remove(store, parent, child);
    node_recursive_delete(store, child);
}
