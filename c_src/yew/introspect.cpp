// Introspection: info/1, dbg_print/1,2 with node_print, and cmp_keys/3.
#include <climits>
#include <cstdio>
#include <cstring>

#include "../store/atoms.h"
#include "../store/stack.h"
#include "nifs.h"
#include "paths.h"
#include "schedule.h"
#include "sort_order.h"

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
    if (!store->auto_gc) list = prepend(env, atom_auto_gc, atom_false, list);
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
        children_print_ref(out, x);
        node* first = node_first_child(x);
        if (first) enif_fprintf(out, "children: <%p>", first);
        enif_fprintf(out, "\n\r");
        children_print(out, x, ind);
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

namespace {

// The runtime's file name encoding, given at load: UTF-8, or Latin-1.
bool file_names_utf8 = true;

// A file name as the runtime's file module makes it from any name term that
// file:open/2 takes: a binary as its bytes; a character list, possibly deep,
// with atoms among its elements or as a tail, or an atom, in the runtime's
// file name encoding. The name is read whole: one longer than the system's
// path limit, or one with a NUL, is refused rather than cut short, since a
// shortened name would write a different file than the caller named.
class file_name {
public:
    bool read(ErlNifEnv* env, ERL_NIF_TERM name);
    const char* c_str() const { return buf_; }

private:
    // Names of more elements than this are refused, so that a list of
    // empty lists cannot hold the scheduler.
    static constexpr unsigned MAX_ELEMENTS = 16 * PATH_MAX;

    bool put(const unsigned char* bytes, size_t n);
    bool put_char(long c);
    bool put_atom(ErlNifEnv* env, ERL_NIF_TERM atom);

    char buf_[PATH_MAX];
    size_t len_ = 0;
};

bool file_name::put(const unsigned char* bytes, size_t n) {
    if (n > sizeof buf_ - 1 - len_ || std::memchr(bytes, 0, n)) return false;
    std::memcpy(buf_ + len_, bytes, n);
    len_ += n;
    return true;
}

bool file_name::put_char(long c) {
    unsigned char b[4];
    if (c < 0 || c > (file_names_utf8 ? 0x10FFFF : 0xFF) || (c >= 0xD800 && c <= 0xDFFF)) return false;
    if (!file_names_utf8 || c < 0x80) {
        b[0] = static_cast<unsigned char>(c);
        return put(b, 1);
    }
    static constexpr unsigned char lead[] = {0, 0, 0xC0, 0xE0, 0xF0};  // by sequence length
    size_t n = c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    for (size_t i = n - 1; i > 0; i--, c >>= 6) b[i] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    b[0] = static_cast<unsigned char>(lead[n] | c);
    return put(b, n);
}

bool file_name::put_atom(ErlNifEnv* env, ERL_NIF_TERM atom) {
    char text[256];  // an atom has at most 255 characters
    int n = enif_get_atom(env, atom, text, sizeof text, ERL_NIF_LATIN1);
    if (n > 0) {
        for (int i = 0; i < n - 1; i++)
            if (!put_char(static_cast<unsigned char>(text[i]))) return false;
        return true;
    }
    if (!file_names_utf8) return false;
    // Characters beyond Latin-1: the runtime gives out such an atom's text
    // only in its external form, tag 118 (2-byte length) or 119 (1-byte
    // length), followed by the UTF-8 bytes.
    ErlNifBinary ext;
    if (!enif_term_to_binary(env, atom, &ext)) return false;
    bool ok = false;
    if (ext.size >= 3 && ext.data[1] == 119)
        ok = ext.data[2] == ext.size - 3 && put(ext.data + 3, ext.size - 3);
    else if (ext.size >= 4 && ext.data[1] == 118)
        ok = ((size_t{ext.data[2]} << 8) | ext.data[3]) == ext.size - 4 && put(ext.data + 4, ext.size - 4);
    enif_release_binary(&ext);
    return ok;
}

bool file_name::read(ErlNifEnv* env, ERL_NIF_TERM name) {
    ErlNifBinary bin;
    if (enif_inspect_binary(env, name, &bin)) {
        if (!put(bin.data, bin.size)) return false;
    } else {
        // Tails wait on the stack while a nested list is read.
        walk_stack<ERL_NIF_TERM> rest;
        rest.push(name);
        unsigned elements = 0;
        while (!rest.empty()) {
            ERL_NIF_TERM t = rest.top();
            rest.pop();
            ERL_NIF_TERM head, tail;
            for (;; t = tail) {
                if (++elements > MAX_ELEMENTS) return false;
                if (!enif_get_list_cell(env, t, &head, &tail)) {
                    // The end of a list: [], or an atom as its tail.
                    if (!(enif_is_atom(env, t) ? put_atom(env, t) : enif_is_empty_list(env, t))) return false;
                    break;
                }
                long c;
                if (enif_get_long(env, head, &c)) {
                    if (!put_char(c)) return false;
                } else if (enif_is_list(env, head) || enif_is_atom(env, head)) {
                    rest.push(tail);
                    tail = head;
                } else {
                    return false;
                }
            }
        }
    }
    if (len_ == 0) return false;
    buf_[len_] = '\0';
    return true;
}

}  // namespace

// The load argument is file:native_name_encoding(): latin1 or utf8.
void introspect_load(ErlNifEnv* env, ERL_NIF_TERM file_name_encoding) {
    file_names_utf8 = !enif_is_identical(file_name_encoding, enif_make_atom(env, "latin1"));
}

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
