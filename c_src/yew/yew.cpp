// Module entry, load callback and function table of yew_nif.
#include "../node/node.h"
#include "../store/atoms.h"
#include "../store/free_queue.h"
#include "../store/store.h"
#include "../store/term_size.h"
#include "file_name.h"
#include "nifs.h"
#include "resources.h"
#include "schedule.h"
#include "watch.h"


namespace {

// Load and upgrade: an upgrade takes the resource types over from the old
// copy of the library, so its stores and cursors live on.
int open_library(ErlNifEnv* env, ErlNifResourceFlags flags, ERL_NIF_TERM load_info) {
    ErlNifResourceType* root = enif_open_resource_type(env, nullptr, "root", yew_root_dtor, flags, nullptr);
    ErlNifResourceType* cursor = enif_open_resource_type(env, nullptr, "cursor", yew_cursor_dtor, flags, nullptr);
    if (!root || !cursor || !watch_load(env, flags)) return -1;
    yew_make_atoms(env);
    yew_root_type = root;
    yew_cursor_type = cursor;
    term_size_init();
    store_locks_load();
    yew_load_node_allocators(env);
    key_order_load(env);
    yew_load_index_modules(env);
    file_names_load(env, load_info);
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

// The function table, one row per entry of the function list. Every row
// starts on a normal scheduler (flags 0) and runs through scheduled_nif,
// which records the call so that it can continue itself on a dirty
// scheduler (schedule.h).
#define YEW_ROW(name, arity, fun) {#name, arity, scheduled_nif<#name, fun>, 0},

ErlNifFunc nif_funcs[] = {YEW_NIFS(YEW_ROW)};
#undef YEW_ROW

}  // namespace

ERL_NIF_INIT(yew_nif, nif_funcs, load, nullptr, upgrade, unload)
