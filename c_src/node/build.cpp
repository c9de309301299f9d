// Building a subtree whole from its nodes in pre-order.
#include "build.h"

#include "../store/store.h"
#include "../store/term.h"

subtree_builder::subtree_builder(ErlNifEnv* env, yew_root* store, node* root) : env_(env), store_(store), root_(root) {}

void subtree_builder::start(ERL_NIF_TERM value, const built_node& d) {
    root_->value = value;
    nodes_ = 1;
    begin(root_, d);
}

void subtree_builder::add(ERL_NIF_TERM key, ERL_NIF_TERM value, const built_node& d) {
    open_parent& p = open_.top();
    node* n = node_alloc(store_);
    n->key = key;
    n->value = value;
    if (!children_append_whole(env_, p.n, n)) p.resort = true;
    p.left--;
    nodes_++;
    begin(n, d);
}

// A node with children stays open until they have come; one without is
// done at once, and so may be the parents it was the last child of.
void subtree_builder::begin(node* n, const built_node& d) {
    children_begin_whole(store_, n, d.order, d.children, d.indexed);
    if (d.children) {
        open_.push({n, d.children, d.indexed, false});
        return;
    }
    children_end_whole(env_, store_, n, false, d.indexed);
    close_done();
}

void subtree_builder::close_done() {
    while (!open_.empty() && open_.top().left == 0) {
        open_parent p = open_.top();
        open_.pop();
        children_end_whole(env_, store_, p.n, p.resort, p.indexed);
    }
}

built_node built_node_of(const node* n) {
    return {children_order(n), children_count(n), children_indexed(n)};
}

void node_copy_subtree(yew_root* to, node* dst, yew_root* from, node* src) {
    // from's default term, copied once when a node holds it, and then
    // shared by every node that does (as in from); to's own where the two
    // are the same term.
    ERL_NIF_TERM dflt = YEW_NONE;
    auto copy = [to](ERL_NIF_TERM t) { return is_immediate(t) ? t : store_copy(to, t); };
    auto value_of = [&](const node* n) {
        if (n->value == YEW_NONE) return n->value;
        if (n->value != from->default_term) return copy(n->value);
        if (dflt == YEW_NONE)
            dflt = to->default_term != YEW_NONE && keys_identical(to->default_term, from->default_term)
                       ? to->default_term
                       : copy(from->default_term);
        return dflt;
    };
    subtree_builder b(to->env, to, dst);
    node_preorder(src, [&](node* n, size_t) {
        if (n == src)
            b.start(value_of(n), built_node_of(n));
        else
            b.add(copy(n->key), value_of(n), built_node_of(n));
    });
}
