// Introspection: info/1, dbg_print/1,2 with node_print, and cmp_keys/3.
#include <climits>
#include <cstdio>
#include <cstring>

#include "../store/atoms.h"
#include "../store/stack.h"
#include "nifs.h"
#include "paths.h"
#include "schedule.h"

ERL_NIF_TERM cursor_path_term(ErlNifEnv* env, const yew_cursor* c);
ERL_NIF_TERM cursor_cache_term(ErlNifEnv* env, const yew_cursor* c);

namespace {

ERL_NIF_TERM prepend(ErlNifEnv* env, ERL_NIF_TERM key, ERL_NIF_TERM value, ERL_NIF_TERM tail) {
    return enif_make_list_cell(env, enif_make_tuple2(env, key, value), tail);
}

ERL_NIF_TERM cursors_entry(ErlNifEnv* env, yew_root* store) {
    // The list runs newest first; prepending puts the oldest first.
    ERL_NIF_TERM list = enif_make_list(env, 0);
    for (yew_cursor* c = store->cursors; c; c = c->next) {
        if (cursor_dead(c)) continue;
        mutex_lock m(c->mutex);
        list =
            enif_make_list_cell(env, enif_make_tuple2(env, cursor_path_term(env, c), cursor_cache_term(env, c)), list);
    }
    return list;
}

// The caller holds the store's lock.
ERL_NIF_TERM store_info(ErlNifEnv* env, yew_root* store) {
    ERL_NIF_TERM list = prepend(env, atom_cursors, cursors_entry(env, store), enif_make_list(env, 0));
    list = prepend(env, atom_node_size, enif_make_uint(env, sizeof(node)), list);
    list = prepend(env, atom_owner, enif_make_pid(env, &store->owner), list);
    if (store->default_term != YEW_NONE)
        list = prepend(env, atom_default_term, enif_make_copy(env, store->default_term), list);
    list = prepend(env, atom_allocator, enif_make_copy(env, store->allocator->name), list);
    if (store->auto_index) list = prepend(env, atom_auto_index, enif_make_uint(env, store->auto_index), list);
    list = store->allocator->info(store->allocator_state, env, list);
    list = prepend(env, atom_heap_deleted, enif_make_uint(env, store->heap_deleted), list);
    list = prepend(env, atom_heap_size, enif_make_uint(env, store->heap_size), list);
    return prepend(env, atom_node_count, enif_make_uint(env, store->node_count), list);
}

struct print_frame {
    node* start;
    node* cur;
    int indent;
};

}  // namespace

// Prints a node, its following siblings and all their subtrees, pre-order,
// with an explicit stack so that deep trees cannot exhaust the C stack.
void node_print(FILE* out, node* n, int indent) {
    if (!n) return;
    walk_stack<print_frame> stack;
    stack.push({n, n, indent});
    while (!stack.empty()) {
        print_frame& f = stack.top();
        if (!f.cur) {
            stack.pop();
            continue;
        }
        node* x = f.cur;
        int ind = f.indent;
        f.cur = x->next == f.start ? nullptr : x->next;
        enif_fprintf(out, "%*s%T <%p> <%p,%p> ", ind, "", x->key, x, x->next, x->prev);
        if (x->value != YEW_NONE) enif_fprintf(out, "value: %T ", x->value);
        node_meta* meta = node_get_meta(x);
        if (meta) enif_fprintf(out, "meta: <%p> ", meta);
        node* first = node_first_child(x);
        if (first) enif_fprintf(out, "children: <%p>", first);
        enif_fprintf(out, "\n\r");
        if (meta) {
            enif_fprintf(out, "%*smeta: flags: 0x%08x num: %d\n\r", ind + 1, "", meta->flags, meta->num);
            if (meta->index && meta->index->print) meta->index->print(out, meta, ind);
        }
        if (first) stack.push({first, first, ind + 2});
    }
}

YEW_NIF(nif_info) {
    (void)argc;
    yew_root* store = get_root(env, argv[0]);
    if (!store) return enif_make_badarg(env);
    store_lock lock;
    if (!lock_store(lock, store, lock_mode::shared)) return continue_dirty(env);
    return store_info(env, store);
}

namespace {

void print_dump(FILE* out, yew_root* store) {
    enif_fprintf(out, "\n\rTREE:\n\r");
    node_print(out, store->top, 1);
    enif_fprintf(out, "\n\r");
    if (store->index_tables) {
        enif_fprintf(out, "INDEX TABLE:\n\r");
        for (index_table_node* t = store->index_tables; t; t = t->next) {
            enif_fprintf(out, " index_table_node: <%p> next: <%p>\n\r", t, t->next);
            for (int i = 0; i < 4; i++) enif_fprintf(out, "  meta[%d]: <%p>\n\r", i, t->meta[i]);
        }
        enif_fprintf(out, "\n\r");
    }
    if (store->cursors) {
        enif_fprintf(out, "CURSORS:\n\r");
        for (yew_cursor* c = store->cursors; c; c = c->next) {
            if (cursor_dead(c)) continue;
            enif_fprintf(out, " depth:%d set:%d ", c->depth, c->set);
            for (int i = 0; i < c->depth; i++) enif_fprintf(out, "<%T,%p> ", c->path[i]->key, c->path[i]);
            enif_fprintf(out, "\n\r");
        }
        enif_fprintf(out, "\n\r");
    }
}

}  // namespace

// The file name is read whole: a name longer than the system's path limit,
// or one with an embedded NUL, is refused rather than cut short, since a
// shortened name would write a different file than the caller named.
// The dump writes every node and may write to a file, so it always runs on
// a dirty scheduler.
YEW_NIF(nif_dbg_print) {
    yew_root* store = get_root(env, argv[0]);
    if (!store) return enif_make_badarg(env);
    if (must_go_dirty(true)) return continue_dirty(env);
    FILE* out = stderr;
    if (argc == 2) {
        char name[PATH_MAX];
        int len = enif_get_string(env, argv[1], name, sizeof name, ERL_NIF_LATIN1);
        if (len <= 1 || std::strlen(name) != static_cast<size_t>(len - 1)) return enif_make_badarg(env);
        out = std::fopen(name, "w");
        if (!out) return enif_make_badarg(env);
    }
    {
        store_lock lock;
        (void)lock_store(lock, store, lock_mode::shared);  // waits: this is not a normal scheduler
        enif_fprintf(out, "\n\rINFO: %T\n\r", store_info(env, store));
        print_dump(out, store);
    }
    if (out != stderr) std::fclose(out);
    return atom_ok;
}

YEW_NIF(nif_cmp_keys) {
    (void)argc;
    unsigned code;
    if (!parse_sort_order(argv[0], &code)) return enif_make_badarg(env);
    return enif_make_int(env, key_compare(env, code, argv[1], argv[2]));
}
