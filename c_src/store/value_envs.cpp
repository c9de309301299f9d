// The store's table of values with an environment of their own.
#include "value_envs.h"

#include <cstring>

#include "free_queue.h"
#include "locks.h"
#include "store.h"
#include "term_size.h"

namespace {

// The first place whose term is not below t.
uint32_t place_of(const value_env_table* table, ERL_NIF_TERM t) {
    uint32_t lo = 0, hi = table->count;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        if (table->items[mid].term < t)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

void remove_at(yew_root* store, uint32_t i) {
    value_env_table* table = store->values;
    std::memmove(static_cast<void*>(table->items + i), table->items + i + 1,
                 sizeof(value_env) * (table->count - i - 1));
    if (--table->count) return;
    enif_free(table->items);
    enif_free(table);
    store->values = nullptr;  // back to the one-word test
}

// The freeing thread frees an environment once the exclusive hold that let
// go of it is over: it takes the store's lock for reading once, so every
// reader that could still have found the value has left. Freeing a large
// value's million cells takes milliseconds, which no hold should include.
struct env_free_job {
    free_job job;  // first: the queue hands back this address
    yew_root* store;
    ErlNifEnv* env;
};

void run_env_free(free_job* job) {
    auto* j = reinterpret_cast<env_free_job*>(job);
    yew_root* store = j->store;
    { store_lock barrier(store_lock_of(store), lock_mode::shared); }
    enif_free_env(j->env);
    enif_free(j);
    enif_release_resource(store);  // may be the last: the store goes now
}

void free_after_hold(yew_root* store, ErlNifEnv* env) {
    if (store->values->closing) {
        enif_free_env(env);
        return;
    }
    if (auto* j = static_cast<env_free_job*>(enif_alloc(sizeof(env_free_job)))) {
        j->job.run = run_env_free;
        j->store = store;
        j->env = env;
        enif_keep_resource(store);
        if (free_queue_push(&j->job)) return;
        enif_release_resource(store);  // the caller holds another reference
        enif_free(j);
    }
    // No freeing thread: freed here, inside the hold, where no one reads it.
    enif_free_env(env);
}

}  // namespace

bool store_adopt_value(yew_root* store, ErlNifEnv* env, ERL_NIF_TERM t, uint32_t words) {
    value_env_table* table = store->values;
    if (!table) {
        table = static_cast<value_env_table*>(enif_alloc(sizeof(value_env_table)));
        if (!table) return false;
        *table = value_env_table{nullptr, 0, 0, false};
        store->values = table;
    }
    if (table->count == table->capacity) {
        uint32_t capacity = table->capacity ? table->capacity * 2 : 4;
        void* items = enif_realloc(table->items, sizeof(value_env) * capacity);
        if (!items) {
            if (!table->count) {
                enif_free(table);
                store->values = nullptr;
            }
            return false;
        }
        table->items = static_cast<value_env*>(items);
        table->capacity = capacity;
    }
    uint32_t i = place_of(table, t);
    std::memmove(static_cast<void*>(table->items + i + 1), table->items + i, sizeof(value_env) * (table->count - i));
    // A value that comes during a compaction is live at its end; one that
    // comes between compactions waits for the next to find it.
    table->items[i] = value_env{t, env, words, store->compactions};
    table->count++;
    store->heap_size += words;
    return true;
}

value_env* store_value_env(const yew_root* store, ERL_NIF_TERM t) {
    value_env_table* table = store->values;
    if (!table) return nullptr;
    uint32_t i = place_of(table, t);
    return i < table->count && table->items[i].term == t ? &table->items[i] : nullptr;
}

bool store_let_go_value(yew_root* store, ERL_NIF_TERM t) {
    value_env* e = store_value_env(store, t);
    if (!e) return false;
    store->heap_deleted += e->words;
    free_after_hold(store, e->env);
    remove_at(store, static_cast<uint32_t>(e - store->values->items));
    return true;
}

bool store_keep_value(yew_root* store, ERL_NIF_TERM t) {
    value_env* e = store_value_env(store, t);
    if (!e) return false;
    e->kept = store->compactions;
    store->heap_size += e->words;
    return true;
}

void store_let_go_unkept(yew_root* store, uint64_t number) {
    for (uint32_t i = store->values ? store->values->count : 0; i-- > 0;) {
        if (store->values->items[i].kept == number) continue;
        free_after_hold(store, store->values->items[i].env);
        remove_at(store, i);
    }
}

void store_let_go_values(yew_root* store) {
    while (store->values) {
        free_after_hold(store, store->values->items[store->values->count - 1].env);
        remove_at(store, store->values->count - 1);
    }
}

void store_values_closing(yew_root* store) {
    if (store->values) store->values->closing = true;
}

void store_free_values(yew_root* store) {
    value_env_table* table = store->values;
    if (!table) return;
    for (uint32_t i = 0; i < table->count; i++) enif_free_env(table->items[i].env);
    enif_free(table->items);
    enif_free(table);
    store->values = nullptr;
}
