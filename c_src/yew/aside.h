// Index builds aside: the long part of a build over a parent's children
// done in slices of short shared holds of the store's lock (about a
// millisecond of work each), released between them so that waiting writers
// go in, each slice first checking that the store's rings are as they were
// when the build began; the index is then put in place under one short
// exclusive hold, after the same check. create_index/3 and the insertion
// that brings a large parent to its automatic index build this way.
#pragma once

#include <erl_nif.h>

#include "../children/children.h"
#include "../store/store.h"

// How a run of slices ended: the build is complete; the rings changed (the
// build is to be dropped); or the lock stayed busy longer than this thread
// may wait (the build is to be dropped and the call continue on a dirty
// scheduler).
enum class slices_end { built, changed, busy };

// The rest of a build begun under a hold of store's lock that read stamp.
// Runs on a dirty scheduler, holding no lock when called.
slices_end build_in_slices(ErlNifEnv* env, yew_root* store, const rings_stamp& stamp, index_build& b);

// After a run of the current call that asked for the automatic index of a
// large parent (children_find_or_insert) and returned continue_dirty(env):
// builds it aside in slices, or gives the try up. The call then runs again
// on this thread.
void build_asked_auto_index(ErlNifEnv* env);
