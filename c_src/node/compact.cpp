// Compaction in slices: the walk that moves every node's terms into the
// store's new environment, and the write barrier that moves a node's terms
// before a write changes them.
#include "../store/stack.h"
#include "../store/store.h"
#include "../store/term.h"
#include "../store/value_envs.h"
#include "node.h"

namespace {

ERL_NIF_TERM moved(yew_root* store, ERL_NIF_TERM t) {
    return t == YEW_NONE || is_immediate(t) ? t : store_copy(store, t);
}

// Nodes whose old default term stay sharing the store's (new) one. A value
// in an environment of its own stays there, counted live: copying it would
// put its whole copy inside one slice's hold.
void move_terms(yew_root* store, node* n, bool value_too) {
    node_set_epoch(n, store->epoch);
    n->key = moved(store, n->key);
    if (!value_too)
        n->value = YEW_NONE;
    else if (n->value == store->compaction->old_default)
        n->value = store->default_term;
    else if (!store->values || !store_keep_value(store, n->value))
        n->value = moved(store, n->value);
}

}  // namespace

bool node_current(const yew_root* store, const node* n) { return node_epoch(n) == store->epoch; }

void node_claim(yew_root* store, node* n, bool value_too) {
    if (store->compaction && !node_current(store, n)) move_terms(store, n, value_too);
}

// Every node is pushed once, by its parent (the top by the start), so each
// node with the old epoch is on the stack, or still to push from the ring
// being pushed, or below one that is: a node made meanwhile has the new
// epoch, and so has everything later made below it. A parent's children are
// pushed a slice at a time from ring_next on, in ring order, to the ring's
// first child; children/ keeps ring_next on a child that is still to push
// as children leave, pushes a child that moves (it might go before
// ring_next) and all children of a re-sorted parent. A node a write already
// moved is still walked, for its children, but not copied again. Removed
// nodes stay readable until the compaction ends, so neither the stack nor
// ring_next ever holds a freed one (a removed parent's ring stays as it
// was).
bool node_compact_slice(yew_root* store, uint32_t budget) {
    store_compaction* c = store->compaction;
    uint32_t start = store->heap_size;
    for (uint32_t done = 0; done + (store->heap_size - start) / 16 < budget; done++) {
        if (node* parent = c->ring_parent) {
            node* x = c->ring_next;
            c->pending.push(x);
            if (x->next == node_first_child(parent))
                c->ring_parent = nullptr;
            else
                c->ring_next = x->next;
            continue;
        }
        if (c->pending.empty()) break;
        node* n = c->pending.top();
        c->pending.pop();
        if (!node_current(store, n)) move_terms(store, n, true);
        if (children_keep_keys(n)) c->indexed.push(n);
        if (node* first = node_first_child(n)) {
            c->ring_parent = n;
            c->ring_next = first;
        }
    }
    if (!c->pending.empty() || c->ring_parent) return false;
    for (; !c->indexed.empty(); c->indexed.pop()) children_keys_moved(c->indexed.top());
    return true;
}
