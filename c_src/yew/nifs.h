// The native functions of the module yew_nif, one per function-table row
// (rows of two arities that share a function appear once).
#pragma once

#include <erl_nif.h>

#define YEW_NIF(name) ERL_NIF_TERM name(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])

YEW_NIF(nif_new);
YEW_NIF(nif_gc);
YEW_NIF(nif_insert);
YEW_NIF(nif_insertr);
YEW_NIF(nif_set);
YEW_NIF(nif_set_element);
YEW_NIF(nif_move);
YEW_NIF(nif_lookup);
YEW_NIF(nif_lookup_value);
YEW_NIF(nif_lookup_element);
YEW_NIF(nif_child2);
YEW_NIF(nif_child3);
YEW_NIF(nif_parent);
YEW_NIF(nif_children);
YEW_NIF(nif_num_children);
YEW_NIF(nif_exists);
YEW_NIF(nif_delete);
YEW_NIF(nif_get_meta);
YEW_NIF(nif_set_meta);
YEW_NIF(nif_create_index);
YEW_NIF(nif_destroy_index);
YEW_NIF(nif_create_secondary_index);
YEW_NIF(nif_cursor);
YEW_NIF(nif_cursor_path2);
YEW_NIF(nif_cursor_path1);
YEW_NIF(nif_cursor_cache);
YEW_NIF(nif_next1);
YEW_NIF(nif_next2);
YEW_NIF(nif_prev1);
YEW_NIF(nif_prev2);
YEW_NIF(nif_is_root);
YEW_NIF(nif_is_cursor);
YEW_NIF(nif_is_valid);
YEW_NIF(nif_to_term);
YEW_NIF(nif_dbg_print);
YEW_NIF(nif_cmp_keys);
YEW_NIF(nif_info);
YEW_NIF(nif_update_counter);
YEW_NIF(nif_batch);
YEW_NIF(nif_put);
YEW_NIF(nif_memory);
