// When a parent gets a meta record and when its automatic index comes and
// goes: the store's auto_index threshold, decided here and nowhere else.
#include "../store/store.h"
#include "../store/work_budget.h"
#include "meta.h"

namespace {

// With automatic indexing, a parent without meta record gets one when it
// has more children than this (half the smallest threshold).
constexpr uint32_t META_AT = 16;

}  // namespace

// The insertion that brings a parent to the automatic-index threshold
// builds the index over all its children.
bool children_insertions_build_large_index(const yew_root* store, const node* parent, uint32_t insertions) {
    const node_meta* meta = get_meta(parent);
    if (!store->auto_index || !meta || meta->index) return false;
    uint64_t most = uint64_t{meta->num} + insertions;
    return most >= store->auto_index && most > YEW_SMALL_WORK;
}

// The meta record, which keeps the count, comes at 17 children whatever
// the threshold: counting further on every insertion would walk the ring
// each time.
bool policy_wants_meta(const yew_root* store, uint32_t count) { return store->auto_index && count > META_AT; }

bool policy_wants_index(const yew_root* store, uint32_t count) {
    return store->auto_index && count >= store->auto_index;
}

thread_local auto_index_phase yew_auto_index_phase __attribute__((tls_model("initial-exec"))) = auto_index_phase::none;

namespace {

// This thread's call's automatic index built aside: for which parent of
// which store, the rings' stamp when it began, and the tries given up.
struct index_aside {
    yew_root* store = nullptr;
    node* parent = nullptr;
    rings_stamp stamp{};
    index_build build;
    int tries = 0;
};
thread_local index_aside aside;

}  // namespace

// Ready when the build is for this insertion (the call runs again with the
// same arguments) and the store's rings are as they were.
auto_index_way policy_index_aside(yew_root* store, node* parent, ERL_NIF_TERM key, node* before) {
    index_aside& a = aside;
    if (yew_auto_index_phase == auto_index_phase::built && a.store == store && a.parent == parent &&
        a.stamp == rings_stamp_of(store) && a.build.before == before && enif_is_identical(a.build.standin.key, key))
        return auto_index_way::ready;
    children_drop_built_index(a.build);
    if (a.tries >= ASIDE_TRIES || !work_can_run_again()) return auto_index_way::in_place;
    a.tries++;
    children_begin_index_for(parent, key, before, a.build);
    a.store = store;
    a.parent = parent;
    a.stamp = rings_stamp_of(store);
    yew_auto_index_phase = auto_index_phase::asked;
    work_budget_stop();
    return auto_index_way::asked;
}

void policy_index_linked(ErlNifEnv* env, yew_root* store, node* parent, node* child) {
    children_install_index_for(env, store, parent, aside.build, child);
    yew_auto_index_phase = auto_index_phase::tried;  // the call's end forgets the rest
}

auto_index_ask auto_index_asked() { return {aside.store, aside.stamp, &aside.build}; }

void auto_index_slices_done(bool built) {
    if (!built) children_drop_built_index(aside.build);
    yew_auto_index_phase = built ? auto_index_phase::built : auto_index_phase::tried;
}

void auto_index_forget() {
    children_drop_built_index(aside.build);
    aside = index_aside{};
    yew_auto_index_phase = auto_index_phase::none;
}

void policy_grown(ErlNifEnv* env, yew_root* store, node* parent) {
    if (!store->auto_index) return;
    if (node_meta* meta = get_meta(parent)) {
        if (!meta->index && policy_wants_index(store, meta->num)) children_create_index(store, parent, env, YEW_NONE);
        return;
    }
    uint32_t count = children_count(parent, META_AT);
    if (policy_wants_meta(store, count)) meta_create(store, parent, count);
}

// The ordered index finds the child by its key: stored keys are terms of
// the store's environment, which serves to read them. The automatic index
// goes when fewer than half the threshold are left.
void children_remove(yew_root* store, node* parent, node* child) {
    store_answers_changed(store);
    node_meta* meta = get_meta(parent);
    if (meta) indexes_remove(store->env, meta, child);
    compaction_child_leaving(store, parent, child);
    ring_unlink(parent, child);
    if (meta && store->auto_index && meta->num < store->auto_index / 2) children_destroy_index(store, parent);
}
