// Targets, key paths and the resolvers that turn them into nodes under the
// right locks.
#pragma once

#include "../node/node.h"
#include "../store/locks.h"
#include "../store/store.h"
#include "resources.h"
#include "schedule.h"

// What a key path's list is: a proper list, not one, or (on a thread that
// must not do long work) longer than the limit it was measured against,
// which is then counted no further.
enum class path_kind { proper, improper, too_long };

// The length of a key path in *len, counting at most limit + 1 elements on
// a thread that must not do long work.
path_kind path_length(ErlNifEnv* env, ERL_NIF_TERM list, long limit, long* len);

// A key path read into an array from its last element: entry 0 is the key
// one level below the start, entry n-1 the head of the list. Ordinary paths
// live in the inline storage; longer ones on the heap. On a thread that
// must not do long work a path of more than YEW_SMALL_WORK keys is not
// read (too_long): the call continues on a dirty scheduler.
class key_array {
public:
    key_array() = default;
    key_array(const key_array&) = delete;
    key_array& operator=(const key_array&) = delete;
    ~key_array() {
        if (keys_ != inline_) enif_free(keys_);
    }

    path_kind read(ErlNifEnv* env, ERL_NIF_TERM list);
    long size() const { return n_; }
    const ERL_NIF_TERM* data() const { return keys_; }
    ERL_NIF_TERM operator[](long i) const { return keys_[i]; }

private:
    static constexpr unsigned INLINE = 32;
    ERL_NIF_TERM inline_[INLINE];
    ERL_NIF_TERM* keys_ = inline_;
    long n_ = 0;
};

// How a resolver ends. malformed: a bad target or path (badarg); no_node:
// the node is not there, or a cursor has lost its position; found: the node,
// with its locks, is in the resolved record. busy: the store's lock was busy
// on a thread that must not wait; large: the path, or the walk down it, is
// more work than this thread may do. For busy and large nothing is held and
// nothing changed, and the call is to continue on a dirty scheduler.
enum class resolve_outcome { malformed, no_node, found, busy, large };

// What a resolver hands back on "found". It owns the locks it holds: the
// cursor's mutex is released before the store's lock (member order).
struct resolved {
    store_lock lock;
    mutex_lock cursor_lock;
    yew_root* store = nullptr;
    node* n = nullptr;  // the node, or the parent for resolve_parent
    yew_cursor* cursor = nullptr;
    chain_place place;  // where n stands in the cursor's chain
    ERL_NIF_TERM last_key = YEW_NONE;

    void release() {
        cursor_lock.release();
        lock.release();
    }
    void release_cursor() { cursor_lock.release(); }
};

// The nodes a walk from the top passed on its way to a parent, kept for the
// next walk down identical keys (a manager's walk asks under one table
// again and again), and the get-next answer last given there. It holds for
// the store and answers count it was taken at: nothing on the way has gone
// since, and each node is the only child of its parent that compares equal
// to its key, so identical keys find the same nodes (an insertion adds no
// child equal to one that is there).
struct parent_memo {
    static constexpr long CAPACITY = 8;
    const yew_root* store = nullptr;
    uint64_t id = 0;
    uint64_t answers = 0;
    long depth = -1;  // levels from the top to the parent; -1: none held
    node* path[CAPACITY];
    next_hint child;

    bool current(const yew_root* s) const { return s == store && s->id == id && s->answers == answers; }
    // Holds nothing, for store s as it is now.
    void retake(const yew_root* s) {
        store = s;
        id = s->id;
        answers = s->answers;
        depth = -1;
        child = next_hint();
    }
};

// Walks n keys through the cursor's cached chain, from its current node or,
// absolute, from the top node (n -1, relative: to the current node's
// parent). A walk that succeeds leaves the nodes it passed in the chain,
// and where the node it reached stands there in *place_out; one that fails
// (null) leaves the cursor exactly as it was. An absolute walk also fails
// when the node lies below the chain's capacity, since it is made to place
// the cursor there. Needs the cursor's mutex.
node* cursor_walk(ErlNifEnv* env, yew_root* store, yew_cursor* c, const ERL_NIF_TERM* keys, long n,
                  chain_place* place_out, bool create, bool absolute);

resolve_outcome resolve_node(ErlNifEnv* env, ERL_NIF_TERM target, ERL_NIF_TERM path, lock_mode mode, resolved& r);
resolve_outcome resolve_node_at_cursor(ErlNifEnv* env, ERL_NIF_TERM target, ERL_NIF_TERM path, lock_mode mode,
                                       resolved& r);
resolve_outcome resolve_parent(ErlNifEnv* env, ERL_NIF_TERM target, ERL_NIF_TERM path, lock_mode mode, resolved& r,
                               parent_memo* memo = nullptr);

// The resolvers in two steps, for calls that take the store's lock
// themselves (batch/2 takes it once for all its operations). read_target
// reads the key array and names the store, before any lock; locate_node and
// locate_parent do the resolvers' work once the caller holds the store's
// lock, with the same outcomes, and release only the cursor's mutex on "no
// node" when r.lock was never taken.
resolve_outcome read_target(ErlNifEnv* env, ERL_NIF_TERM target, ERL_NIF_TERM path, key_array& keys, yew_root** store,
                            yew_cursor** cursor);
resolve_outcome locate_node(ErlNifEnv* env, yew_root* store, yew_cursor* cursor, const key_array& keys,
                            bool keep_cursor, resolved& r);
// With a memo, a store target's parent is taken from it when it is current
// for the store and holds the path's keys, and a walk that passes only such
// nodes as it can hold is left in it.
resolve_outcome locate_parent(ErlNifEnv* env, yew_root* store, yew_cursor* cursor, const key_array& keys, resolved& r,
                              parent_memo* memo = nullptr);

// Whether a resolver's outcome sends the call to a dirty scheduler.
inline bool resolve_moves(resolve_outcome outcome) {
    return outcome == resolve_outcome::busy || outcome == resolve_outcome::large;
}

// For a resolver's outcome other than "found": the call's result, badarg for
// malformed arguments, the rescheduled call when the lock was busy or the
// work large, or the call's own no-node result, in *result; true then.
inline bool unresolved(ErlNifEnv* env, resolve_outcome outcome, ERL_NIF_TERM no_node, ERL_NIF_TERM* result) {
    if (outcome == resolve_outcome::found) return false;
    if (resolve_moves(outcome))
        *result = continue_dirty(env);
    else
        *result = outcome == resolve_outcome::malformed ? enif_make_badarg(env) : no_node;
    return true;
}

// Whether the keys of a path, copied into the store as new nodes' keys,
// make more terms than this thread may copy (they count on to the words
// already taken, *words, which grows by theirs).
bool keys_exceed(ErlNifEnv* env, const key_array& keys, uint32_t* words);

// After resolve_parent through a cursor: the child named by the last key
// when the cursor's chain already holds it, else null. Needs the cursor's
// mutex.
node* cached_child(const resolved& r);

// Walks keys[0..n) down from the store's top node by plain lookups.
node* walk_from_top(ErlNifEnv* env, yew_root* store, const ERL_NIF_TERM* keys, long n);

// A tuple of immediates, or of immediates and such tuples (a record of
// small fields, the usual value), made anew in env from its elements: fewer
// runtime calls than a general copy, which measures the term first. False,
// with nothing made, for any other term.
bool copy_small_tuple(ErlNifEnv* env, ERL_NIF_TERM t, ERL_NIF_TERM* copy);

// A stored term copied into the caller's environment. An immediate term is
// its own copy in every environment, so it needs no runtime call.
inline ERL_NIF_TERM copy_out(ErlNifEnv* env, ERL_NIF_TERM t) {
    if (is_immediate(t)) return t;
    ERL_NIF_TERM copy;
    return copy_small_tuple(env, t, &copy) ? copy : enif_make_copy(env, t);
}
