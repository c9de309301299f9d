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
