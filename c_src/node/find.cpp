// Child lookup and insertion.
#include "../store/stack.h"
#include "../store/store.h"
#include "../store/term_size.h"
#include "../store/work_budget.h"
#include "node.h"

namespace {

inline unsigned order_of(const node_meta* meta) { return meta ? meta->flags & 7 : ORDER_TERM; }

inline bool has_lookup(const node_meta* meta) { return meta && meta->index && meta->index->lookup; }

int probe_compare(const void* ctx, ERL_NIF_TERM child_key) {
    auto* k = static_cast<const key_probe*>(ctx);
    return node_compare(k->env, k->meta, child_key, k->key);
}

// Under the sorted orders only numbers make distinct terms compare equal
// (1 and 1.0, {1, a} and {1.0, a}), and only where one side holds a float.
// So when neither the key nor any child key holds one (the ordered index
// counts the child keys that do), or failing that count when the key holds
// no number at all, equal means identical: the identity index then answers
// exactly, and no two children can match.
bool equal_is_identical(ErlNifEnv* env, const node_meta* meta, ERL_NIF_TERM key) {
    if (meta && meta->ordered) return !node_float_keys(meta) && !key_holds_number(env, key, true);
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

// With automatic indexing, a parent without meta record gets one when it
// has more children than this (half the smallest threshold).
constexpr uint32_t META_AT = 16;

// The number of children of a parent without meta record, counted no
// further than limit + 1.
uint32_t count_up_to(const node* parent, uint32_t limit) {
    node* first = node_first_child(parent);
    if (!first) return 0;
    uint32_t count = 1;
    for (node* c = first->next; c != first && count <= limit; c = c->next) count++;
    return count;
}

inline node* next_of(node* c, node* first) { return c->next == first ? nullptr : c->next; }

// node_find_next on a sorted parent, with the place of the key in the
// ordered index in *f when f is not null and the parent has one.
node* sorted_find_next(ErlNifEnv* env, node_meta* meta, node* first, ERL_NIF_TERM key, node** found,
                       ordered_finger* f) {
    node* last = first->prev;
    int c = node_compare(env, meta, last->key, key);
    if (c == 0) {
        *found = last;
        return nullptr;
    }
    if (c < 0) {  // after the last child
        if (f && meta && meta->ordered) ordered_end(node_ordered(meta), f);
        return nullptr;
    }
    if (meta && meta->ordered) {
        ordered_finger local;
        key_probe k{env, meta, key};
        node* cur = ordered_seek(node_ordered(meta), k.probe(), f ? f : &local);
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

}  // namespace

// The insertion that brings a parent to the automatic-index threshold
// builds the index over all its children.
bool node_insertions_build_large_index(const yew_root* store, const node* parent, uint32_t insertions) {
    const node_meta* meta = node_get_meta(parent);
    if (!store->auto_index || !meta || meta->index) return false;
    uint64_t most = uint64_t{meta->num} + insertions;
    return most >= store->auto_index && most > YEW_SMALL_WORK;
}

ordered_probe key_probe::probe() const { return {probe_compare, this}; }

// Walks the term with an explicit stack: keys can nest deeply.
bool key_holds_number(ErlNifEnv* env, ERL_NIF_TERM key, bool floats_only) {
    if (is_immediate(key)) return !floats_only && (key & 0xF) == 0xF;  // small integers
    walk_stack<ERL_NIF_TERM, 16> pending;
    pending.push(key);
    while (!pending.empty()) {
        ERL_NIF_TERM t = pending.top();
        pending.pop();
        if (is_immediate(t)) {
            if (!floats_only && (t & 0xF) == 0xF) return true;
            continue;
        }
        double d;
        if (enif_get_double(env, t, &d)) return true;
        if (enif_is_number(env, t)) {
            if (!floats_only) return true;
            continue;
        }
        int arity;
        const ERL_NIF_TERM* elems;
        ERL_NIF_TERM head, tail;
        if (enif_get_tuple(env, t, &arity, &elems)) {
            for (int i = 0; i < arity; i++) pending.push(elems[i]);
        } else if (enif_get_list_cell(env, t, &head, &tail)) {
            pending.push(tail);
            pending.push(head);
        } else if (enif_is_map(env, t)) {
            ErlNifMapIterator it;
            if (!enif_map_iterator_create(env, t, &it, ERL_NIF_MAP_ITERATOR_FIRST)) continue;
            ERL_NIF_TERM k, v;
            while (enif_map_iterator_get_pair(env, &it, &k, &v)) {
                pending.push(k);
                pending.push(v);
                enif_map_iterator_next(env, &it);
            }
            enif_map_iterator_destroy(env, &it);
        }
    }
    return false;
}

node* node_find_next(ErlNifEnv* env, node* parent, ERL_NIF_TERM key, node** found) {
    *found = nullptr;
    node* first = node_first_child(parent);
    if (!first) return nullptr;
    node_meta* meta = node_get_meta(parent);
    if (order_is_sorted(order_of(meta))) return sorted_find_next(env, meta, first, key, found, nullptr);
    if (has_lookup(meta)) {
        *found = meta->index->lookup(meta, key);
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

// One equality per parent: under the sorted orders the child whose key
// compares equal, as the ring walk finds it; under none the identical key.
// The identity index answers alone wherever the two agree.
node* node_find_child(ErlNifEnv* env, node* parent, ERL_NIF_TERM key) {
    node_meta* meta = node_get_meta(parent);
    if (has_lookup(meta)) {
        node* c = meta->index->lookup(meta, key);
        if (!order_is_sorted(order_of(meta)) || equal_is_identical(env, meta, key)) return c;
        if (c) return walk_answer(env, meta, meta->children, c, key);
    }
    node* found;
    node_find_next(env, parent, key, &found);
    return found;
}

node* node_find_child_have_sibling(ErlNifEnv* env, node* parent, ERL_NIF_TERM key, node* sibling) {
    node_meta* meta = node_get_meta(parent);
    node* first = node_first_child(parent);
    if (!order_is_sorted(order_of(meta)))
        return keys_identical(sibling->key, key) ? sibling : node_find_child(env, parent, key);
    bool unique = equal_is_identical(env, meta, key);
    int c = node_compare(env, meta, sibling->key, key);
    if (c == 0) return unique ? sibling : walk_answer(env, meta, first, sibling, key);
    if (has_lookup(meta)) return node_find_child(env, parent, key);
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

node* node_find_or_insert_child(ErlNifEnv* env, yew_root* store, node* parent, ERL_NIF_TERM key) {
    node_meta* meta = node_get_meta(parent);
    node* first = node_first_child(parent);
    bool sorted = order_is_sorted(order_of(meta));
    node* found = nullptr;
    node* next = nullptr;
    ordered_finger place;
    if (!first) {
        if (meta && meta->ordered) ordered_end(node_ordered(meta), &place);
    } else if (sorted) {
        // Through the ordered index when there is one: it gives the child
        // with the key, or the place of the new one.
        next = sorted_find_next(env, meta, first, key, &found, &place);
        if (found) return found;
    } else {
        // Children of an unsorted parent are linked last (its index, when
        // it has one, tells whether the key is there, without a walk).
        node_find_next(env, parent, key, &found);
        if (found) return found;
    }
    if (work_budget_spent() || !work_allowed(node_insertions_build_large_index(store, parent, 1))) return nullptr;
    node* child = node_alloc(store);
    child->key = store_copy(store, key);
    node_insert_child_before(parent, next, child);
    if (meta && meta->index && meta->index->insert) meta->index->insert(meta, next, child);
    if (meta && meta->ordered) {
        ordered_insert(node_ordered(meta), &place, child);
        node_count_float_key(env, meta, key, 1);
    }
    if (store->auto_index) {
        if (meta) {
            if (!meta->index && meta->num >= store->auto_index) node_create_index(store, parent, env, YEW_NONE);
        } else {
            // The meta record, which keeps the count, comes at 17 children
            // whatever the threshold: counting further on every insertion
            // would walk the ring each time.
            uint32_t count = count_up_to(parent, META_AT);
            if (count > META_AT) node_create_meta(store, parent, count);
        }
    }
    return child;
}

node* node_choose_child(node* parent, int64_t n) {
    node* first = node_first_child(parent);
    if (n == 0) return first;
    uint64_t steps = n > 0 ? static_cast<uint64_t>(n) : static_cast<uint64_t>(-(n + 1)) + 1;
    node_meta* meta = node_get_meta(parent);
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
    if (meta && meta->ordered) return ordered_at(node_ordered(meta), static_cast<uint32_t>(pos));
    // Around the ring the shorter way.
    node* c = first;
    bool forwards = pos <= count - pos;
    for (uint64_t left = forwards ? pos : count - pos; left; left--) {
        if (!ring_step()) return nullptr;
        c = forwards ? c->next : c->prev;
    }
    return c;
}
