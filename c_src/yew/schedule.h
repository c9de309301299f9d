// Where a call runs: the one home for "continue on a dirty scheduler" and
// "what a call does when the store's lock is busy".
//
// A normal scheduler must not be held for more than about a millisecond, so
// a call there never waits for a store's lock and never does work that
// grows with the data: it re-runs itself whole on a dirty CPU scheduler,
// where waiting and long work are allowed. The rerun decodes its arguments
// and takes its locks afresh, so result and atomicity are those of a call
// that ran there from the start. A call that needs neither pays one branch.
#pragma once

#include <erl_nif.h>

#include <cstddef>
#include <cstdint>

#include "../children/children.h"
#include "../store/locks.h"
#include "../store/store.h"
#include "../store/term_size.h"
#include "../store/work_budget.h"
#include "aside.h"
#include "ring_aside.h"

using nif_function = ERL_NIF_TERM (*)(ErlNifEnv*, int, const ERL_NIF_TERM[]);


// The call running on this thread, set by the function table's wrapper so
// that code deep in a call can reschedule it; fun is null outside a
// wrapped call (a destructor, a row without the wrapper), and such code
// waits for locks instead.
struct current_call {
    const char* name;
    nif_function fun;
    int argc;
    const ERL_NIF_TERM* argv;
    bool rerun;  // to run again on this thread, once what it asked for is built aside
};
// Initial-exec TLS: a plain thread-pointer access, not a call, on every NIF call.
extern thread_local current_call yew_current_call __attribute__((tls_model("initial-exec")));

// A function-table row's name as a template argument.
template <size_t N>
struct nif_name {
    char text[N];
    constexpr nif_name(const char (&s)[N]) {
        for (size_t i = 0; i < N; i++) text[i] = s[i];
    }
};

// The function-table wrapper: records the call and gives it a fresh work
// budget, runs it, forgets it. A call continued on a dirty scheduler runs
// as the Dirty instance, and so does every run again on the same thread
// (which only a thread that may wait does).
template <nif_name Name, nif_function F, bool Dirty = false>
ERL_NIF_TERM scheduled_nif(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]) {
    yew_current_call = {Name.text, &scheduled_nif<Name, F, true>, argc, argv, false};
    if constexpr (Dirty)
        work_budget_start_dirty();
    else
        work_budget_start();
    ERL_NIF_TERM result = F(env, argc, argv);
    while (yew_current_call.rerun) {
        yew_current_call.rerun = false;
        if (yew_ring_walk_phase == ring_walk_phase::asked)
            walk_asked_ring(env);
        else if (yew_auto_index_phase == auto_index_phase::asked)
            build_asked_auto_index(env);
        work_budget_start_dirty();
        result = F(env, argc, argv);
    }
    if (yew_auto_index_phase != auto_index_phase::none) auto_index_forget();
    if (yew_ring_walk_phase != ring_walk_phase::none) ring_walk_forget();
    work_budget_end();
    yew_current_call.fun = nullptr;
    return result;
}

// True on a thread that must not wait or do long work: a normal scheduler
// running a call that can be rescheduled.
bool must_not_block();

// Re-runs the current call on a dirty CPU scheduler; the caller returns
// the result at once, having changed nothing (its lock guards release as
// it returns, before the rerun can start). A call that asked for an
// automatic index built aside, or for the rest of a long ring walk, runs
// again on this thread instead, once the function table's wrapper has
// done that aside; and so does one that found the lock busy while it holds
// where such a walk got to (a few times: ring_walk_wait_again).
ERL_NIF_TERM continue_dirty(ErlNifEnv* env);

// Continues with another function on a dirty CPU scheduler, given its own
// arguments (a write that ends with a compaction).
ERL_NIF_TERM continue_dirty_with(ErlNifEnv* env, const char* name, nif_function fun, int argc,
                                 const ERL_NIF_TERM argv[]);

// True when work of this size must leave this thread (large work on a
// normal scheduler); the caller then returns continue_dirty(env).
inline bool must_go_dirty(bool large) { return large && must_not_block(); }

// True when a term is too large to copy on this thread: the caller returns
// continue_dirty(env) before changing anything. Measuring stops at the
// limit, so it is cheap whatever the term.
inline bool term_must_go_dirty(ErlNifEnv* env, ERL_NIF_TERM t) {
    return must_go_dirty(term_exceeds(env, t, YEW_SMALL_TERM));
}

// Takes the store's lock in mode m. It waits only where waiting is allowed,
// and only for so long: a call on a normal scheduler spins some
// tens of microseconds, a call on a dirty scheduler sleeps under a millisecond;
// code outside a call (the freeing thread, a destructor) waits as long as
// it takes. false: the lock is busy and this thread must not wait longer;
// nothing is held and the caller returns continue_dirty(env), which queues
// the call again. Whoever takes the lock exclusively first unlinks the
// cursors whose destructors found it busy. A shared hold taken by a call
// on a dirty scheduler is marked a long read (store/brlock.h): readers
// that come meanwhile go on beside it, and writers wait for it.
[[nodiscard]] bool lock_store(store_lock& l, yew_root* store, lock_mode m);
// Between two exclusive slices of a long job, how long the job waits at
// most for the calls that slept waiting for the lock to take it first
// (store_lock::release_passing_turn): a woken sleeper is slower to come in
// than the job's next turn.
constexpr uint32_t SLICE_PASS_TURN_US = 200;
// Ends one exclusive slice of a long job on a thread that may sleep (a
// dirty scheduler, the freeing thread): releases the lock, passing the
// turn to the threads that slept for it; when there were any, the job then
// naps a moment, so that those woken late on a busy machine, and callers
// that spin for the lock, still find it free before the job's next slice.
void end_exclusive_slice(store_lock& l);
// A shared hold for one slice of a long read done in slices: as lock_store,
// but not marked long, so that a writer that comes meanwhile announces
// itself, goes in as the slice ends, and the next slice waits for it.
[[nodiscard]] bool lock_store_slice(store_lock& l, yew_root* store);
// How many times in a row a slice of work aside may find the store's lock
// busy for longer than a dirty scheduler waits before the work gives up
// its turn (starts over, or goes on from where it got to).
constexpr int SLICE_BUSY_TRIES = 16;
