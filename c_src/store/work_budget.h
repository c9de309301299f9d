// The work a call may still do on this thread before it must ask whether
// it may go on: a count of ring steps, which every walk of a parent's
// children takes from. A call on a normal scheduler that runs out stops its
// walk before it has changed anything and marks the budget spent; the call
// then continues on a dirty scheduler, where the budget has no end.
#pragma once

#include <erl_nif.h>

#include <cstdint>

// How much a call may do on a normal scheduler; more goes to a dirty one.
// Nodes visited (about a millisecond of the slowest per-node work, a term
// copy), and keys in a path.
constexpr uint32_t YEW_SMALL_WORK = 2000;
// Heap words of the terms copied (a value stored, the keys of a path made):
// 16k words take well under a millisecond.
constexpr uint32_t YEW_SMALL_TERM = 16384;
// Ring steps: a few hundred microseconds of walking a ring of plain keys.
constexpr uint32_t YEW_RING_STEPS = 16384;

struct work_budget {
    uint32_t steps;  // steps left before the thread is asked again
    bool bounded;    // the call can be moved (the function table's wrapper sets it)
    bool spent;      // a walk stopped for want of steps
    bool judged;     // the work ahead was judged small in advance: it goes on to its end
};
// Initial-exec TLS: a plain thread-pointer access, not a call.
extern thread_local work_budget yew_budget __attribute__((tls_model("initial-exec")));

// A call of the function table starts with a full budget, and ends with
// none to account for.
inline void work_budget_start() { yew_budget = {YEW_RING_STEPS, true, false, false}; }
// A call continued on a dirty scheduler, where no walk runs out: the
// budget counts only the steps after which a long walk that can go on
// aside asks for that (children.h), so that it holds the store's lock
// for few of them first.
constexpr uint32_t YEW_DIRTY_RING_STEPS = YEW_RING_STEPS / 16;
inline void work_budget_start_dirty() { yew_budget = {YEW_DIRTY_RING_STEPS, true, false, false}; }
inline void work_budget_end() { yew_budget.bounded = false; }

// True on a thread that must not do long work: a normal scheduler running
// a call that can be moved.
bool work_must_stay_short();

// Whether this thread may go on with long work. On a thread that must not
// do it the budget is marked spent (and stays so for every further step),
// and the caller stops before changing anything; elsewhere the budget is
// renewed without end.
bool long_work_allowed();

// Whether this thread may do work of this size.
inline bool work_allowed(bool large) { return !large || long_work_allowed(); }

// Takes one ring step; false when the walk must stop.
inline bool ring_step() { return --yew_budget.steps != 0 || long_work_allowed(); }

// Takes n steps at once; false (the budget spent) when they are more than
// this thread may take.
inline bool take_steps(uint32_t n) {
    if (n < yew_budget.steps) {
        yew_budget.steps -= n;
        return true;
    }
    return long_work_allowed();
}

// Work that was judged small before it began, and that cannot stop half-way
// (the ops of a batch): while the guard lives, walks and large steps are not
// refused.
class judged_work {
public:
    judged_work() { yew_budget.judged = true; }
    judged_work(const judged_work&) = delete;
    judged_work& operator=(const judged_work&) = delete;
    ~judged_work() { yew_budget.judged = false; }
};

// Whether the call may stop before it has changed anything and run again:
// a call of the function table, but not the ops of a batch (judged work).
inline bool work_can_run_again() { return yew_budget.bounded && !yew_budget.judged; }

// Stops the call's work as a spent budget does, before it changed anything:
// the caller continues it elsewhere.
inline void work_budget_stop() { yew_budget.spent = true; }

// Whether a walk of this call stopped for want of steps: a null result then
// means "too much work here", not "not there".
inline bool work_budget_spent() { return yew_budget.spent; }
