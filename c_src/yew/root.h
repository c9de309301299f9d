// Store roots: what the other calls need of their creation.
#pragma once

#include "../node/node.h"
#include "../store/store.h"

// A fresh top node: a ring of one with the key root (a new store, and a
// store whose whole tree was deleted).
node* make_top(yew_root* store);
