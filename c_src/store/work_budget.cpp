// The per-call work budget: the one test of where long work may run.
#include "work_budget.h"

thread_local work_budget yew_budget __attribute__((tls_model("initial-exec"))) = {YEW_RING_STEPS, false, false, false, false};

bool work_must_stay_short() {
    return yew_budget.bounded && (yew_budget.short_only || enif_thread_type() == ERL_NIF_THR_NORMAL_SCHEDULER);
}

bool long_work_allowed() {
    if (!yew_budget.judged && work_must_stay_short()) {
        yew_budget.spent = true;
        yew_budget.steps = 1;  // every further step asks again
        return false;
    }
    yew_budget.steps = UINT32_MAX;
    return true;
}
