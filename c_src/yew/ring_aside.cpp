// Long walks along a ring, in slices of short shared holds.
#include "ring_aside.h"

#include "schedule.h"

namespace {

// Ring steps per slice: some tens of microseconds of comparing keys, so
// that a writer that comes meanwhile (and the readers that queue behind
// it) mostly gets in while it still spins on its normal scheduler.
constexpr uint32_t RING_WALK_SLICE = YEW_RING_STEPS / 16;

}  // namespace

void walk_asked_ring(ErlNifEnv* env) {
    yew_root* store = ring_walk_store();
    ring_slice last = ring_slice::more;
    for (int busy = 0; last == ring_slice::more && busy < SLICE_BUSY_TRIES;) {
        store_lock lock;
        if (lock_store_slice(lock, store)) {
            busy = 0;
            last = ring_walk_slice(env, RING_WALK_SLICE);
        } else {
            busy++;
        }
    }
    ring_walk_slices_done(last);
}
