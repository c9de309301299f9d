// Store locks and heap accounting.
#include "store.h"

#include "term.h"
#include "term_size.h"
#include "value_envs.h"

namespace {

// Normal schedulers run nearly every call, so each has a reader count of its
// own; dirty schedulers and other threads share the fallback.
bool on_normal_scheduler() { return enif_thread_type() == ERL_NIF_THR_NORMAL_SCHEDULER; }

}  // namespace

// A store's lock costs a cache line per reader count; past this many
// schedulers, the rest share the fallback count.
constexpr unsigned MAX_READER_COUNTS = 64;

void store_locks_load() {
    ErlNifSysInfo info;
    enif_system_info(&info, sizeof(info));
    unsigned n = info.scheduler_threads > 0 ? static_cast<unsigned>(info.scheduler_threads) : 1;
    brlock_configure(n < MAX_READER_COUNTS ? n : MAX_READER_COUNTS, on_normal_scheduler);
}

brlock* store_lock_create() {
    void* block = enif_alloc(brlock_bytes());
    return block ? brlock_init(block) : nullptr;
}

uint64_t store_new_id() {
    static std::atomic<uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

void store_lock_destroy(brlock* l) { enif_free(l->block); }

ERL_NIF_TERM store_copy(yew_root* store, ERL_NIF_TERM t) {
    if (is_immediate(t)) return t;  // its own copy, taking no heap words
    ERL_NIF_TERM copy = enif_make_copy(store->env, t);
    store->heap_size += term_size(store->env, copy);
    return copy;
}

ERL_NIF_TERM store_copy(yew_root* store, ERL_NIF_TERM t, uint32_t words) {
    if (is_immediate(t)) return t;
    ERL_NIF_TERM copy = enif_make_copy(store->env, t);
    store->heap_size += words;
    return copy;
}

uint32_t store_dropped_words(const yew_root* store, ERL_NIF_TERM t) {
    if (t == YEW_NONE || t == store->default_term) return 0;
    if (store->values)
        if (const value_env* e = store_value_env(store, t)) return e->words;
    return term_size(store->env, t);
}

void store_drop(yew_root* store, ERL_NIF_TERM t) {
    if (store->values && store_let_go_value(store, t)) return;
    store->heap_deleted += store_dropped_words(store, t);
}

void store_replace_within(yew_root* store, ERL_NIF_TERM holder, ERL_NIF_TERM* slot, ERL_NIF_TERM t) {
    value_env* e = store_value_env(store, holder);
    if (!e) {
        store_drop(store, *slot);
        *slot = store_copy(store, t);
        return;
    }
    uint32_t old = term_size(e->env, *slot);
    ERL_NIF_TERM copy = enif_make_copy(e->env, t);
    uint32_t words = term_size(e->env, copy);
    store->heap_deleted += old;
    store->heap_size += words;
    e->words += words - old;
    *slot = copy;
}

// Gives the store a fresh environment with both heap counters restarted,
// and the default term copied over. Returns the old environment, which the
// caller frees once nothing refers into it.
ErlNifEnv* replace_env(yew_root* store) {
    ErlNifEnv* old = store->env;
    store->env = enif_alloc_env();
    store->envs++;
    store->heap_size = 0;
    store->heap_deleted = 0;
    if (store->default_term != YEW_NONE) store->default_term = store_copy(store, store->default_term);
    return old;
}
