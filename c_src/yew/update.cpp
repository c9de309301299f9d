// Insertion and value update: insert/2,3, insertr/2, put/3, set/3,
// set_element/4.
#include "../store/atoms.h"
#include "../store/value_envs.h"
#include "auto_gc.h"
#include "nifs.h"
#include "path_aside.h"
#include "schedule.h"
#include "watch.h"
#include "writes.h"

namespace {

// Values of more words than this are copied before the lock, into an
// environment of their own: about a millisecond of copying.
constexpr uint32_t OWN_ENV_WORDS = 65536;

}  // namespace

// Does the slow part of storing a value while no lock is held. On a normal scheduler the callers
// have already turned large terms away, so the value goes on unmeasured and is copied under the
// lock; elsewhere its size is taken here, and a value above OWN_ENV_WORDS is copied here too.
value_in value_before_lock(ErlNifEnv* env, ERL_NIF_TERM v) {
    value_in in(v);
    if (must_not_block() || is_immediate(v)) return in;
    in.measured = true;
    in.words = term_size(env, v);
    if (in.words > OWN_ENV_WORDS) {
        in.own = enif_alloc_env();
        in.term = enif_make_copy(in.own, v);
    }
    return in;
}

// Replaces the node's value under the exclusive lock: the old value is dropped, then the new one
// is either adopted together with its environment, which needs no copying under the lock, or
// copied into the store.
void store_value(yew_root* store, node* n, const value_in& v) {
    node_claim(store, n, false);
    store_drop(store, n->value);
    if (v.own && store_adopt_value(store, v.own, v.term, v.words)) {
        // The store owns the environment from here on, so the value_in must let go of it.
        v.own = nullptr;
        n->value = v.term;
        return;
    }
    n->value = v.measured ? store_copy(store, v.term, v.words) : store_copy(store, v.term);
}

// Finds or makes the child r.last_key under r.n, stores the value if there is one and tells the
// watches. False means that there is no node: no value was stored and no watch told, and
// nif_insert runs the call again on a dirty scheduler.
bool insert_at(ErlNifEnv* env, resolved& r, ERL_NIF_TERM path, const value_in* value) {
    uint32_t before = r.store->node_count;
    node* n = cached_child(r);
    if (!n) {
        n = children_find_or_insert(env, r.store, r.n, r.last_key);
        if (n && r.cursor) r.cursor->chain.put_child(r.place, n);
    }
    r.release_cursor();
    if (!n) return false;
    if (value) store_value(r.store, n, *value);
    // The difference in node_count is the number of nodes made: 0 when the child was already
    // there.
    watch_written(env, r.store, r.cursor, path, r.store->node_count - before, value != nullptr);
    return true;
}

namespace {

// insertr/2's walk, without telling the watches; a walk from the top
// records the nodes it passes in *walked when given.
node* make_nodes(ErlNifEnv* env, yew_root* store, yew_cursor* cursor, const key_array& keys, watch_path* walked) {
    // From the top, each key is looked up under the node found for the one before, and made if
    // missing; no keys at all gives the top node itself. A null child ends the loop and is
    // returned.
    if (!cursor) {
        node* n = store->top;
        if (walked) walked->push(n);
        for (long i = 0; i < keys.size() && n; i++) {
            n = children_find_or_insert(env, store, n, keys[i]);
            if (walked && n) walked->push(n);
        }
        return n;
    }
    // Held until the walk returns, since the walk works on the cursor's own position.
    mutex_lock cursor_lock(cursor->mutex);
    return cursor_walk(env, store, cursor, keys.data(), keys.size(), nullptr, true, false);
}

// The walk and, with a value, the store of it; then the watches hear of
// both in one go.
node* make_and_set(ErlNifEnv* env, yew_root* store, yew_cursor* cursor, const key_array& keys,
                   const value_in* value) {
    // Taken before the walk so that the watches get the number of new nodes: a path of three keys
    // whose first exists adds 2.
    uint32_t before = store->node_count;
    watch_path walked;
    // The passed nodes are recorded only when a watch could use them and the walk starts at the
    // top.
    bool record = store->watches && !cursor;
    node* n = make_nodes(env, store, cursor, keys, record ? &walked : nullptr);
    if (!n) return n;
    if (value) store_value(store, n, *value);
    watch_written(env, store, cursor, keys, record ? &walked : nullptr, store->node_count - before, value != nullptr);
    return n;
}

}  // namespace

node* insertr_walk(ErlNifEnv* env, yew_root* store, yew_cursor* cursor, const key_array& keys) {
    return make_and_set(env, store, cursor, keys, nullptr);
}

// A null node has two causes, told apart by the work budget: if it is spent, the walk was too long
// for this thread and the caller reruns the call; otherwise the path could not be reached.
write_outcome put_at(ErlNifEnv* env, yew_root* store, yew_cursor* cursor, const key_array& keys, const value_in& v) {
    if (make_and_set(env, store, cursor, keys, &v)) return write_outcome::done;
    return work_budget_spent() ? write_outcome::large : write_outcome::not_found;
}

// Gives the address of the element inside the stored tuple, so that it can be replaced in place;
// it holds only while n->value stays the same term. Indexes count from 1: in a tuple of three, 3
// gives elems + 2, while 0 and 4 give null, as do a missing value and one that is no tuple.
ERL_NIF_TERM* value_element(yew_root* store, node* n, int index) {
    int arity;
    const ERL_NIF_TERM* elems;
    if (n->value == YEW_NONE || !enif_get_tuple(store->env, n->value, &arity, &elems) || index < 1 || index > arity)
        return nullptr;
    return const_cast<ERL_NIF_TERM*>(elems) + (index - 1);
}

// Tells the watches of a value set on an existing node, hence 0 new nodes. The cursor is looked up
// again from the target, and only if the store has watches.
void set_told(ErlNifEnv* env, resolved& r, ERL_NIF_TERM target, ERL_NIF_TERM path) {
    r.release_cursor();
    if (r.store->watches) watch_written_path(env, r.store, get_cursor(env, target), path, 0, true);
}

// A node may hold the very term that is the store's default. Changing an element in place would
// then change the default too, so the node gets its own copy first.
void make_value_private(yew_root* store, node* n) {
    if (n->value == store->default_term) n->value = store_copy(store, n->value);
}

bool set_element_at(yew_root* store, node* n, int index, ERL_NIF_TERM v) {
    // Checked before the node is touched, so a bad index changes nothing.
    if (!value_element(store, n, index)) return false;
    node_claim(store, n, true);
    make_value_private(store, n);
    // The element's address is taken afresh, because make_value_private may just have moved the
    // value to a copy.
    store_replace_within(store, n->value, value_element(store, n, index), v);
    return true;
}

YEW_NIF(nif_insert) {
    if (argc == 3 && term_must_go_dirty(env, argv[2])) return continue_dirty(env);
    // For insert/2 the atom only fills the place: it is immediate, so it is neither measured nor
    // copied, and insert_at gets a null value.
    value_in value = value_before_lock(env, argc == 3 ? argv[2] : atom_ok);
    // Declared before r, so that it is destroyed after r and the lock guard in it.
    watch_outbox out(env);
    resolved r;
    ERL_NIF_TERM failed;
    if (unresolved(env, resolve_parent(env, argv[0], argv[1], lock_mode::exclusive, r), atom_not_found, &failed))
        return failed;
    // A new node keeps its key in the store, so a large key counts as long work just as a large
    // value does.
    if (term_must_go_dirty(env, r.last_key)) return continue_dirty(env);
    ring_walks_open walks(r.store);
    if (!insert_at(env, r, argv[1], argc == 3 ? &value : nullptr)) return continue_dirty(env);
    return finish_write(env, r.lock, r.store, argv[0], atom_ok);
}

namespace {

// insertr/2, and put/3 with a value: every missing node of the path made,
// then the value stored, in one hold of the lock. Through a cursor that has
// lost its position nothing is made: insertr/2 still returns ok, put/3
// not_found.
ERL_NIF_TERM make_path(ErlNifEnv* env, const ERL_NIF_TERM argv[], const ERL_NIF_TERM* put) {
    key_array keys;
    yew_root* store;
    yew_cursor* cursor;
    ERL_NIF_TERM failed;
    if (unresolved(env, read_target(env, argv[0], argv[1], keys, &store, &cursor), atom_badarg, &failed))
        return failed;
    // The value's words start the count that the keys are then measured with, so a small value and
    // small keys can still be too much together.
    uint32_t words = put ? term_size_within(env, *put, YEW_SMALL_TERM) : 0;
    if (must_go_dirty(keys_exceed(env, keys, &words))) return continue_dirty(env);
    value_in measured = value_before_lock(env, put ? *put : atom_ok);
    const value_in* value = put ? &measured : nullptr;
    watch_outbox out(env);
    store_lock lock;
    if (!lock_store(lock, store, lock_mode::exclusive)) return continue_dirty(env);
    // A long run of new nodes is made aside; a store without watches has
    // no one to tell of them.
    if (node* n = cursor ? nullptr : make_path_aside(env, store, keys, lock)) {
        if (!value) return atom_ok;
        store_value(store, n, *value);
        return finish_write(env, lock, store, argv[0], atom_ok);
    }
    if (!value) {
        // A null node counts as a reason to rerun only when the budget ran out; otherwise the
        // answer is ok even so.
        if (!insertr_walk(env, store, cursor, keys) && work_budget_spent()) return continue_dirty(env);
        return atom_ok;
    }
    write_outcome outcome = put_at(env, store, cursor, keys, *value);
    if (outcome == write_outcome::large) return continue_dirty(env);
    return finish_write(env, lock, store, argv[0], write_result(outcome));
}

}  // namespace

YEW_NIF(nif_insertr) {
    (void)argc;
    return make_path(env, argv, nullptr);
}

YEW_NIF(nif_put) {
    (void)argc;
    // The pointer itself tells make_path that there is a value to store; insertr/2 passes null.
    return make_path(env, argv, &argv[2]);
}

YEW_NIF(nif_set) {
    (void)argc;
    // Turned away before the lock is taken and before any change, so the rerun starts from the
    // same state.
    if (term_must_go_dirty(env, argv[2])) return continue_dirty(env);
    value_in value = value_before_lock(env, argv[2]);
    watch_outbox out(env);
    resolved r;
    ERL_NIF_TERM failed;
    if (unresolved(env, resolve_node(env, argv[0], argv[1], lock_mode::exclusive, r), atom_not_found, &failed))
        return failed;
    store_value(r.store, r.n, value);
    set_told(env, r, argv[0], argv[1]);
    return finish_write(env, r.lock, r.store, argv[0], atom_ok);
}

YEW_NIF(nif_set_element) {
    (void)argc;
    int index;
    if (!enif_get_int(env, argv[2], &index) || index < 1) return enif_make_badarg(env);
    if (term_must_go_dirty(env, argv[3])) return continue_dirty(env);
    watch_outbox out(env);
    resolved r;
    ERL_NIF_TERM failed;
    if (unresolved(env, resolve_node(env, argv[0], argv[1], lock_mode::exclusive, r), atom_not_found, &failed))
        return failed;
    if (!set_element_at(r.store, r.n, index, argv[3])) {
        // The lock and the cursor are let go before the error is built; the tree is unchanged.
        r.release();
        return enif_make_badarg(env);
    }
    set_told(env, r, argv[0], argv[1]);
    return finish_write(env, r.lock, r.store, argv[0], atom_ok);
}
