// The per-call work budget: the one test of where long work may run.
#include "work_budget.h"

thread_local work_budget yew_budget __attribute__((tls_model("initial-exec"))) = {YEW_RING_STEPS, false, false, false};

namespace {

// A thread's kind never changes: asked of the runtime once per thread (a
// lookup of its thread-specific data), then read from initial-exec TLS.
thread_local int8_t thread_kind __attribute__((tls_model("initial-exec"))) = -1;

bool on_normal_scheduler() {
    if (thread_kind < 0) thread_kind = enif_thread_type() == ERL_NIF_THR_NORMAL_SCHEDULER ? 1 : 0;
    return thread_kind == 1;
}

}  // namespace

bool work_must_stay_short() { return yew_budget.bounded && on_normal_scheduler(); }

bool long_work_allowed() {
    if (!yew_budget.judged && work_must_stay_short()) {
        yew_budget.spent = true;
        yew_budget.steps = 1;  // every further step asks again
        return false;
    }
    yew_budget.steps = UINT32_MAX;
    return true;
}
