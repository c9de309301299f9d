// Giving back the blocks of a detached subtree after the call that
// detached it has released the store's lock.
#pragma once

#include "../node/node.h"
#include "../store/store.h"

// Gives back the blocks of a detached subtree in slices, each under the
// store's exclusive lock, so that other calls run in between. Call it with
// the lock released. No slice ever runs without the lock: when this thread
// may not wait for it any longer (a normal scheduler, or a dirty one whose
// wait ran out), the library's freeing thread takes over the rest, keeping
// the store alive until it is done.
void free_in_slices(yew_root* store, node* detached);
// The same for several detached subtrees, taken off the stack.
void free_in_slices(yew_root* store, walk_stack<node*>& detached);
