// Store locks and heap accounting.
#include "store.h"

#include "term.h"
#include "term_size.h"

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
    return t != YEW_NONE && t != store->default_term ? term_size(store->env, t) : 0;
}

void store_drop(yew_root* store, ERL_NIF_TERM t) { store->heap_deleted += store_dropped_words(store, t); }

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
