// Module entry, load callback and function table of yew_nif.
#include "../node/node.h"
#include "../store/atoms.h"
#include "../store/free_queue.h"
#include "../store/store.h"
#include "../store/term_size.h"
#include "nifs.h"
#include "resources.h"
#include "schedule.h"

#define YEW_DEFINE_ATOM(name) ERL_NIF_TERM atom_##name;
YEW_ATOMS(YEW_DEFINE_ATOM)
#undef YEW_DEFINE_ATOM

ErlNifResourceType* yew_root_type;
ErlNifResourceType* yew_cursor_type;

void yew_make_atoms(ErlNifEnv* env) {
#define YEW_MAKE_ATOM(name) atom_##name = enif_make_atom(env, #name);
    YEW_ATOMS(YEW_MAKE_ATOM)
#undef YEW_MAKE_ATOM
}

void introspect_load(ErlNifEnv* env, ERL_NIF_TERM file_name_encoding);

namespace {

// Load and upgrade: an upgrade takes the resource types over from the old
// copy of the library, so its stores and cursors live on.
int open_library(ErlNifEnv* env, ErlNifResourceFlags flags, ERL_NIF_TERM load_info) {
    ErlNifResourceType* root = enif_open_resource_type(env, nullptr, "root", yew_root_dtor, flags, nullptr);
    ErlNifResourceType* cursor = enif_open_resource_type(env, nullptr, "cursor", yew_cursor_dtor, flags, nullptr);
    if (!root || !cursor) return -1;
    yew_make_atoms(env);
    yew_root_type = root;
    yew_cursor_type = cursor;
    term_size_init();
    store_locks_load();
    yew_load_node_allocators(env);
    yew_load_index_modules(env);
    introspect_load(env, load_info);
    free_queue_start();
    return 0;
}

int load(ErlNifEnv* env, void**, ERL_NIF_TERM load_info) { return open_library(env, ERL_NIF_RT_CREATE, load_info); }

int upgrade(ErlNifEnv* env, void**, void**, ERL_NIF_TERM load_info) {
    return open_library(env, static_cast<ErlNifResourceFlags>(ERL_NIF_RT_CREATE | ERL_NIF_RT_TAKEOVER), load_info);
}

// The old code is purged: stores it dropped may still be being freed by
// the library's thread, which must finish before the library goes.
void unload(ErlNifEnv*, void*) { free_queue_stop(); }

// Every row runs through scheduled_nif, which records the call so that it
// can continue itself on a dirty scheduler (schedule.h).
#define YEW_ROW(name, arity, fun) {name, arity, scheduled_nif<name, fun>, 0}

ErlNifFunc nif_funcs[] = {
    YEW_ROW("new", 1, nif_new),
    YEW_ROW("gc", 1, nif_gc),
    YEW_ROW("insert", 2, nif_insert),
    YEW_ROW("insert", 3, nif_insert),
    YEW_ROW("insertr", 2, nif_insertr),
    YEW_ROW("set", 3, nif_set),
    YEW_ROW("set_element", 4, nif_set_element),
    YEW_ROW("move", 3, nif_move),
    YEW_ROW("lookup", 1, nif_lookup),
    YEW_ROW("lookup", 2, nif_lookup),
    YEW_ROW("lookup_value", 1, nif_lookup_value),
    YEW_ROW("lookup_value", 2, nif_lookup_value),
    YEW_ROW("lookup_element", 2, nif_lookup_element),
    YEW_ROW("lookup_element", 3, nif_lookup_element),
    YEW_ROW("child", 2, nif_child2),
    YEW_ROW("child", 3, nif_child3),
    YEW_ROW("parent", 1, nif_parent),
    YEW_ROW("children", 2, nif_children),
    YEW_ROW("num_children", 2, nif_num_children),
    YEW_ROW("exists", 2, nif_exists),
    YEW_ROW("delete", 2, nif_delete),
    YEW_ROW("get_meta", 3, nif_get_meta),
    YEW_ROW("set_meta", 4, nif_set_meta),
    YEW_ROW("create_index", 3, nif_create_index),
    YEW_ROW("destroy_index", 2, nif_destroy_index),
    YEW_ROW("create_secondary_index", 3, nif_create_secondary_index),
    YEW_ROW("cursor", 1, nif_cursor),
    YEW_ROW("cursor_path", 2, nif_cursor_path2),
    YEW_ROW("cursor_path", 1, nif_cursor_path1),
    YEW_ROW("cursor_cache", 1, nif_cursor_cache),
    YEW_ROW("next", 1, nif_next1),
    YEW_ROW("next", 2, nif_next2),
    YEW_ROW("prev", 1, nif_prev1),
    YEW_ROW("prev", 2, nif_prev2),
    YEW_ROW("is_root", 1, nif_is_root),
    YEW_ROW("is_cursor", 1, nif_is_cursor),
    YEW_ROW("is_valid", 1, nif_is_valid),
    YEW_ROW("to_term", 1, nif_to_term),
    YEW_ROW("to_term", 2, nif_to_term),
    YEW_ROW("dbg_print", 1, nif_dbg_print),
    YEW_ROW("dbg_print", 2, nif_dbg_print),
    YEW_ROW("cmp_keys", 3, nif_cmp_keys),
    YEW_ROW("info", 1, nif_info),
    // Extensions beside the 43 functions above.
    YEW_ROW("update_counter", 3, nif_update_counter),
    YEW_ROW("batch", 2, nif_batch),
    YEW_ROW("put", 3, nif_put),
    YEW_ROW("memory", 1, nif_memory),
};
static_assert(sizeof(nif_funcs) / sizeof(nif_funcs[0]) == 43 + 4, "the module has 43 functions and 4 extensions");

}  // namespace

ERL_NIF_INIT(yew_nif, nif_funcs, load, nullptr, upgrade, unload)
