// The trial of an all-or-none batch. Every node the ops reach is recorded
// once: a node of the tree, or one that an op would make. A record holds
// the value the node would have (set_element needs the tuple's size) and
// whether an op would have deleted it. Records are found by parent and key
// in a treap, ordered as the parent orders its children, so a batch of any
// length costs a logarithm per key on top of the tree's own lookups.
#include "batch_trial.h"

#include <cstring>

#include "../store/atoms.h"
#include "../store/stack.h"
#include "cursor.h"

namespace {

// Records stay in a walk_stack (inline for short batches, on enif_alloc
// beyond), named by their index.
template <typename T>
using records = walk_stack<T, 24>;

template <typename T>
int append(records<T>& r, const T& v) {
    r.push(v);
    return static_cast<int>(r.size() - 1);
}

constexpr int NONE = -1;

struct trial_node {
    node* real;          // the tree's node; null for one an op would make
    ERL_NIF_TERM value;  // the value it would have; YEW_NONE: none
    ErlNifEnv* venv;     // where value lives
    unsigned order;      // the order of its children
    bool gone;
    int replaced;  // the record that held its place (parent, key) before
};

struct slot {
    int parent;
    ERL_NIF_TERM key;
    int record;
    int kids[2];  // the smaller keys, the larger
    uint32_t priority;
};

// Under the unsorted order only identical keys are equal; the others need
// some strict order for the treap, consistent with that equality.
int identity_order(ErlNifEnv* env, ERL_NIF_TERM a, ERL_NIF_TERM b) {
    if (enif_is_identical(a, b)) return 0;
    if (int c = enif_compare(a, b)) return c;
    // Equal by value, not identical (1 and 1.0, or terms holding them).
    ErlNifUInt64 ha = enif_hash(ERL_NIF_PHASH2, a, 0), hb = enif_hash(ERL_NIF_PHASH2, b, 0);
    if (ha != hb) return ha < hb ? -1 : 1;
    ErlNifBinary ea, eb;
    if (!enif_term_to_binary(env, a, &ea)) return -1;
    if (!enif_term_to_binary(env, b, &eb)) {
        enif_release_binary(&ea);
        return 1;
    }
    int c = std::memcmp(ea.data, eb.data, ea.size < eb.size ? ea.size : eb.size);
    if (c == 0) c = ea.size < eb.size ? -1 : ea.size > eb.size ? 1 : 0;
    enif_release_binary(&ea);
    enif_release_binary(&eb);
    return c;
}

int order_keys(ErlNifEnv* env, unsigned order, ERL_NIF_TERM a, ERL_NIF_TERM b) {
    return order_is_sorted(order) ? key_compare(env, order, a, b) : identity_order(env, a, b);
}

class trial {
public:
    trial(ErlNifEnv* env, yew_root* store) : env_(env), store_(store) {}

    int of_real(node* n) { return append(nodes_, trial_node{n, n->value, store_->env, children_order(n), false, NONE}); }
    // A node an op would make: a fresh node has the default term as its
    // value, and no meta record (the term order).
    int made() { return append(nodes_, trial_node{nullptr, store_->default_term, store_->env, ORDER_TERM, false, NONE}); }
    trial_node& operator[](int i) { return nodes_[i]; }

    // The child of parent with key, as the ops so far would leave it.
    int child(int parent, ERL_NIF_TERM key) {
        int s = find(parent, key);
        trial_node& p = nodes_[parent];
        if (s != NONE) {
            int r = slots_[s].record;
            if (!nodes_[r].gone) return r;
            node* other = p.real ? other_real(parent, key, r) : nullptr;
            if (!other) return NONE;
            int o = of_real(other);
            nodes_[o].replaced = r;
            slots_[s].record = o;
            return o;
        }
        node* c = p.real ? children_find(env_, p.real, key) : nullptr;
        if (!c) return NONE;
        int r = of_real(c);
        root_ = insert(root_, parent, key, r);
        return r;
    }

    int child_or_made(int parent, ERL_NIF_TERM key) {
        int c = child(parent, key);
        if (c != NONE) return c;
        c = made();
        int s = find(parent, key);
        if (s == NONE) {
            root_ = insert(root_, parent, key, c);
        } else {
            nodes_[c].replaced = slots_[s].record;
            slots_[s].record = c;
        }
        return c;
    }

    // Walks keys[from..to) down from start; made: making what is missing.
    int walk(int start, const key_array& keys, long to, bool make) {
        int n = start;
        for (long i = 0; i < to && n != NONE; i++) n = make ? child_or_made(n, keys[i]) : child(n, keys[i]);
        return n;
    }

private:
    int compare(int parent_a, ERL_NIF_TERM a, const slot& b) {
        if (parent_a != b.parent) return parent_a < b.parent ? -1 : 1;
        return order_keys(env_, nodes_[parent_a].order, a, b.key);
    }

    int find(int parent, ERL_NIF_TERM key) {
        int s = root_;
        while (s != NONE) {
            int c = compare(parent, key, slots_[s]);
            if (c == 0) return s;
            s = slots_[s].kids[c < 0 ? 0 : 1];
        }
        return NONE;
    }

    // Inserts a slot for a key not there; returns the subtree's new root.
    // The treap's depth is logarithmic in the slots (random priorities), so
    // this recursion stays shallow whatever the tree's depth.
    int insert(int t, int parent, ERL_NIF_TERM key, int record) {
        if (t == NONE) return append(slots_, slot{parent, key, record, {NONE, NONE}, next_priority()});
        int side = compare(parent, key, slots_[t]) < 0 ? 0 : 1;
        int k = insert(slots_[t].kids[side], parent, key, record);
        slots_[t].kids[side] = k;
        if (slots_[k].priority <= slots_[t].priority) return t;
        // Rotates k above t.
        slots_[t].kids[side] = slots_[k].kids[1 - side];
        slots_[k].kids[1 - side] = t;
        return k;
    }

    uint32_t next_priority() {
        seed_ ^= seed_ << 13;
        seed_ ^= seed_ >> 17;
        seed_ ^= seed_ << 5;
        return seed_;
    }

    // A child of the parent's tree node, equal to key, that no op has
    // deleted: a sorted parent can hold several that compare equal (a
    // parent re-sorted after its children came), and with one gone a
    // lookup finds the next. gone is the record that held the place.
    node* other_real(int parent, ERL_NIF_TERM key, int gone) {
        node* p = nodes_[parent].real;
        node* g = nodes_[gone].real;
        if (!g || children_alone_in_equality(env_, p, g)) return nullptr;
        node* first = node_first_child(p);
        node* c = first;
        do {
            if (key_compare(env_, nodes_[parent].order, c->key, key) == 0 && !deleted(gone, c)) return c;
            c = c->next;
        } while (c != first);
        return nullptr;
    }

    bool deleted(int record, node* c) {
        for (int r = record; r != NONE; r = nodes_[r].replaced)
            if (nodes_[r].real == c) return true;
        return false;
    }

    ErlNifEnv* env_;
    yew_root* store_;
    records<trial_node> nodes_;
    records<slot> slots_;
    int root_ = NONE;
    uint32_t seed_ = 2463534242u;
};

// Whether a value, in venv, is a tuple with element index.
bool has_element(ErlNifEnv* venv, ERL_NIF_TERM v, int index) {
    int arity;
    const ERL_NIF_TERM* e;
    return v != YEW_NONE && enif_get_tuple(venv, v, &arity, &e) && index <= arity;
}

}  // namespace

unsigned batch_trial(ErlNifEnv* env, yew_root* store, yew_cursor* cursor, batch_op* ops, unsigned count) {
    trial t(env, store);
    // Where the paths start, and through a cursor its level.
    int start = NONE;
    unsigned level = 0;
    if (!cursor) {
        start = t.of_real(store->top);
    } else {
        mutex_lock m(cursor->mutex);
        level = cursor->chain.level();
        if (cursor_valid(cursor)) start = t.of_real(cursor_current(cursor));
    }
    auto set_value = [&](int n, const batch_op& op) {
        if (op.value == YEW_NONE) return;
        t[n].value = op.value;
        t[n].venv = env;
    };
    for (unsigned i = 0; i < count; i++) {
        batch_op& op = ops[i];
        key_array keys;
        keys.read(env, op.path);
        long n = keys.size();
        // Through a cursor that has lost its node only insertr/2 is ok,
        // and a whole-tree delete from the top, where no cursor is lost.
        bool lost = start == NONE;
        ERL_NIF_TERM r = atom_ok;
        switch (op.kind) {
            case OP_INSERT:
                if (lost || (cursor && n == 0 && level == 0)) {
                    r = atom_not_found;
                } else if (n == 0) {
                    set_value(start, op);  // through a cursor: its own node, found again
                } else {
                    int p = t.walk(start, keys, n - 1, false);
                    if (p == NONE)
                        r = atom_not_found;
                    else
                        set_value(t.child_or_made(p, keys[n - 1]), op);
                }
                break;
            case OP_INSERTR:
                if (!lost) t.walk(start, keys, n, true);
                break;
            case OP_PUT:
                if (lost)
                    r = atom_not_found;
                else
                    set_value(t.walk(start, keys, n, true), op);
                break;
            case OP_SET:
            case OP_SET_ELEMENT: {
                int c = lost ? NONE : t.walk(start, keys, n, false);
                if (c == NONE)
                    r = atom_not_found;
                else if (op.kind == OP_SET)
                    set_value(c, op);
                else if (!has_element(t[c].venv, t[c].value, op.index))
                    r = atom_badarg;
                break;
            }
            case OP_DELETE:
                if (n == 0 && (!cursor || level == 0)) {
                    // The whole tree: a fresh top node, where a cursor on
                    // the top stays.
                    start = t.made();
                } else if (lost) {
                    r = atom_not_found;
                } else if (n == 0) {
                    // The cursor's own node: every cursor loses its node.
                    t[start].gone = true;
                    start = NONE;
                } else {
                    int p = t.walk(start, keys, n - 1, false);
                    int c = p == NONE ? NONE : t.child(p, keys[n - 1]);
                    if (c == NONE)
                        r = atom_not_found;
                    else
                        t[c].gone = true;
                }
                break;
        }
        if (work_budget_spent()) return i;
        if (r != atom_ok) {
            op.result = r;
            return i;
        }
    }
    return count;
}
