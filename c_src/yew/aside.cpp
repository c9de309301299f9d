// Index builds aside, in slices of short shared holds.
#include "aside.h"

#include "schedule.h"

namespace {

// Children taken by each part of a slice (the count, each index kind, the
// float keys): about a hundred microseconds of hashing and filing them, so
// that a writer that comes meanwhile mostly gets in while it still spins
// on its normal scheduler.
constexpr uint32_t ASIDE_SLICE = YEW_RING_STEPS / 64;

}  // namespace

slices_end build_in_slices(ErlNifEnv* env, yew_root* store, const rings_stamp& stamp, index_build& b) {
    for (;;) {
        children_build_unlocked(b);
        store_lock lock;
        if (!lock_store_slice(lock, store)) return slices_end::busy;
        if (rings_stamp_of(store) != stamp) return slices_end::changed;
        if (children_build_index(env, b, ASIDE_SLICE)) return slices_end::built;
    }
}

void build_asked_auto_index(ErlNifEnv* env) {
    auto_index_ask ask = auto_index_asked();
    auto_index_slices_done(build_in_slices(env, ask.store, ask.stamp, *ask.build) == slices_end::built);
}
