// The resource types behind store and cursor terms: their destructors and
// the look-ups that turn a term into a store or a cursor.
#pragma once

#include <atomic>

#include "../store/store.h"
#include "cursor.h"

extern ErlNifResourceType* yew_root_type;
extern ErlNifResourceType* yew_cursor_type;

void yew_root_dtor(ErlNifEnv* env, void* obj);
void yew_cursor_dtor(ErlNifEnv* env, void* obj);

inline yew_root* get_root_resource(ErlNifEnv* env, ERL_NIF_TERM t) {
    void* p;
    return enif_get_resource(env, t, yew_root_type, &p) ? static_cast<yew_root*>(p) : nullptr;
}

// A cursor resource holds a pointer to its record, which is allocated on
// its own: the record can outlive the resource when the destructor cannot
// unlink it from the store's list at once. The pointer is published with a
// release and read with an acquire, as a new store's lock is (store.h).
inline void publish_cursor(void* handle, yew_cursor* c) {
    std::atomic_ref<yew_cursor*>(*static_cast<yew_cursor**>(handle)).store(c, std::memory_order_release);
}
inline yew_cursor* cursor_of(void* handle) {
    return std::atomic_ref<yew_cursor*>(*static_cast<yew_cursor**>(handle)).load(std::memory_order_acquire);
}

inline yew_cursor* get_cursor(ErlNifEnv* env, ERL_NIF_TERM t) {
    void* p;
    return enif_get_resource(env, t, yew_cursor_type, &p) ? cursor_of(p) : nullptr;
}

// The store of a store-root term or of a cursor term; null for anything else.
inline yew_root* get_root(ErlNifEnv* env, ERL_NIF_TERM t) {
    if (yew_root* r = get_root_resource(env, t)) return r;
    if (yew_cursor* c = get_cursor(env, t)) return c->root;
    return nullptr;
}
