// Key paths, the cursor walk and the three resolvers.
#include "paths.h"

#include <algorithm>

#include "schedule.h"

// Turns a target term and a list of keys into a node held under its locks. read_target reads the
// keys, turned round, and names the store before a lock is taken. locate_node and locate_parent
// need the store's lock held, take a cursor's mutex after it, and walk from the top node or
// through the cursor's cached chain. The resolve functions run both steps with the locking in
// between. A null from a walk can mean a missing node or a spent work budget, and r's locks are
// dropped before that outcome is returned.
path_kind path_length(ErlNifEnv* env, ERL_NIF_TERM list, long limit, long* len) {
    ERL_NIF_TERM head;
    long n = 0;
    while (n <= limit && term_read_cell(env, list, &head, &list)) n++;
    // The loop runs one element past the limit, so n <= limit means the list ended or broke off
    // here and n is exact. With limit 3, a list of 5 leaves n at 4 and one cell still uncounted.
    if (n <= limit) {
        *len = n;
        return term_is_nil(env, list) ? path_kind::proper : path_kind::improper;
    }
    if (must_not_block()) return path_kind::too_long;
    unsigned rest;
    // Counts the tail from where the loop stopped. The second test keeps n + rest within 31 bits,
    // and it cannot wrap because n is at most limit + 1.
    if (!enif_get_list_length(env, list, &rest) || rest > 0x7fffffffu - n) return path_kind::improper;
    *len = n + rest;
    return path_kind::proper;
}

path_kind key_array::read(ErlNifEnv* env, ERL_NIF_TERM list) {
    // Most paths are short: one pass into the inline storage, then the
    // entries turned round.
    ERL_NIF_TERM head;
    long n = 0;
    while (n < INLINE && term_read_cell(env, list, &head, &list)) inline_[n++] = head;
    // Fewer than INLINE keys means the list ended or has an improper tail, which the next test
    // decides. Exactly 32 keys followed by nil also stay inline.
    if (n < INLINE || term_is_nil(env, list)) {
        if (!term_is_nil(env, list)) return path_kind::improper;
        std::reverse(inline_, inline_ + n);
        n_ = n;
        return path_kind::proper;
    }
    long rest;
    path_kind kind = path_length(env, list, YEW_SMALL_WORK - INLINE, &rest);
    // Returning before the allocation leaves keys_ on the inline storage, so the destructor frees
    // nothing.
    if (kind != path_kind::proper) return kind;
    n_ = INLINE + rest;
    keys_ = static_cast<ERL_NIF_TERM*>(enif_alloc(sizeof(ERL_NIF_TERM) * n_));
    // The list's head belongs at the far end. With 34 keys, inline_[0] goes to keys_[33] and
    // inline_[31] to keys_[2]; the loop after this puts the remaining two in keys_[1] and
    // keys_[0].
    for (long i = 0; i < INLINE; i++) keys_[n_ - 1 - i] = inline_[i];
    for (long i = rest - 1; term_read_cell(env, list, &head, &list); i--) keys_[i] = head;
    return path_kind::proper;
}

bool keys_exceed(ErlNifEnv* env, const key_array& keys, uint32_t* words) {
    // Stopping as soon as *words passes the limit saves measuring the other keys, and keeps the
    // unsigned subtraction below from wrapping.
    for (long i = 0; i < keys.size() && *words <= YEW_SMALL_TERM; i++)
        if (!is_immediate(keys[i])) *words += term_size_within(env, keys[i], YEW_SMALL_TERM - *words);
    return *words > YEW_SMALL_TERM;
}

node* walk_from_top(ErlNifEnv* env, yew_root* store, const ERL_NIF_TERM* keys, long n) {
    node* nd = store->top;
    // A missing child ends the walk with null; n of 0 gives the top node itself.
    for (long i = 0; i < n && nd; i++) nd = children_find(env, nd, keys[i]);
    return nd;
}

node* cursor_walk(ErlNifEnv* env, yew_root* store, yew_cursor* c, const ERL_NIF_TERM* keys, long n,
                  chain_place* place_out, bool create, bool absolute) {
    long i, t;
    node* nd;
    cursor_chain::walk chain(c->chain);
    if (!absolute) {
        if (!c->chain.valid()) return nullptr;
        if (n == -1) {
            if (c->chain.level() == 0) return nullptr;
            nd = c->chain.parent(store->top);
            // The parent stands one level up. This case jumps past the commit, since it passes no
            // new nodes to keep.
            t = c->chain.level() - 1;
            goto done;
        }
        if (n < -1) return nullptr;
        i = c->chain.level();
        // Levels count from the top: a cursor at level 2 with 3 keys walks from i = 2 to t = 5.
        t = i + n;
        nd = c->chain.current(store->top);
    } else {
        if (n < 0) return nullptr;
        i = 0;
        t = n;
        nd = store->top;
    }
    {
        // The block is needed because goto done may not jump into the scope of an initialised
        // variable.
        const ERL_NIF_TERM* key = keys;  // the key for level i + 1
        // Follow the cached chain while the keys are identical: no search.
        while (i < chain.depth() && i < t && keys_identical(*key, chain.at(i)->key)) {
            nd = chain.at(i);
            i++;
            key++;
        }
        // When nothing is found here and create is set, i and key stay put, so the loop below
        // inserts this same key.
        if (i < t && i < chain.depth()) {
            // Left the chain: search among the cached entry's siblings.
            node* found = children_find_near(env, nd, *key, chain.at(i));
            if (found) {
                chain.write(i, found);
                nd = found;
                i++;
                key++;
            } else if (!create) {
                return nullptr;
            }
        }
        for (; i < t; i++, key++) {
            nd = create ? children_find_or_insert(env, store, nd, *key) : children_find(env, nd, *key);
            if (!nd) return nullptr;
            // Levels past the capacity are walked but not cached, so a relative walk can still
            // reach a deeper node.
            if (i < cursor_chain::CAPACITY) chain.write(i, nd);
        }
    }
    // An absolute walk places the cursor, so the whole path must be held.
    if (absolute && chain.depth() < t) return nullptr;
    // Each failing return comes before this line, so what the walk wrote is not committed to the
    // cursor's chain.
    chain.commit();
done:
    if (place_out) *place_out = c->chain.place_of_level(t);
    return nd;
}

namespace {

// The outcome of a walk that found no node: the node is not there, or the
// walk ran out of steps on a thread that must not do long work.
resolve_outcome walk_failed() { return work_budget_spent() ? resolve_outcome::large : resolve_outcome::no_node; }

}  // namespace

resolve_outcome read_target(ErlNifEnv* env, ERL_NIF_TERM target, ERL_NIF_TERM path, key_array& keys, yew_root** store,
                            yew_cursor** cursor) {
    path_kind kind = keys.read(env, path);
    if (kind != path_kind::proper)
        return kind == path_kind::too_long ? resolve_outcome::large : resolve_outcome::malformed;
    *cursor = nullptr;
    // A null *cursor beside a found store tells the callers that the target is the store itself,
    // walked from its top node.
    if ((*store = get_root_resource(env, target))) return resolve_outcome::found;
    if ((*cursor = get_cursor(env, target))) {
        *store = (*cursor)->root;
        return resolve_outcome::found;
    }
    return resolve_outcome::malformed;
}

resolve_outcome locate_node(ErlNifEnv* env, yew_root* store, yew_cursor* cursor, const key_array& keys,
                            bool keep_cursor, resolved& r) {
    r.store = store;
    if (!cursor) {
        r.n = walk_from_top(env, store, keys.data(), keys.size());
        if (!r.n) {
            r.release();
            return walk_failed();
        }
        return resolve_outcome::found;
    }
    r.cursor_lock.acquire(cursor->mutex);
    r.n = cursor_walk(env, store, cursor, keys.data(), keys.size(), nullptr, false, false);
    if (!r.n) {
        r.release();
        return walk_failed();
    }
    if (!keep_cursor) {
        // The node stays guarded by the store's lock, so the cursor's mutex need not be kept, and
        // r.cursor stays null.
        r.release_cursor();
        return resolve_outcome::found;
    }
    r.cursor = cursor;
    r.place = cursor->chain.find(r.n);
    return resolve_outcome::found;
}

namespace {

// The parent the memo holds for keys[0..n), or null.
node* memo_parent(const parent_memo& memo, yew_root* store, const ERL_NIF_TERM* keys, long n) {
    // A depth of -1 matches no n, so an empty memo always misses; depth 0 is a valid hit on the
    // top node.
    if (memo.depth != n) return nullptr;
    for (long i = 0; i < n; i++)
        if (!keys_identical(keys[i], memo.path[i]->key)) return nullptr;
    return n ? memo.path[n - 1] : store->top;
}

// walk_from_top, leaving in the memo the nodes it passes while each is one
// the memo can hold.
node* walk_into_memo(ErlNifEnv* env, yew_root* store, const ERL_NIF_TERM* keys, long n, parent_memo& memo) {
    // Cleared first because path is overwritten on the way: a walk that fails or cannot be held
    // must not leave an old depth over new nodes.
    memo.depth = -1;
    node* nd = store->top;
    // n counts the parent's levels, so a path of 9 keys still fits the 8 entries and one of 10
    // does not.
    bool held = n <= parent_memo::CAPACITY;
    for (long i = 0; i < n && nd; i++) {
        node* child = children_find(env, nd, keys[i]);
        if (held && child)
            held = keys_identical(keys[i], child->key) && children_alone_in_equality(env, nd, child);
        if (held && child) memo.path[i] = child;
        nd = child;
    }
    if (nd && held) memo.depth = n;
    return nd;
}

}  // namespace

resolve_outcome locate_parent(ErlNifEnv* env, yew_root* store, yew_cursor* cursor, const key_array& keys, resolved& r,
                              parent_memo* memo) {
    long n = keys.size();
    // The top node has no parent to name, while an empty path through a cursor means the cursor's
    // own node.
    if (!cursor && n == 0) return resolve_outcome::malformed;
    r.store = store;
    if (!cursor) {
        // Retaking a stale memo before the look-up stops memo_parent from reading nodes that may
        // have gone since.
        if (memo && !memo->current(store)) memo->retake(store);
        if (!memo)
            r.n = walk_from_top(env, store, keys.data(), n - 1);
        else if (!(r.n = memo_parent(*memo, store, keys.data(), n - 1)))
            r.n = walk_into_memo(env, store, keys.data(), n - 1, *memo);
        if (!r.n) {
            r.release();
            return walk_failed();
        }
        r.last_key = keys[n - 1];
        return resolve_outcome::found;
    }
    r.cursor_lock.acquire(cursor->mutex);
    r.cursor = cursor;
    // An empty path makes n - 1 equal -1, which cursor_walk takes as the step to the current
    // node's parent; last_key is then the current node's own key.
    r.n = cursor_walk(env, store, cursor, keys.data(), n - 1, &r.place, false, false);
    if (!r.n) {
        // The mutex is about to be released, so r must not go on naming the cursor.
        r.cursor = nullptr;
        r.release();
        return walk_failed();
    }
    r.last_key = n >= 1 ? keys[n - 1] : cursor_current(cursor)->key;
    return resolve_outcome::found;
}

namespace {

resolve_outcome resolve_node_common(ErlNifEnv* env, ERL_NIF_TERM target, ERL_NIF_TERM path, lock_mode mode, resolved& r,
                                    bool keep_cursor) {
    key_array keys;
    yew_root* store;
    yew_cursor* cursor;
    if (resolve_outcome read = read_target(env, target, path, keys, &store, &cursor); read != resolve_outcome::found)
        return read;
    // Keys and target are read before this, so the hold covers just the walk and a malformed call
    // does not wait for the lock.
    if (!lock_store(r.lock, store, mode)) return resolve_outcome::busy;
    ring_walks_open walks(store);
    return locate_node(env, store, cursor, keys, keep_cursor, r);
}

}  // namespace

resolve_outcome resolve_node(ErlNifEnv* env, ERL_NIF_TERM target, ERL_NIF_TERM path, lock_mode mode, resolved& r) {
    return resolve_node_common(env, target, path, mode, r, false);
}

resolve_outcome resolve_node_at_cursor(ErlNifEnv* env, ERL_NIF_TERM target, ERL_NIF_TERM path, lock_mode mode,
                                       resolved& r) {
    return resolve_node_common(env, target, path, mode, r, true);
}

resolve_outcome resolve_parent(ErlNifEnv* env, ERL_NIF_TERM target, ERL_NIF_TERM path, lock_mode mode, resolved& r,
                               parent_memo* memo) {
    key_array keys;
    yew_root* store;
    yew_cursor* cursor;
    if (resolve_outcome read = read_target(env, target, path, keys, &store, &cursor); read != resolve_outcome::found)
        return read;
    // locate_parent makes the same test, but making it here keeps a bad call from taking the lock
    // or ending as busy.
    if (!cursor && keys.size() == 0) return resolve_outcome::malformed;
    if (!lock_store(r.lock, store, mode)) return resolve_outcome::busy;
    ring_walks_open walks(store);
    return locate_parent(env, store, cursor, keys, r, memo);
}

// r.place is the parent's place in the chain, as locate_parent left it; a store target has no
// cursor and gives null.
node* cached_child(const resolved& r) { return r.cursor ? r.cursor->chain.cached_child(r.place, r.last_key) : nullptr; }

namespace {

// Elements of the tuples copy_small_tuple makes, all levels together.
constexpr int SMALL_TUPLE_WORDS = 32;

}  // namespace

bool copy_small_tuple(ErlNifEnv* env, ERL_NIF_TERM t, ERL_NIF_TERM* copy) {
    int n;
    const ERL_NIF_TERM* elems;
    if (!term_read_tuple(env, t, &n, &elems) || n > SMALL_TUPLE_WORDS) return false;
    ERL_NIF_TERM outer[SMALL_TUPLE_WORDS];
    // The outer elements count too: {a, {b, c}, {d, e, f}} comes to 3 + 2 + 3 = 8, while three
    // inner tuples of 10 make 33 and are refused.
    int words = n;
    for (int i = 0; i < n; i++) {
        ERL_NIF_TERM e = elems[i];
        int m;
        const ERL_NIF_TERM* inner;
        if (is_immediate(e)) {
            outer[i] = e;
            continue;
        }
        if (!term_read_tuple(env, e, &m, &inner) || (words += m) > SMALL_TUPLE_WORDS) return false;
        // A tuple nested any deeper is refused here, before a single term has been made.
        for (int j = 0; j < m; j++)
            if (!is_immediate(inner[j])) return false;
        outer[i] = YEW_NONE;  // made below, once every element has passed
    }
    for (int i = 0; i < n; i++) {
        // YEW_NONE marks the places left for inner tuples; the other elements were filled in by
        // the first pass.
        if (outer[i] != YEW_NONE) continue;
        int m;
        const ERL_NIF_TERM* inner;
        (void)term_read_tuple(env, elems[i], &m, &inner);
        outer[i] = enif_make_tuple_from_array(env, inner, static_cast<unsigned>(m));
    }
    *copy = enif_make_tuple_from_array(env, outer, static_cast<unsigned>(n));
    return true;
}
