// Store roots: new/1, is_root/1, the destructor and gc/1.
#include "../node/node.h"
#include "../store/atoms.h"
#include "../store/free_queue.h"
#include "../store/locks.h"
#include "../store/stack.h"
#include "../store/store.h"
#include "../store/term_size.h"
#include "auto_gc.h"
#include "nifs.h"
#include "resources.h"
#include "schedule.h"

namespace {

struct store_options {
    ERL_NIF_TERM allocator;
    ERL_NIF_TERM default_term;
    uint32_t auto_index;
    bool auto_gc;
};

bool parse_options(ErlNifEnv* env, ERL_NIF_TERM list, store_options* opts) {
    opts->allocator = enif_make_atom(env, "default");
    opts->default_term = YEW_NONE;
    opts->auto_index = 0;
    opts->auto_gc = true;
    unsigned len;
    if (!enif_get_list_length(env, list, &len)) return false;
    ERL_NIF_TERM head;
    while (enif_get_list_cell(env, list, &head, &list)) {
        int arity;
        const ERL_NIF_TERM* kv;
        if (!enif_get_tuple(env, head, &arity, &kv) || arity != 2) return false;
        if (kv[0] == atom_allocator) {
            opts->allocator = kv[1];
        } else if (kv[0] == atom_default_term) {
            opts->default_term = kv[1];
        } else if (kv[0] == atom_auto_index) {
            if (!enif_get_uint(env, kv[1], &opts->auto_index)) return false;
        } else if (kv[0] == atom_auto_gc) {
            if (kv[1] != atom_true && kv[1] != atom_false) return false;
            opts->auto_gc = kv[1] == atom_true;
        } else {
            return false;
        }
    }
    if (opts->auto_index > 0 && opts->auto_index < 32) opts->auto_index = 32;
    return true;
}

// A top node: a ring of one with the key root.
node* make_top(yew_root* store) {
    node* top = node_alloc(store);
    top->next = top->prev = top;
    top->key = atom_root;
    return top;
}

}  // namespace

YEW_NIF(nif_new) {
    (void)argc;
    store_options opts;
    if (!parse_options(env, argv[0], &opts)) return enif_make_badarg(env);
    const node_allocator* alloc = find_allocator(opts.allocator);
    if (!alloc) return enif_make_badarg(env);

    auto* store = static_cast<yew_root*>(enif_alloc_resource(yew_root_type, sizeof(yew_root)));
    __builtin_memset(static_cast<void*>(store), 0, sizeof(yew_root));
    store->env = enif_alloc_env();
    enif_self(env, &store->owner);
    store->allocator = alloc;
    store->allocator_state = alloc->create(alloc->name);
    store->default_term = YEW_NONE;
    store->auto_index = opts.auto_index;
    store->auto_gc = opts.auto_gc;
    if (opts.default_term != YEW_NONE) store->default_term = store_copy(store, opts.default_term);
    store->top = make_top(store);
    publish_store_lock(store, store_lock_create());  // last: everything above is published with it

    ERL_NIF_TERM term = enif_make_resource(env, store);
    enif_release_resource(store);
    return term;
}

YEW_NIF(nif_is_root) {
    (void)argc;
    return get_root_resource(env, argv[0]) ? atom_true : atom_false;
}

namespace {

// Releases what a store owns besides its lock: indexes, nodes, allocator
// instance and environment.
void release_store(yew_root* store) {
    if (store->allocator->destroy) {
        children_free_store_indexes(store);
        store->allocator->destroy(store->allocator_state);
    } else if (store->top) {
        node_recursive_delete(store, store->top);
    }
    if (store->allocator_state) enif_free(store->allocator_state);
    if (store->env) enif_free_env(store->env);
}

// A large store's contents handed to the freeing thread: the runtime frees
// the resource memory when the destructor returns, so the job keeps its own
// copy of the fields the release reads.
struct store_teardown {
    free_job job;
    yew_root store;
};

void run_teardown(free_job* job) {
    auto* t = reinterpret_cast<store_teardown*>(job);
    release_store(&t->store);
    enif_free(t);
}

bool hand_over(const yew_root* store) {
    auto* t = static_cast<store_teardown*>(enif_alloc(sizeof(store_teardown)));
    __builtin_memset(static_cast<void*>(t), 0, sizeof(store_teardown));
    t->job.run = run_teardown;
    yew_root& copy = t->store;
    copy.env = store->env;
    copy.default_term = store->default_term;
    copy.allocator = store->allocator;
    copy.allocator_state = store->allocator_state;
    copy.index_tables = store->index_tables;
    copy.top = store->top;
    copy.node_count = store->node_count;
    if (free_queue_push(&t->job)) return true;
    enif_free(t);
    return false;
}

}  // namespace

// Runs wherever the last reference went, often a normal scheduler: a large
// store's tree and environment go to the freeing thread. Nothing refers to
// the store any more, so no lock is needed, and the cursors still linked
// are the dead ones whose unlink was deferred. The lock is taken once all
// the same (it is free, so that never waits): the runtime's reference count
// already orders the calls that held it before this, but through memory
// the thread sanitizer cannot see, and the lock's own atomics it can.
void yew_root_dtor(ErlNifEnv*, void* obj) {
    auto* store = static_cast<yew_root*>(obj);
    if (brlock* l = store_lock_of(store)) {
        store_lock quiesced;
        if (!quiesced.try_acquire(l, lock_mode::exclusive)) quiesced.acquire(l, lock_mode::exclusive);
    }
    free_linked_cursors(store);
    if (store->lock) store_lock_destroy(store->lock);
    if (store->node_count > YEW_SMALL_WORK && hand_over(store)) return;
    release_store(store);
}

// Copies every key and value still in the tree into the store's current
// environment. Nodes that shared the old default term share the new one.
void node_gc(node* top, ERL_NIF_TERM old_default, yew_root* store) {
    walk_stack<node*> pending;
    walk_stack<node*> indexed;  // their indexes read the keys again once all have moved
    pending.push(top);
    while (!pending.empty()) {
        node* n = pending.top();
        pending.pop();
        if (children_keep_keys(n)) indexed.push(n);
        if (node* first = node_first_child(n)) {
            node* c = first;
            do {
                pending.push(c);
                c = c->next;
            } while (c != first);
        }
        if (n->key != YEW_NONE && !is_immediate(n->key)) n->key = store_copy(store, n->key);
        if (n->value == YEW_NONE) continue;
        if (n->value == old_default)
            n->value = store->default_term;
        else if (!is_immediate(n->value))
            n->value = store_copy(store, n->value);
    }
    for (; !indexed.empty(); indexed.pop()) children_keys_moved(indexed.top());
}

ErlNifEnv* store_compact(yew_root* store) {
    ERL_NIF_TERM old_default = store->default_term;
    ErlNifEnv* old = replace_env(store);
    node_gc(store->top, old_default, store);
    return old;
}

YEW_NIF(nif_gc) {
    (void)argc;
    yew_root* store = get_root(env, argv[0]);
    if (!store) return enif_make_badarg(env);
    deferred_env_free old;
    store_lock lock;
    if (!lock_store(lock, store, lock_mode::exclusive) || must_go_dirty(store->node_count > YEW_SMALL_WORK))
        return continue_dirty(env);
    old.env = store_compact(store);
    return atom_ok;
}
