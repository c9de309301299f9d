// The functions of the module yew_nif, one row each: X(name, arity,
// implementation). Rows of two arities may share an implementation, which
// tells them apart by argc.
//
// This is the only list of them. It makes the declarations (nifs.h), the
// function table (yew.cpp) and the module's -export and -nifs attributes,
// which build.sh writes from it through the preprocessor (nif_attributes.h);
// so the file includes nothing and holds only the list.
#pragma once

// clang-format off
#define YEW_NIFS(X)                                         \
    X(new,                    1, nif_new)                   \
    X(gc,                     1, nif_gc)                    \
    X(insert,                 2, nif_insert)                \
    X(insert,                 3, nif_insert)                \
    X(insertr,                2, nif_insertr)               \
    X(set,                    3, nif_set)                   \
    X(set_element,            4, nif_set_element)           \
    X(move,                   3, nif_move)                  \
    X(lookup,                 1, nif_lookup)                \
    X(lookup,                 2, nif_lookup)                \
    X(lookup_value,           1, nif_lookup_value)          \
    X(lookup_value,           2, nif_lookup_value)          \
    X(lookup_element,         2, nif_lookup_element)        \
    X(lookup_element,         3, nif_lookup_element)        \
    X(child,                  2, nif_child2)                \
    X(child,                  3, nif_child3)                \
    X(parent,                 1, nif_parent)                \
    X(children,               2, nif_children)              \
    X(num_children,           2, nif_num_children)          \
    X(exists,                 2, nif_exists)                \
    X(delete,                 2, nif_delete)                \
    X(get_meta,               3, nif_get_meta)              \
    X(set_meta,               4, nif_set_meta)              \
    X(create_index,           3, nif_create_index)          \
    X(destroy_index,          2, nif_destroy_index)         \
    X(create_secondary_index, 3, nif_create_secondary_index) \
    X(cursor,                 1, nif_cursor)                \
    X(cursor_path,            2, nif_cursor_path2)          \
    X(cursor_path,            1, nif_cursor_path1)          \
    X(cursor_cache,           1, nif_cursor_cache)          \
    X(next,                   1, nif_next1)                 \
    X(next,                   2, nif_next2)                 \
    X(next_value,             2, nif_next_value)            \
    X(prev,                   1, nif_prev1)                 \
    X(prev,                   2, nif_prev2)                 \
    X(is_root,                1, nif_is_root)               \
    X(is_cursor,              1, nif_is_cursor)             \
    X(is_valid,               1, nif_is_valid)              \
    X(to_term,                1, nif_to_term)               \
    X(to_term,                2, nif_to_term)               \
    X(dbg_print,              1, nif_dbg_print)             \
    X(dbg_print,              2, nif_dbg_print)             \
    X(cmp_keys,               3, nif_cmp_keys)              \
    X(info,                   1, nif_info)                  \
    X(update_counter,         3, nif_update_counter)        \
    X(update_counter,         4, nif_update_counter)        \
    X(batch,                  2, nif_batch)                 \
    X(batch,                  3, nif_batch)                 \
    X(put,                    3, nif_put)                   \
    X(memory,                 1, nif_memory)                \
    X(watch,                  3, nif_watch)                 \
    X(unwatch,                2, nif_unwatch)               \
    X(save,                   2, nif_save)                  \
    X(save,                   3, nif_save)                  \
    X(load,                   1, nif_load)                  \
    X(load,                   2, nif_load)
// clang-format on
