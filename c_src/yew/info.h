// info/1's property list, which the dump prints too.
#pragma once

#include <erl_nif.h>

#include "../store/store.h"

// The caller holds the store's lock.
ERL_NIF_TERM store_info(ErlNifEnv* env, yew_root* store);
