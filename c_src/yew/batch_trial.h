// The decoded operations of batch/2,3, and the trial of an all-or-none
// batch: what each op would give, worked out on the tree as it is before
// any of them changes it.
#pragma once

#include "paths.h"

enum op_kind { OP_INSERT, OP_INSERTR, OP_PUT, OP_SET, OP_SET_ELEMENT, OP_DELETE };

struct batch_op {
    op_kind kind;
    int index;           // set_element's element, from 1
    ERL_NIF_TERM term;   // the op as given
    ERL_NIF_TERM path;   // a proper list
    ERL_NIF_TERM value;  // YEW_NONE for insert/2, insertr and delete
    ERL_NIF_TERM result;
    ErlNifEnv* old_env;  // an environment a whole-tree delete let go
};

// Runs the ops in order over a record of what the ops before each would
// have made, set and deleted, reading the tree but changing nothing, not
// even a cursor's chain. Returns the index (from 0) of the first op whose
// result would not be ok, with that result in its op's result field; or
// n when every op would give ok. The caller holds the store's lock
// exclusively. The walks take ring steps from the call's work budget: when
// it ran out (work_budget_spent()) the answer means nothing, and the call
// continues on a dirty scheduler.
unsigned batch_trial(ErlNifEnv* env, yew_root* store, yew_cursor* cursor, batch_op* ops, unsigned n);
