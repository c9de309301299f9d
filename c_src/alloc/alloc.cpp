// The allocator registry and the "default" allocator.
#include "alloc.h"

namespace {

// State of one default allocator instance: a bare count, since each block is its own runtime
// allocation and no list of blocks is kept.
struct default_instance {
    uint32_t allocated_nodes;
};

void* default_create(ERL_NIF_TERM) {
    auto* inst = static_cast<default_instance*>(enif_alloc(sizeof(default_instance)));
    inst->allocated_nodes = 0;
    return inst;
}

void* default_alloc_node(void* instance) {
    static_cast<default_instance*>(instance)->allocated_nodes++;
    return alloc_zeroed(YEW_BLOCK_SIZE);
}

void default_free_node(void* instance, void* block) {
    // Must come before enif_free, after which the block belongs to the runtime again.
    clear_block(block);
    static_cast<default_instance*>(instance)->allocated_nodes--;
    enif_free(block);
}

ERL_NIF_TERM default_info(void* instance, ErlNifEnv* env, ERL_NIF_TERM tail) {
    auto* inst = static_cast<default_instance*>(instance);
    ERL_NIF_TERM entry =
        enif_make_tuple2(env, enif_make_atom(env, "allocated_nodes"), enif_make_uint(env, inst->allocated_nodes));
    // Prepends to the caller's list, so tail stays intact behind the new entry.
    return enif_make_list_cell(env, entry, tail);
}

size_t default_memory(const void* instance) {
    auto* inst = static_cast<const default_instance*>(instance);
    // With 3 blocks out this gives 4 + 40 * 3 = 124 bytes; the runtime's own overhead per
    // allocation is not counted.
    return sizeof(default_instance) + YEW_BLOCK_SIZE * size_t{inst->allocated_nodes};
}

// The name needs an environment to make its atom, so it stays YEW_NONE until load; destroy is
// null, so test it before calling.
node_allocator default_allocator = {
    YEW_NONE, default_create, default_alloc_node, default_free_node, nullptr, default_info, default_memory,
};

// Registry order: "default", "chunk", "heap". Written at load only.
const node_allocator* registry[3];

}  // namespace

void yew_load_node_allocators(ErlNifEnv* env) {
    default_allocator.name = enif_make_atom(env, "default");
    registry[0] = &default_allocator;
    registry[1] = yew_node_alloc_chunk_onload(env);
    registry[2] = yew_node_alloc_heap_onload(env);
}

const node_allocator* find_allocator(ERL_NIF_TERM name) {
    // Slots still null before load are skipped; an unknown name gives null.
    for (const node_allocator* a : registry)
        if (a && a->name == name) return a;  // atoms are identical iff their words are
    return nullptr;
}
