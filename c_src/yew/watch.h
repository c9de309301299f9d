// Watches on subtrees (watch/3, unwatch/2): the store's registry of them,
// and the record of the changes that each write makes under a watched node.
//
// A store without watches has a null registry, so a write pays one test of
// that word. With watches, a write finds the nodes from the top down to the
// node it changed (nodes never change parent, so these are its ancestors
// for good) and looks each up in the registry's table of watched nodes:
// the cost grows with the path, not with the number of watches. The events
// go into the call's outbox, which builds one message per watcher in an
// environment of its own and sends them once the store's lock is released.
#pragma once

#include "../node/node.h"
#include "../store/stack.h"
#include "../store/store.h"
#include "paths.h"

// The messages of one write call. Declared before the guard of the store's
// lock, it sends after the lock is released: every write call keeps one,
// and the hooks below reach it through the thread (one call at a time runs
// on a thread). A call with nothing to tell allocates nothing. Calls that
// tell something take a turn under the lock and are sent in that order,
// so a watcher hears of writes in the order they were made, whichever
// writer's call gets to send first.
struct watch_record;
struct watch_post;

// What a call sends one watcher: its events (newest first until sent), in
// the calling process's environment, and whether the watch ended.
struct watch_letter {
    watch_record* w;
    ERL_NIF_TERM ref;  // the watch's term: it keeps the watch's memory
    ErlNifPid pid;
    ERL_NIF_TERM events;
    bool ended;
};

class watch_outbox {
public:
    explicit watch_outbox(ErlNifEnv* env) : env_(env), outer_(current_) { current_ = this; }
    watch_outbox(const watch_outbox&) = delete;
    watch_outbox& operator=(const watch_outbox&) = delete;
    ~watch_outbox() {
        current_ = outer_;
        if (post_) send();
    }

    // The outbox of the call running on this thread, or null.
    static watch_outbox* current() { return current_; }
    // The letter for w in this call (made on first use), and the
    // environment its events are built in.
    watch_letter& letter_for(watch_record* w);
    ErlNifEnv* env() const { return env_; }

private:
    void send();
    // Initial-exec TLS: a plain thread-pointer access, not a call.
    static thread_local watch_outbox* current_ __attribute__((tls_model("initial-exec")));
    static constexpr unsigned INLINE = 2;
    ErlNifEnv* env_;
    watch_outbox* outer_;
    watch_post* post_ = nullptr;
    uint64_t turn_ = 0;
    watch_letter inline_[INLINE];
    watch_letter* letters_ = inline_;
    unsigned count_ = 0;
    unsigned capacity_ = INLINE;
};

// The nodes from the top down to a written node, as a write's own walk
// met them (so that the hooks need not walk again).
using watch_path = walk_stack<node*, 32>;

// The hooks, each under the store's lock held exclusively, with the
// write's start (the cursor, or null for the top) and its path; none takes
// a cursor's mutex that the caller still holds. A write that nobody
// watches returns from the inline test.
//
// After keys (or the path list) named a node and the write made the last
// `made` nodes of it and, with `set`, stored its value.
// A write from the top that recorded its walk passes it as `walked`.
void watch_written_keys(ErlNifEnv* env, yew_root* store, yew_cursor* cursor, const key_array& keys,
                        const watch_path* walked, long made, bool set);
void watch_written_path(ErlNifEnv* env, yew_root* store, yew_cursor* cursor, ERL_NIF_TERM path, long made, bool set);
inline void watch_written(ErlNifEnv* env, yew_root* store, yew_cursor* cursor, const key_array& keys,
                          const watch_path* walked, long made, bool set) {
    if (store->watches) watch_written_keys(env, store, cursor, keys, walked, made, set);
}
inline void watch_written(ErlNifEnv* env, yew_root* store, yew_cursor* cursor, ERL_NIF_TERM path, long made,
                          bool set) {
    if (store->watches) watch_written_path(env, store, cursor, path, made, set);
}

// Before the node keys name is deleted: the watches above it hear of the
// delete, those on it and below it end (the empty path from the top ends
// every watch).
void watch_deleting_keys(ErlNifEnv* env, yew_root* store, yew_cursor* cursor, const key_array& keys);
inline void watch_deleting(ErlNifEnv* env, yew_root* store, yew_cursor* cursor, const key_array& keys) {
    if (store->watches) watch_deleting_keys(env, store, cursor, keys);
}

// A change to the node the path names that leaves its subtree's nodes and
// values as they are.
enum class watch_change { move, sort_order, index };
// The child the path names moved among its siblings (told to the watches
// above it); its parent's sort order became `order` (a sort-order atom)
// or its index came or went (true or false), told to the watches on it and
// above it.
void watch_changed_path(ErlNifEnv* env, yew_root* store, yew_cursor* cursor, ERL_NIF_TERM path, watch_change kind,
                        ERL_NIF_TERM detail);
inline void watch_changed(ErlNifEnv* env, yew_root* store, yew_cursor* cursor, ERL_NIF_TERM path,
                          watch_change kind, ERL_NIF_TERM detail) {
    if (store->watches) watch_changed_path(env, store, cursor, path, kind, detail);
}

// The watches of a store, counted for info/1 (those whose process has gone
// are not); under the store's lock.
size_t watch_count(const yew_root* store);
// The atom of info/1's entry {watches, N}.
ERL_NIF_TERM watch_atom();

// From the load callback: the watch resource type and the atoms of the
// messages.
bool watch_load(ErlNifEnv* env, ErlNifResourceFlags flags);
