// Module entry, load callback and function table of yew_nif.
#include "../node/node.h"
#include "../store/atoms.h"
#include "../store/store.h"
#include "../store/term_size.h"
#include "nifs.h"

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

int load(ErlNifEnv* env, void**, ERL_NIF_TERM load_info) {
    ErlNifResourceType* root = enif_open_resource_type(env, nullptr, "root", yew_root_dtor, ERL_NIF_RT_CREATE, nullptr);
    ErlNifResourceType* cursor =
        enif_open_resource_type(env, nullptr, "cursor", yew_cursor_dtor, ERL_NIF_RT_CREATE, nullptr);
    if (!root || !cursor) return -1;
    yew_make_atoms(env);
    yew_root_type = root;
    yew_cursor_type = cursor;
    term_size_init();
    store_locks_load();
    yew_load_node_allocators(env);
    yew_load_index_modules(env);
    introspect_load(env, load_info);
    return 0;
}

ErlNifFunc nif_funcs[] = {
    {"new", 1, nif_new, 0},
    {"gc", 1, nif_gc, 0},
    {"insert", 2, nif_insert, 0},
    {"insert", 3, nif_insert, 0},
    {"insertr", 2, nif_insertr, 0},
    {"set", 3, nif_set, 0},
    {"set_element", 4, nif_set_element, 0},
    {"move", 3, nif_move, 0},
    {"lookup", 1, nif_lookup, 0},
    {"lookup", 2, nif_lookup, 0},
    {"lookup_value", 1, nif_lookup_value, 0},
    {"lookup_value", 2, nif_lookup_value, 0},
    {"lookup_element", 2, nif_lookup_element, 0},
    {"lookup_element", 3, nif_lookup_element, 0},
    {"child", 2, nif_child2, 0},
    {"child", 3, nif_child3, 0},
    {"parent", 1, nif_parent, 0},
    {"children", 2, nif_children, 0},
    {"num_children", 2, nif_num_children, 0},
    {"exists", 2, nif_exists, 0},
    {"delete", 2, nif_delete, 0},
    {"get_meta", 3, nif_get_meta, 0},
    {"set_meta", 4, nif_set_meta, 0},
    {"create_index", 3, nif_create_index, 0},
    {"destroy_index", 2, nif_destroy_index, 0},
    {"create_secondary_index", 3, nif_create_secondary_index, 0},
    {"cursor", 1, nif_cursor, 0},
    {"cursor_path", 2, nif_cursor_path2, 0},
    {"cursor_path", 1, nif_cursor_path1, 0},
    {"cursor_cache", 1, nif_cursor_cache, 0},
    {"next", 1, nif_next1, 0},
    {"next", 2, nif_next2, 0},
    {"prev", 1, nif_prev1, 0},
    {"prev", 2, nif_prev2, 0},
    {"is_root", 1, nif_is_root, 0},
    {"is_cursor", 1, nif_is_cursor, 0},
    {"is_valid", 1, nif_is_valid, 0},
    {"to_term", 1, nif_to_term, 0},
    {"to_term", 2, nif_to_term, 0},
    {"dbg_print", 1, nif_dbg_print, 0},
    {"dbg_print", 2, nif_dbg_print, 0},
    {"cmp_keys", 3, nif_cmp_keys, 0},
    {"info", 1, nif_info, 0},
    // Extensions beside the 43 functions above.
    {"update_counter", 3, nif_update_counter, 0},
    {"batch", 2, nif_batch, 0},
    {"put", 3, nif_put, 0},
    {"memory", 1, nif_memory, 0},
};
static_assert(sizeof(nif_funcs) / sizeof(nif_funcs[0]) == 43 + 4, "the module has 43 functions and 4 extensions");

}  // namespace

ERL_NIF_INIT(yew_nif, nif_funcs, load, nullptr, nullptr, nullptr)
