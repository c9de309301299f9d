// gc/1 and automatic compaction's work: every live term moves to a fresh
// term environment.
#include "../node/node.h"
#include "../store/atoms.h"
#include "../store/locks.h"
#include "../store/stack.h"
#include "../store/store.h"
#include "auto_gc.h"
#include "nifs.h"
#include "resources.h"
#include "schedule.h"

// Copies every key and value still in the tree into the store's current
// environment. Nodes that shared the old default term share the new one.
void node_gc(node* top, ERL_NIF_TERM old_default, yew_root* store) {
    walk_stack<node*> pending;
    walk_stack<node*> indexed;  // their indexes read the keys again once all have moved
    pending.push(top);
    while (!pending.empty()) {
        node* n = pending.top();
        pending.pop();
        if (children_keep_keys(n)) indexed.push(n);
        if (node* first = node_first_child(n)) {
            node* c = first;
            do {
                pending.push(c);
                c = c->next;
            } while (c != first);
        }
        if (n->key != YEW_NONE && !is_immediate(n->key)) n->key = store_copy(store, n->key);
        if (n->value == YEW_NONE) continue;
        if (n->value == old_default)
            n->value = store->default_term;
        else if (!is_immediate(n->value))
            n->value = store_copy(store, n->value);
    }
    for (; !indexed.empty(); indexed.pop()) children_keys_moved(indexed.top());
}

ErlNifEnv* store_compact(yew_root* store) {
    ERL_NIF_TERM old_default = store->default_term;
    store_answers_changed(store);  // every key moves
    ErlNifEnv* old = replace_env(store);
    node_gc(store->top, old_default, store);
    return old;
}

YEW_NIF(nif_gc) {
    (void)argc;
    yew_root* store = get_root(env, argv[0]);
    if (!store) return enif_make_badarg(env);
    deferred_env_free old;
    store_lock lock;
    if (!lock_store(lock, store, lock_mode::exclusive) || must_go_dirty(store->node_count > YEW_SMALL_WORK))
        return continue_dirty(env);
    old.env = store_compact(store);
    return atom_ok;
}
