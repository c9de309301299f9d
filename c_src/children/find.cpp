// Finding a child: by key, the next or previous one from a key, by
// position; and the insertion of a child that is not there.
#include "../store/store.h"
#include "../store/work_budget.h"
#include "meta.h"

namespace {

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
node* walk_answer(const key_probe& k, node* first, node* e) {
    node* last = first->prev;
    if (e == last || k.compare(last->key) == 0) return last;
    while (e != first && k.compare(e->prev->key) == 0) e = e->prev;
    return e;
}

// The two directions of a walk among siblings: along next from the first
// child, or along prev from the last. A forward walk meets the smaller keys
// first; sign turns a comparison into "how far past the key" for the walk.
// seek: through the ordered index, the child where a ring walk in that
// direction stops (one that does not sort before or after the key, or the
// first one beyond it); place, forwards, names the place of the key.
struct forward {
    static constexpr int sign = 1;
    static node* start(node* first) { return first; }
    static node* end(node* first) { return first->prev; }
    static node* step(const node* c) { return c->next; }
    static node* back(const node* c) { return c->prev; }
    static node* seek(const key_probe& k, const node_meta* meta, node* /*first*/, index_place* place) {
        return as_node(ordered_kind->seek(meta->ordered, k.probe(), place));
    }
};
struct backward {
    static constexpr int sign = -1;
    static node* start(node* first) { return first->prev; }
    static node* end(node* first) { return first; }
    static node* step(const node* c) { return c->prev; }
    static node* back(const node* c) { return c->next; }
    static node* seek(const key_probe& k, const node_meta* meta, node* first, index_place* place) {
        node* after = as_node(ordered_kind->seek(meta->ordered, k.probe_after(), place));
        return after ? after->prev : first->prev;
    }
};

// c's neighbour in the walk's direction, or null at the end of the ring.
template <typename D>
inline node* beyond(node* c, node* first) {
    node* s = D::step(c);
    return s == D::start(first) ? nullptr : s;
}

inline node* identity_lookup(const node_meta* meta, ERL_NIF_TERM key) {
    return as_node(meta->index->lookup(meta->index_state, key));
}

// The neighbour of key in direction D, where e is the first child of the
// run of children equal to key in that direction. Where distinct keys can
// compare equal (1 and 1.0, kept side by side), the answer is the
// neighbour of the run's child identical to key, so that a walk from
// answer to answer visits each of them once; with none identical, the
// child beyond the run.
template <typename D>
node* scan_run(const key_probe& k, node* first, node* e, ERL_NIF_TERM key) {
    for (node* c = e; c; c = beyond<D>(c, first)) {
        if (k.compare(c->key) != 0) return c;
        if (keys_identical(c->key, key)) return beyond<D>(c, first);
        if (!ring_step()) return nullptr;
    }
    return nullptr;
}

// The same, without the scan where keys equal to this one are identical
// to it, so that the run is e alone.
template <typename D>
node* run_beside(ErlNifEnv* env, const key_probe& k, const node_meta* meta, node* first, node* e,
                 ERL_NIF_TERM key) {
    if (equal_is_identical(env, meta, key)) return beyond<D>(e, first);
    return scan_run<D>(k, first, e, key);
}

// The same where the run ends at the far end of the ring (end).
template <typename D>
node* run_beside_end(ErlNifEnv* env, const key_probe& k, const node_meta* meta, node* first, node* end,
                     ERL_NIF_TERM key) {
    if (equal_is_identical(env, meta, key)) return nullptr;
    node* s = end;
    while (s != D::start(first) && k.compare(D::back(s)->key) == 0) {
        if (!ring_step()) return nullptr;
        s = D::back(s);
    }
    return scan_run<D>(k, first, s, key);
}

// The sorted parent's neighbour of key in direction D (found: the child
// with the key), as a walk from D's start finds it; place as for seek.
template <typename D>
node* sorted_find_beside(ErlNifEnv* env, node* parent, node_meta* meta, node* first, ERL_NIF_TERM key, node** found,
                         index_place* place) {
    node* end = D::end(first);
    key_probe k(env, meta, key);
    int c = D::sign * k.compare(end->key);
    if (c == 0) {
        *found = end;
        return run_beside_end<D>(env, k, meta, first, end, key);
    }
    if (c < 0) {  // past the far end: nothing beyond the key this way
        if (place && meta && meta->ordered) ordered_kind->end(meta->ordered, place);
        return nullptr;
    }
    if (meta && meta->ordered) {
        index_place local;
        node* cur = D::seek(k, meta, first, place ? place : &local);
        if (k.compare(cur->key) != 0) return cur;
        *found = cur;
        return run_beside<D>(env, k, meta, first, cur, key);
    }
    // Along the ring, each step taken from the call's budget: a walk that
    // runs out stops with nothing found (work_budget_spent() tells). A
    // forward walk may start where one done aside got to, and may stop to
    // ask for its rest to be done so.
    node* start = D::start(first);
    node* cur = start;
    if constexpr (D::sign > 0) cur = ring_key_walk_start(parent, k, first);
    for (;;) {
        c = D::sign * k.compare(cur->key);
        if (c == 0) {
            *found = cur;
            return run_beside<D>(env, k, meta, first, cur, key);
        }
        if (c > 0) return cur;
        node* s = D::step(cur);
        if (s == start) return nullptr;
        if constexpr (D::sign > 0) {
            if (!ring_key_step(parent, cur, key)) return nullptr;
        } else if (!ring_step()) {
            return nullptr;
        }
        cur = s;
    }
}

template <typename D>
node* children_beside(ErlNifEnv* env, node* parent, ERL_NIF_TERM key, node** found) {
    *found = nullptr;
    node* first = node_first_child(parent);
    if (!first) return nullptr;
    node_meta* meta = get_meta(parent);
    if (order_is_sorted(meta_order(meta)))
        return sorted_find_beside<D>(env, parent, meta, first, key, found, nullptr);
    if (has_lookup(meta)) {
        *found = identity_lookup(meta, key);
        return *found ? beyond<D>(*found, first) : nullptr;
    }
    key_probe k(env, meta, key);
    node* start = D::start(first);
    node* cur = start;
    do {
        if (k.compare(cur->key) == 0) {
            *found = cur;
            return beyond<D>(cur, first);
        }
        cur = D::step(cur);
    } while (cur != start && ring_step());
    return nullptr;
}

}  // namespace

node* sorted_find_next(ErlNifEnv* env, node* parent, node_meta* meta, node* first, ERL_NIF_TERM key, node** found,
                       index_place* place) {
    return sorted_find_beside<forward>(env, parent, meta, first, key, found, place);
}

node* children_next(ErlNifEnv* env, node* parent, ERL_NIF_TERM key, node** found) {
    return children_beside<forward>(env, parent, key, found);
}

node* children_prev(ErlNifEnv* env, node* parent, ERL_NIF_TERM key, node** found) {
    return children_beside<backward>(env, parent, key, found);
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
        answer = beyond<forward>(hint.answer, node_first_child(parent));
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
        if (c) return walk_answer(key_probe(env, meta, key), meta->children, c);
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
    key_probe k(env, meta, key);
    int c = k.compare(sibling->key);
    if (c == 0) return unique ? sibling : walk_answer(k, first, sibling);
    if (has_lookup(meta)) return children_find(env, parent, key);
    if (!unique && k.compare(first->prev->key) == 0) return first->prev;
    node* cur;
    if (c < 0) {
        cur = sibling->next;
        if (cur == first) return nullptr;
    } else {
        cur = first;
    }
    for (;;) {
        c = k.compare(cur->key);
        if (c == 0) return cur;
        if (c > 0) return nullptr;
        cur = cur->next;
        if (cur == first || !ring_step()) return nullptr;
    }
}

namespace {

// Where a child with key goes under parent: *found is the child that has
// the key when there is one; else the result is the child the new one goes
// before (null: last) and *place its place in the ordered index.
node* insertion_place(ErlNifEnv* env, node* parent, node_meta* meta, ERL_NIF_TERM key, node** found,
                      index_place* place) {
    node* first = node_first_child(parent);
    *found = nullptr;
    if (!first) {
        if (meta && meta->ordered) ordered_kind->end(meta->ordered, place);
        return nullptr;
    }
    // Through the ordered index when there is one: it gives the child with
    // the key, or the place of the new one.
    if (order_is_sorted(meta_order(meta))) return sorted_find_next(env, parent, meta, first, key, found, place);
    // Children of an unsorted parent are linked last (its index, when it
    // has one, tells whether the key is there, without a walk).
    children_next(env, parent, key, found);
    return nullptr;
}

// Whether the new child may be linked on this thread: the walk did not run
// out of steps, and no large index work is due (an automatic index to
// build, a table to grow).
bool may_link(const yew_root* store, const node* parent) {
    return !work_budget_spent() && work_allowed(children_insertions_index_large(store, parent, 1));
}

// built_aside: the parent's automatic index, built aside with a stand-in
// for the child, goes in place, the child in the stand-in's place.
void link_at(ErlNifEnv* env, yew_root* store, node* parent, node_meta* meta, node* next, index_place* place,
             node* child, bool built_aside = false) {
    ring_insert_before(parent, next, child);
    store->insertions++;
    if (built_aside)
        policy_index_linked(env, store, parent, child);
    else if (meta)
        indexes_insert(env, meta, place, child);
    policy_grown(env, store, parent);
}

}  // namespace

node* children_find_or_insert(ErlNifEnv* env, yew_root* store, node* parent, ERL_NIF_TERM key) {
    node_meta* meta = get_meta(parent);
    node* found;
    index_place place;
    node* next = insertion_place(env, parent, meta, key, &found, &place);
    if (found) return found;
    if (work_budget_spent()) return nullptr;
    if (children_insertions_grow_large_index(parent, 1) && !long_work_allowed()) return nullptr;
    auto_index_way way = auto_index_way::in_place;
    if (children_insertions_build_large_index(store, parent, 1)) {
        if (!long_work_allowed()) return nullptr;
        way = policy_index_aside(store, parent, key, next);
        if (way == auto_index_way::asked) return nullptr;
    }
    node* child = node_alloc(store);
    child->key = store_copy(store, key);
    link_at(env, store, parent, meta, next, &place, child, way == auto_index_way::ready);
    return child;
}

bool children_link_made(ErlNifEnv* env, yew_root* store, node* parent, node* child) {
    node_meta* meta = get_meta(parent);
    node* found;
    index_place place;
    node* next = insertion_place(env, parent, meta, child->key, &found, &place);
    if (found || !may_link(store, parent)) return false;
    link_at(env, store, parent, meta, next, &place, child);
    return true;
}

// Each step from the call's budget; a walk that stops (out of steps, or
// asking for its rest to be done aside) gives null.
node* children_at(node* parent, int64_t n) {
    node* first = node_first_child(parent);
    if (n == 0) return first;
    if (node* walked = ring_position_walked(parent, n)) return walked;
    node_meta* meta = get_meta(parent);
    uint64_t count;
    if (meta) {
        count = meta->num;
    } else {  // counted around the ring
        count = 1;
        for (node* c = first->next; c != first; c = c->next, count++)
            if (!ring_position_step(parent, n)) return nullptr;
    }
    ring_way way = ring_way_to(n, count);
    if (meta && meta->ordered) return as_node(ordered_kind->at(meta->ordered, static_cast<uint32_t>(way.pos)));
    node* c = first;
    for (uint64_t left = way.left; left; left--) {
        if (!ring_position_step(parent, n)) return nullptr;
        c = way.forwards ? c->next : c->prev;
    }
    return c;
}
