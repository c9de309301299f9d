// The "heap" allocator: 4096-byte chunks carved by a bump pointer; slots are
// never reused and everything is released at once with the store.
#include "alloc.h"

namespace {

// Positions within a chunk are byte offsets from its start, so that no
// address beyond the chunk is ever formed.
struct heap_chunk {
    heap_chunk* next;
    size_t next_free;  // offset of the next free slot
    size_t end;        // offset one past the chunk's last byte
};
static_assert(sizeof(heap_chunk) == 24, "three-word chunk header");
static_assert((YEW_CHUNK_SIZE - sizeof(heap_chunk)) / YEW_BLOCK_SIZE == 101, "101 slots per chunk");

struct heap_instance {
    heap_chunk* chunks;
    uint32_t allocated_nodes;
};

heap_chunk* make_chunk() {
    auto* c = static_cast<heap_chunk*>(alloc_zeroed(YEW_CHUNK_SIZE));
    c->next = nullptr;
    c->next_free = sizeof(heap_chunk);
    c->end = YEW_CHUNK_SIZE;
    return c;
}

// Takes the next slot of the chunk; null when the chunk is full.
void* take_slot(heap_chunk* c) {
    if (c->end - c->next_free < YEW_BLOCK_SIZE) return nullptr;
    void* slot = reinterpret_cast<char*>(c) + c->next_free;
    c->next_free += YEW_BLOCK_SIZE;
    return slot;
}

void* heap_create(ERL_NIF_TERM) {
    auto* inst = static_cast<heap_instance*>(enif_alloc(sizeof(heap_instance)));
    inst->chunks = make_chunk();
    inst->allocated_nodes = 0;
    return inst;
}

void* heap_alloc_node(void* instance) {
    auto* inst = static_cast<heap_instance*>(instance);
    void* slot = take_slot(inst->chunks);
    if (!slot) {
        heap_chunk* c = make_chunk();
        c->next = inst->chunks;
        inst->chunks = c;
        slot = take_slot(c);
    }
    inst->allocated_nodes++;
    return slot;
}

void heap_free_node(void*, void* block) { clear_block(block); }

void heap_destroy(void* instance) {
    auto* inst = static_cast<heap_instance*>(instance);
    for (heap_chunk* c = inst->chunks; c;) {
        heap_chunk* next = c->next;
        enif_free(c);
        c = next;
    }
    inst->chunks = nullptr;
}

ERL_NIF_TERM heap_info(void* instance, ErlNifEnv* env, ERL_NIF_TERM tail) {
    auto* inst = static_cast<heap_instance*>(instance);
    unsigned count = 0;
    for (heap_chunk* c = inst->chunks; c; c = c->next) count++;
    tail = enif_make_list_cell(
        env, enif_make_tuple2(env, enif_make_atom(env, "allocated_nodes"), enif_make_uint(env, inst->allocated_nodes)),
        tail);
    return enif_make_list_cell(
        env, enif_make_tuple2(env, enif_make_atom(env, "node_heap_chunks"), enif_make_uint(env, count)), tail);
}

size_t heap_memory(const void* instance) {
    size_t bytes = sizeof(heap_instance);
    for (const heap_chunk* c = static_cast<const heap_instance*>(instance)->chunks; c; c = c->next)
        bytes += YEW_CHUNK_SIZE;
    return bytes;
}

node_allocator heap_allocator = {
    YEW_NONE, heap_create, heap_alloc_node, heap_free_node, heap_destroy, heap_info, heap_memory,
};

}  // namespace

node_allocator* yew_node_alloc_heap_onload(ErlNifEnv* env) {
    heap_allocator.name = enif_make_atom(env, "heap");
    return &heap_allocator;
}
