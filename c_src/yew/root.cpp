// Store roots: new/1 and is_root/1, and the fresh top node.
#include "../node/node.h"
#include "../store/atoms.h"
#include "../store/locks.h"
#include "../store/store.h"
#include "../store/term_size.h"
#include "nifs.h"
#include "options.h"
#include "resources.h"
#include "root.h"
#include "schedule.h"

// An accepted option also sets its bit in given, so that a caller can tell an auto_gc of true that
// was named from the default true. Terms are kept as they stand, still in env; an allocator name
// is looked up only in store_create. A key read twice keeps the later value.
bool read_store_option(ErlNifEnv* env, const ERL_NIF_TERM kv[2], store_options* opts) {
    if (kv[0] == atom_allocator) {
        opts->allocator = kv[1];
        opts->given |= store_options::ALLOCATOR;
    } else if (kv[0] == atom_default_term) {
        opts->default_term = kv[1];
        opts->given |= store_options::DEFAULT_TERM;
    } else if (kv[0] == atom_auto_index) {
        if (!enif_get_uint(env, kv[1], &opts->auto_index)) return false;
        opts->given |= store_options::AUTO_INDEX;
    } else if (kv[0] == atom_auto_gc) {
        if (kv[1] != atom_true && kv[1] != atom_false) return false;
        opts->auto_gc = kv[1] == atom_true;
        opts->given |= store_options::AUTO_GC;
    } else {
        return false;
    }
    return true;
}

namespace {

bool parse_options(ErlNifEnv* env, ERL_NIF_TERM list, store_options* opts) {
    return read_options(env, list,
                        [&](int arity, const ERL_NIF_TERM* kv) { return arity == 2 && read_store_option(env, kv, opts); });
}

}  // namespace

node* make_top(yew_root* store) {
    node* top = node_alloc(store);
    // Both links point back at the node itself, so the ring is closed even with one member.
    top->next = top->prev = top;
    top->key = atom_root;
    return top;
}

yew_root* store_create(ErlNifEnv* env, const store_options& opts) {
    const node_allocator* alloc = find_allocator(opts.allocator);
    // Looked up before anything is allocated, so an unknown name leaves nothing to undo.
    if (!alloc) return nullptr;
    auto* store = static_cast<yew_root*>(enif_alloc_resource(yew_root_type, sizeof(yew_root)));
    // The resource memory arrives uninitialised, and the destructor tests fields such as env and
    // top.
    __builtin_memset(static_cast<void*>(store), 0, sizeof(yew_root));
    store->env = enif_alloc_env();
    enif_self(env, &store->owner);
    store->allocator = alloc;
    store->allocator_state = alloc->create(alloc->name);
    store->default_term = YEW_NONE;
    // 0 stays 0 and 40 stays 40, but 5 becomes 32.
    store->auto_index = opts.auto_index > 0 && opts.auto_index < 32 ? 32 : opts.auto_index;
    store->auto_gc = opts.auto_gc;
    store->id = store_new_id();
    // The option's term lives in the caller's environment, so the store keeps a copy of its own.
    if (opts.default_term != YEW_NONE) store->default_term = store_copy(store, opts.default_term);
    store->top = make_top(store);
    publish_store_lock(store, store_lock_create());  // last: everything above is published with it
    return store;
}

YEW_NIF(nif_new) {
    (void)argc;
    store_options opts;
    opts.allocator = enif_make_atom(env, "default");
    if (!parse_options(env, argv[0], &opts)) return enif_make_badarg(env);
    yew_root* store = store_create(env, opts);
    if (!store) return enif_make_badarg(env);
    ERL_NIF_TERM term = enif_make_resource(env, store);
    // The term now holds the store; with the creation reference given up, the destructor can run
    // once the last reference is gone.
    enif_release_resource(store);
    return term;
}

YEW_NIF(nif_is_root) {
    (void)argc;
    return get_root_resource(env, argv[0]) ? atom_true : atom_false;
}
