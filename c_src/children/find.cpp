// Finding a child: by key, the next one from a key, by position; and the
// insertion of a child that is not there.
#include "../store/store.h"
#include "../store/work_budget.h"
#include "meta.h"

namespace {

int probe_compare(const void* ctx, ERL_NIF_TERM child_key) {
    auto* k = static_cast<const key_probe*>(ctx);
    return node_compare(k->env, k->meta, child_key, k->key);
}

// Under the sorted orders only numbers make distinct terms compare equal
// (1 and 1.0, {1, a} and {1.0, a}), and only where one side holds a float.
// So when neither the key nor any child key holds one (the meta record
// counts the child keys that do while there is an ordered index), or
// failing that count when the key holds no number at all, equal means
// identical: the identity index then answers exactly, and no two children
// can match.
bool equal_is_identical(ErlNifEnv* env, const node_meta* meta, ERL_NIF_TERM key) {
    if (meta && meta->ordered) return !meta_float_keys(meta) && !key_holds_number(env, key, true);
    return !key_holds_number(env, key, false);
}

// Of the children that compare equal to key, with e one of them, the one a
// walk of the ring finds: the last child when it is one of them, else the
// first of their run (a sorted ring keeps equal keys side by side).
node* walk_answer(ErlNifEnv* env, const node_meta* meta, node* first, node* e, ERL_NIF_TERM key) {
    node* last = first->prev;
    if (e == last || node_compare(env, meta, last->key, key) == 0) return last;
    while (e != first && node_compare(env, meta, e->prev->key, key) == 0) e = e->prev;
    return e;
}

inline node* next_of(node* c, node* first) { return c->next == first ? nullptr : c->next; }

inline node* identity_lookup(const node_meta* meta, ERL_NIF_TERM key) {
    return as_node(meta->index->lookup(meta->index_state, key));
}

}  // namespace

index_probe key_probe::probe() const { return {probe_compare, this}; }

node* sorted_find_next(ErlNifEnv* env, node_meta* meta, node* first, ERL_NIF_TERM key, node** found,
                       index_place* place) {
    node* last = first->prev;
    int c = node_compare(env, meta, last->key, key);
    if (c == 0) {
        *found = last;
        return nullptr;
    }
    if (c < 0) {  // after the last child
        if (place && meta && meta->ordered) ordered_kind->end(meta->ordered, place);
        return nullptr;
    }
    if (meta && meta->ordered) {
        index_place local;
        key_probe k{env, meta, key};
        node* cur = as_node(ordered_kind->seek(meta->ordered, k.probe(), place ? place : &local));
        if (node_compare(env, meta, cur->key, key) != 0) return cur;
        *found = cur;
        return next_of(cur, first);
    }
    // Along the ring, each step taken from the call's budget: a walk that
    // runs out stops with nothing found (work_budget_spent() tells).
    node* cur = first;
    for (;;) {
        c = node_compare(env, meta, cur->key, key);
        if (c == 0) {
            *found = cur;
            return next_of(cur, first);
        }
        if (c > 0) return cur;
        cur = cur->next;
        if (cur == first || !ring_step()) return nullptr;
    }
}

node* children_next(ErlNifEnv* env, node* parent, ERL_NIF_TERM key, node** found) {
    *found = nullptr;
    node* first = node_first_child(parent);
    if (!first) return nullptr;
    node_meta* meta = get_meta(parent);
    if (order_is_sorted(meta_order(meta))) return sorted_find_next(env, meta, first, key, found, nullptr);
    if (has_lookup(meta)) {
        *found = identity_lookup(meta, key);
        return *found ? next_of(*found, first) : nullptr;
    }
    node* cur = first;
    do {
        if (node_compare(env, meta, cur->key, key) == 0) {
            *found = cur;
            return next_of(cur, first);
        }
        cur = cur->next;
    } while (cur != first && ring_step());
    return nullptr;
}

// A sorted ring keeps equal keys side by side, and under an index that
// counts no float keys equal means identical.
bool children_alone_in_equality(ErlNifEnv* env, node* parent, node* c) {
    node_meta* meta = get_meta(parent);
    if (!order_is_sorted(meta_order(meta))) return true;  // none: equal is identical
    if (meta && meta->ordered) return meta_float_keys(meta) == 0;
    node* first = node_first_child(parent);
    return (c == first || node_compare(env, meta, c->prev->key, c->key) != 0) &&
           (c->next == first || node_compare(env, meta, c->next->key, c->key) != 0);
}

node* children_next_hinted(ErlNifEnv* env, node* parent, ERL_NIF_TERM key, node** found, next_hint& hint) {
    node* answer;
    if (hint.parent == parent && hint.answer && keys_identical(hint.answer->key, key)) {
        *found = hint.answer;
        answer = next_of(hint.answer, node_first_child(parent));
    } else {
        answer = children_next(env, parent, key, found);
    }
    hint.parent = parent;
    hint.answer = answer && children_alone_in_equality(env, parent, answer) ? answer : nullptr;
    return answer;
}

// The identity index answers alone wherever the two equalities agree.
node* children_find(ErlNifEnv* env, node* parent, ERL_NIF_TERM key) {
    node_meta* meta = get_meta(parent);
    if (has_lookup(meta)) {
        node* c = identity_lookup(meta, key);
        if (!order_is_sorted(meta_order(meta)) || equal_is_identical(env, meta, key)) return c;
        if (c) return walk_answer(env, meta, meta->children, c, key);
    }
    node* found;
    children_next(env, parent, key, &found);
    return found;
}

node* children_find_near(ErlNifEnv* env, node* parent, ERL_NIF_TERM key, node* sibling) {
    node_meta* meta = get_meta(parent);
    node* first = node_first_child(parent);
    if (!order_is_sorted(meta_order(meta)))
        return keys_identical(sibling->key, key) ? sibling : children_find(env, parent, key);
    bool unique = equal_is_identical(env, meta, key);
    int c = node_compare(env, meta, sibling->key, key);
    if (c == 0) return unique ? sibling : walk_answer(env, meta, first, sibling, key);
    if (has_lookup(meta)) return children_find(env, parent, key);
    if (!unique && node_compare(env, meta, first->prev->key, key) == 0) return first->prev;
    node* cur;
    if (c < 0) {
        cur = sibling->next;
        if (cur == first) return nullptr;
    } else {
        cur = first;
    }
    for (;;) {
        c = node_compare(env, meta, cur->key, key);
        if (c == 0) return cur;
        if (c > 0) return nullptr;
        cur = cur->next;
        if (cur == first || !ring_step()) return nullptr;
    }
}

node* children_find_or_insert(ErlNifEnv* env, yew_root* store, node* parent, ERL_NIF_TERM key) {
    node_meta* meta = get_meta(parent);
    node* first = node_first_child(parent);
    node* found = nullptr;
    node* next = nullptr;
    index_place place;
    if (!first) {
        if (meta && meta->ordered) ordered_kind->end(meta->ordered, &place);
    } else if (order_is_sorted(meta_order(meta))) {
        // Through the ordered index when there is one: it gives the child
        // with the key, or the place of the new one.
        next = sorted_find_next(env, meta, first, key, &found, &place);
        if (found) return found;
    } else {
        // Children of an unsorted parent are linked last (its index, when
        // it has one, tells whether the key is there, without a walk).
        children_next(env, parent, key, &found);
        if (found) return found;
    }
    if (work_budget_spent() || !work_allowed(children_insertions_build_large_index(store, parent, 1)))
        return nullptr;
    node* child = node_alloc(store);
    child->key = store_copy(store, key);
    ring_insert_before(parent, next, child);
    if (meta) indexes_insert(env, meta, &place, child);
    policy_grown(env, store, parent);
    return child;
}

node* children_at(node* parent, int64_t n) {
    node* first = node_first_child(parent);
    if (n == 0) return first;
    uint64_t steps = n > 0 ? static_cast<uint64_t>(n) : static_cast<uint64_t>(-(n + 1)) + 1;
    node_meta* meta = get_meta(parent);
    uint64_t count;
    if (meta) {
        count = meta->num;
    } else {  // counted around the ring, each step from the call's budget
        count = 1;
        for (node* c = first->next; c != first; c = c->next, count++)
            if (!ring_step()) return nullptr;
    }
    if (steps >= count) steps %= count;
    uint64_t pos = n > 0 || steps == 0 ? steps : count - steps;  // from the first child, forwards
    if (meta && meta->ordered) return as_node(ordered_kind->at(meta->ordered, static_cast<uint32_t>(pos)));
    // Around the ring the shorter way.
    node* c = first;
    bool forwards = pos <= count - pos;
    for (uint64_t left = forwards ? pos : count - pos; left; left--) {
        if (!ring_step()) return nullptr;
        c = forwards ? c->next : c->prev;
    }
    return c;
}
