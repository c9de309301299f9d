// dbg_print/1,2: the store's info, every node, the index tables and the
// cursors, as text.
#include <cstdio>

#include "../node/build.h"
#include "../store/atoms.h"
#include "cursor.h"
#include "file_name.h"
#include "info.h"
#include "nifs.h"
#include "paths.h"
#include "resources.h"
#include "schedule.h"

namespace {

// One node's line, and its meta record's and index's.
void print_node(FILE* out, node* x, int ind) {
    enif_fprintf(out, "%*s%T <%p> <%p,%p> ", ind, "", x->key, x, x->next, x->prev);
    ERL_NIF_TERM v = node_value(x);
    if (v != YEW_NONE) enif_fprintf(out, "value: %T ", v);
    children_print_ref(out, x);
    node* first = node_first_child(x);
    if (first) enif_fprintf(out, "children: <%p>", first);
    enif_fprintf(out, "\n\r");
    children_print(out, x, ind);
}

void print_dump(FILE* out, yew_root* store) {
    enif_fprintf(out, "\n\rTREE:\n\r");
    node_preorder(store->top, [out](node* x, size_t depth) { print_node(out, x, 1 + 2 * int(depth)); });
    enif_fprintf(out, "\n\r");
    children_print_index_tables(out, store);
    if (store->cursors) {
        enif_fprintf(out, "CURSORS:\n\r");
        for (yew_cursor* c = store->cursors; c; c = c->next) {
            if (cursor_dead(c)) continue;
            // Navigation changes a cursor under its mutex and the shared
            // store lock only: hold the mutex for one whole state.
            mutex_lock m(c->mutex);
            const cursor_chain& chain = c->chain;
            enif_fprintf(out, " depth:%d set:%d ", static_cast<int>(chain.depth()), static_cast<int>(chain.level()));
            for (unsigned i = 0; i < chain.depth(); i++) enif_fprintf(out, "<%T,%p> ", chain.at(i)->key, chain.at(i));
            enif_fprintf(out, "\n\r");
        }
        enif_fprintf(out, "\n\r");
    }
}

}  // namespace

// The dump writes every node and may write to a file, so it always runs on
// a dirty scheduler.
YEW_NIF(nif_dbg_print) {
    yew_root* store = get_root(env, argv[0]);
    if (!store) return enif_make_badarg(env);
    if (must_go_dirty(true)) return continue_dirty(env);
    FILE* out = stderr;
    if (argc == 2) {
        file_name name;
        if (!name.read(env, argv[1])) return enif_make_badarg(env);
        out = std::fopen(name.c_str(), "w");
        if (!out) return enif_make_badarg(env);
    }
    {
        store_lock lock;
        if (!lock_store(lock, store, lock_mode::shared)) {
            // Nothing written yet: the rerun opens the file afresh.
            if (out != stderr) std::fclose(out);
            return continue_dirty(env);
        }
        lock.begin_snapshot();
        enif_fprintf(out, "\n\rINFO: %T\n\r", store_info(env, store));
        print_dump(out, store);
    }
    if (out != stderr) std::fclose(out);
    return atom_ok;
}
