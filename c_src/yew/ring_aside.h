// Long walks along a ring done aside (children.h, "Long walks continued
// aside"): the rest of a walk that a call asked for, in slices of short
// shared holds of the store's lock, released between them so that waiting
// writers go in.
#pragma once

#include <erl_nif.h>

// After a run of the current call whose walk asked for its rest and
// returned continue_dirty(env): walks it aside, as far as the store lets
// it. The call then runs again on this thread. Holds no lock when called.
void walk_asked_ring(ErlNifEnv* env);
