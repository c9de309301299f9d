// Block allocator interface and the allocator registry.
#pragma once

#include <erl_nif.h>

#include <cstddef>
#include <cstdint>

// Every block is five 8-byte words: a tree node or one of the records
// sized like it.
constexpr size_t YEW_BLOCK_SIZE = 40;

// The zero term word: no valid term has it. Marks an empty key, value or
// default term.
constexpr ERL_NIF_TERM YEW_NONE = 0;

// Operation table of a node allocator. Every block handed out is 40 bytes,
// 8-byte aligned and zeroed; it serves as a node, a meta record or an
// index-table list node.
struct node_allocator {
    ERL_NIF_TERM name;
    void* (*create)(ERL_NIF_TERM name);
    void* (*alloc_node)(void* instance);
    void (*free_node)(void* instance, void* block);
    void (*destroy)(void* instance);  // may be null
    ERL_NIF_TERM (*info)(void* instance, ErlNifEnv* env, ERL_NIF_TERM tail);
    size_t (*memory)(const void* instance);  // bytes held for blocks, the instance included
};

const node_allocator* find_allocator(ERL_NIF_TERM name);
void yew_load_node_allocators(ErlNifEnv* env);
node_allocator* yew_node_alloc_chunk_onload(ErlNifEnv* env);
node_allocator* yew_node_alloc_heap_onload(ErlNifEnv* env);

// Helpers shared by the chunked allocators.
constexpr size_t YEW_CHUNK_SIZE = 4096;

inline void* alloc_zeroed(size_t size) {
    void* p = enif_alloc(size);
    __builtin_memset(p, 0, size);
    return p;
}

inline void clear_block(void* block) { __builtin_memset(block, 0, YEW_BLOCK_SIZE); }
