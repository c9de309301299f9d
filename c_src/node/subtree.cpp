// Subtree to term, and its size test.
#include "../store/stack.h"
#include "../store/store.h"
#include "node.h"

namespace {

ERL_NIF_TERM node_tuple(yew_root* store, ErlNifEnv* env, ERL_NIF_TERM default_copy, const node* n,
                        ERL_NIF_TERM children) {
    ERL_NIF_TERM key = enif_make_copy(env, n->key);
    ERL_NIF_TERM nil = enif_make_list(env, 0);
    ERL_NIF_TERM v = node_value(n);
    if (v == YEW_NONE) return enif_make_tuple3(env, key, nil, children);
    ERL_NIF_TERM value = v == store->default_term ? default_copy : enif_make_copy(env, v);
    return enif_make_tuple4(env, key, nil, children, value);
}

struct frame {
    node* n;
    node* cur;  // next child to turn into a term, walking from the last child back
    ERL_NIF_TERM list;
};

// The child before c in ring order, or null when c is the first child.
node* previous_child(node* parent, node* c) { return c == node_first_child(parent) ? nullptr : c->prev; }

}  // namespace

// Builds the term bottom-up with an explicit stack: each frame collects its
// children's terms from the last child to the first, prepending, so the list
// ends up in ring order.
ERL_NIF_TERM node_to_term(yew_root* store, ErlNifEnv* env, ERL_NIF_TERM default_copy, node* n) {
    ERL_NIF_TERM nil = enif_make_list(env, 0);
    node* first = node_first_child(n);
    if (!first) return node_tuple(store, env, default_copy, n, nil);
    walk_stack<frame> stack;
    stack.push({n, first->prev, nil});
    for (;;) {
        frame& f = stack.top();
        if (f.cur) {
            node* child = f.cur;
            node* cf = node_first_child(child);
            if (cf) {
                stack.push({child, cf->prev, nil});
                continue;
            }
            f.list = enif_make_list_cell(env, node_tuple(store, env, default_copy, child, nil), f.list);
            f.cur = previous_child(f.n, child);
            continue;
        }
        ERL_NIF_TERM term = node_tuple(store, env, default_copy, f.n, f.list);
        node* done = f.n;
        stack.pop();
        if (stack.empty()) return term;
        frame& parent = stack.top();
        parent.list = enif_make_list_cell(env, term, parent.list);
        parent.cur = previous_child(parent.n, done);
    }
}

// Walks the subtree with an explicit stack; nodes are counted as they are
// pushed, so the walk stops as soon as the count passes the budget.
bool node_subtree_exceeds(const node* n, uint32_t budget) {
    walk_stack<const node*> pending;
    pending.push(n);
    uint32_t count = 1;
    while (!pending.empty()) {
        const node* cur = pending.top();
        pending.pop();
        node* first = node_first_child(cur);
        if (!first) continue;
        node* c = first;
        do {
            if (++count > budget) return true;
            pending.push(c);
            c = c->next;
        } while (c != first);
    }
    return count > budget;
}
