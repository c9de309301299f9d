// Compaction in slices: the walk that moves every node's terms into the
// store's new environment, and the write barrier that moves a node's terms
// before a write changes them.
#include "../store/stack.h"
#include "../store/store.h"
#include "../store/term.h"
#include "node.h"

namespace {

ERL_NIF_TERM moved(yew_root* store, ERL_NIF_TERM t) {
    return t == YEW_NONE || is_immediate(t) ? t : store_copy(store, t);
}

// Nodes whose old default term stay sharing the store's (new) one.
void move_terms(yew_root* store, node* n, bool value_too) {
    node_set_epoch(n, store->epoch);
    n->key = moved(store, n->key);
    if (!value_too)
        n->value = YEW_NONE;
    else if (n->value == store->compaction->old_default)
        n->value = store->default_term;
    else
        n->value = moved(store, n->value);
}

}  // namespace

bool node_current(const yew_root* store, const node* n) { return node_epoch(n) == store->epoch; }

void node_claim(yew_root* store, node* n, bool value_too) {
    if (store->compaction && !node_current(store, n)) move_terms(store, n, value_too);
}

// Every node is pushed once, by its parent (the top by the start), so each
// node with the old epoch is on the stack or below one that is: a node
// made meanwhile has the new epoch, and so has everything later made below
// it; moves stay under one parent. A node a write already moved is still
// walked, for its children, but not copied again. Removed nodes stay
// readable until the compaction ends (their detach gave them the new
// epoch, so they are not copied), so the stack never holds a freed one.
// A parent's children are pushed in one go: a parent of a million children
// makes one slice of some milliseconds.
bool node_compact_slice(yew_root* store, uint32_t budget) {
    store_compaction* c = store->compaction;
    uint32_t start = store->heap_size;
    for (uint32_t done = 0; !c->pending.empty() && done + (store->heap_size - start) / 16 < budget; done++) {
        node* n = c->pending.top();
        c->pending.pop();
        if (!node_current(store, n)) move_terms(store, n, true);
        if (children_keep_keys(n)) c->indexed.push(n);
        if (node* first = node_first_child(n)) {
            node* x = first;
            do {
                c->pending.push(x);
                x = x->next;
            } while (x != first);
        }
    }
    if (!c->pending.empty()) return false;
    for (; !c->indexed.empty(); c->indexed.pop()) children_keys_moved(c->indexed.top());
    return true;
}
