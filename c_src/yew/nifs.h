// The native functions of the module yew_nif, declared from the function
// list (nif_list.h); each definition file defines its own with YEW_NIF.
#pragma once

#include <erl_nif.h>

#include "nif_list.h"

#define YEW_NIF(name) ERL_NIF_TERM name(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])

// Rows that share an implementation declare it again, which is allowed.
#define YEW_DECLARE_NIF(name, arity, fun) YEW_NIF(fun);
YEW_NIFS(YEW_DECLARE_NIF)
#undef YEW_DECLARE_NIF
