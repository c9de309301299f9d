// A subtree built whole from its nodes in pre-order (read back from a
// file, or copied from another store), each node given with the number of
// its children: each parent's children are linked in the order they come,
// and its indexes are built once, after its last child.
#pragma once

#include "../store/stack.h"
#include "node.h"

struct yew_root;

// What a node of the subtree is besides its key and value.
struct built_node {
    unsigned order;     // its children's sort order
    uint32_t children;  // how many of the nodes that follow are its children
    bool indexed;       // whether it has an index
};

class subtree_builder {
public:
    // Builds below root, a node of store without children. Every node made
    // is linked at once, so a build given up half-way leaves a tree that
    // deleting root (or the store) releases whole.
    subtree_builder(ErlNifEnv* env, yew_root* store, node* root);
    subtree_builder(const subtree_builder&) = delete;
    subtree_builder& operator=(const subtree_builder&) = delete;

    // The root's own value (YEW_NONE: none) and description, first.
    void start(ERL_NIF_TERM value, const built_node& d);
    // Whether the subtree still waits for nodes.
    bool wants_more() const { return !open_.empty(); }
    // The next node in pre-order; key and value are terms of the store's
    // environment, accounted for.
    void add(ERL_NIF_TERM key, ERL_NIF_TERM value, const built_node& d);
    // Nodes made, the root included.
    uint64_t nodes() const { return nodes_; }

private:
    struct open_parent {
        node* n;
        uint32_t left;  // children still to come
        bool indexed;
        bool resort;
    };
    void begin(node* n, const built_node& d);
    void close_done();

    ErlNifEnv* env_;
    yew_root* store_;
    node* root_;
    uint64_t nodes_ = 0;
    walk_stack<open_parent> open_;
};

// How a node of a built subtree is described: its order, child count and
// index, as the builder takes them.
built_node built_node_of(const node* n);

// Calls visit(x, depth) for n (depth 0) and every node of its subtree (a
// child one deeper than its parent), in pre-order: a node, then its
// children's subtrees in ring order. An explicit stack: no depth of tree
// can exhaust the C stack.
template <typename F>
void node_preorder(node* n, F&& visit) {
    struct frame {
        node* first;
        node* cur;
        size_t depth;
    };
    visit(n, size_t{0});
    node* first = node_first_child(n);
    if (!first) return;
    walk_stack<frame> stack;
    stack.push({first, first, 1});
    while (!stack.empty()) {
        frame& f = stack.top();
        if (!f.cur) {
            stack.pop();
            continue;
        }
        node* x = f.cur;
        size_t depth = f.depth;
        f.cur = x->next == f.first ? nullptr : x->next;
        visit(x, depth);
        if (node* c = node_first_child(x)) stack.push({c, c, depth + 1});
    }
}

// Copies the subtree of src (a node of store from) below dst, a node of
// store to without children: dst takes src's value, sort order and index,
// and src's descendants, each parent's index built once. Needs to's lock
// exclusively and from's at least shared.
void node_copy_subtree(yew_root* to, node* dst, yew_root* from, node* src);
