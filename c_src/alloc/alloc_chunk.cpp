// The "chunk" allocator: 4096-byte chunks of 101 slots with two free masks;
// freed slots are reused, emptied chunks returned, and the chunk being
// filled is kept at the head of the list. Chunks are aligned to their size,
// so a block's chunk is its address rounded down: a free costs the same
// however many chunks the store has.
#include <cstdlib>

#include "alloc.h"

namespace {

constexpr uint32_t SLOTS = 101;
constexpr size_t SLOT_OFFSET = 56;
constexpr uint64_t WORD1_FREE = (uint64_t{1} << 37) - 1;  // slots 64..100

struct chunk_instance;

// The list is doubly linked so that a chunk found from a block's address
// can be unlinked or moved to the head without a search; owner tells the
// chunks of this instance from any other memory.
struct chunk {
    chunk* next;
    chunk* prev;
    chunk_instance* owner;
    uint32_t used;
    uint64_t free_mask[2];
};
static_assert(sizeof(chunk) <= SLOT_OFFSET, "header fits before the first slot");
static_assert((YEW_CHUNK_SIZE - SLOT_OFFSET) / YEW_BLOCK_SIZE == SLOTS, "101 slots per chunk");
static_assert((YEW_CHUNK_SIZE & (YEW_CHUNK_SIZE - 1)) == 0, "chunks are found by masking the address");

struct chunk_instance {
    chunk* chunks;
    uint32_t allocated_nodes;
    uint32_t full;
};

// Chunk memory comes from the C library's aligned allocation (the runtime's
// allocator guarantees no alignment beyond a word); the sanitizer builds
// see it like any other heap memory.
chunk* chunk_memory() {
    void* p = nullptr;
    if (posix_memalign(&p, YEW_CHUNK_SIZE, YEW_CHUNK_SIZE) != 0) std::abort();
    __builtin_memset(p, 0, YEW_CHUNK_SIZE);
    return static_cast<chunk*>(p);
}

void free_chunk(chunk* c) { std::free(c); }

chunk* chunk_of(void* block) {
    return reinterpret_cast<chunk*>(reinterpret_cast<uintptr_t>(block) & ~uintptr_t{YEW_CHUNK_SIZE - 1});
}

void unlink_chunk(chunk_instance* inst, chunk* c) {
    if (c->prev)
        c->prev->next = c->next;
    else
        inst->chunks = c->next;
    if (c->next) c->next->prev = c->prev;
    c->next = c->prev = nullptr;
}

void push_chunk(chunk_instance* inst, chunk* c) {
    c->prev = nullptr;
    c->next = inst->chunks;
    if (c->next) c->next->prev = c;
    inst->chunks = c;
}

char* slot_addr(chunk* c, unsigned k) { return reinterpret_cast<char*>(c) + SLOT_OFFSET + YEW_BLOCK_SIZE * k; }

// Makes a chunk at the head of the list and hands out its slot 0.
void* make_chunk(chunk_instance* inst) {
    chunk* c = chunk_memory();
    c->owner = inst;
    c->used = 1;
    c->free_mask[0] = ~uint64_t{1};
    c->free_mask[1] = WORD1_FREE;
    push_chunk(inst, c);
    return slot_addr(c, 0);
}

void* take_slot(chunk* c) {
    unsigned k;
    if (c->free_mask[0]) {
        k = static_cast<unsigned>(__builtin_ctzll(c->free_mask[0]));
        c->free_mask[0] &= c->free_mask[0] - 1;
    } else {
        k = 64 + static_cast<unsigned>(__builtin_ctzll(c->free_mask[1]));
        c->free_mask[1] &= c->free_mask[1] - 1;
    }
    c->used++;
    return slot_addr(c, k);
}

void* chunk_create(ERL_NIF_TERM) {
    auto* inst = static_cast<chunk_instance*>(enif_alloc(sizeof(chunk_instance)));
    inst->chunks = nullptr;
    inst->allocated_nodes = 0;
    inst->full = 0;
    return inst;
}

void* chunk_alloc_node(void* instance) {
    auto* inst = static_cast<chunk_instance*>(instance);
    void* slot;
    chunk* head = inst->chunks;
    if (!head) {
        inst->full = 1;
        slot = make_chunk(inst);
    } else if (head->used < SLOTS) {
        slot = take_slot(head);
    } else if (inst->full) {
        slot = make_chunk(inst);
    } else {
        chunk* c = head->next;
        while (c && c->used >= SLOTS) c = c->next;
        if (!c) {
            inst->full = 1;
            slot = make_chunk(inst);
        } else {
            slot = take_slot(c);
            if (c->used < SLOTS) {  // still has room: make it the chunk we fill
                unlink_chunk(inst, c);
                push_chunk(inst, c);
            }
        }
    }
    inst->allocated_nodes++;
    return slot;
}

void chunk_free_node(void* instance, void* block) {
    auto* inst = static_cast<chunk_instance*>(instance);
    auto* addr = static_cast<char*>(block);
    chunk* c = chunk_of(block);
    size_t offset = static_cast<size_t>(addr - reinterpret_cast<char*>(c));
    if (c->owner != inst || offset < SLOT_OFFSET || (offset - SLOT_OFFSET) % YEW_BLOCK_SIZE) return;  // not ours
    inst->allocated_nodes--;
    clear_block(block);
    auto k = static_cast<unsigned>((offset - SLOT_OFFSET) / YEW_BLOCK_SIZE);
    c->free_mask[k / 64] |= uint64_t{1} << (k % 64);
    c->used--;
    if (c->used == 0 && (c->prev || c->next)) {
        unlink_chunk(inst, c);
        free_chunk(c);
        return;
    }
    if (c->prev && c->used < inst->chunks->used) {
        unlink_chunk(inst, c);
        push_chunk(inst, c);
    }
    inst->full = 0;
}

void chunk_destroy(void* instance) {
    auto* inst = static_cast<chunk_instance*>(instance);
    for (chunk* c = inst->chunks; c;) {
        chunk* next = c->next;
        free_chunk(c);
        c = next;
    }
    inst->chunks = nullptr;
}

ERL_NIF_TERM chunk_info(void* instance, ErlNifEnv* env, ERL_NIF_TERM tail) {
    auto* inst = static_cast<chunk_instance*>(instance);
    unsigned count = 0;
    for (chunk* c = inst->chunks; c; c = c->next) count++;
    auto prepend = [&](const char* key, unsigned v) {
        tail = enif_make_list_cell(env, enif_make_tuple2(env, enif_make_atom(env, key), enif_make_uint(env, v)), tail);
    };
    prepend("page_size", YEW_CHUNK_SIZE);
    prepend("allocated_nodes", inst->allocated_nodes);
    prepend("chunks", count);
    return tail;
}

size_t chunk_memory(const void* instance) {
    size_t bytes = sizeof(chunk_instance);
    for (const chunk* c = static_cast<const chunk_instance*>(instance)->chunks; c; c = c->next) bytes += YEW_CHUNK_SIZE;
    return bytes;
}

node_allocator chunk_allocator = {
    YEW_NONE, chunk_create, chunk_alloc_node, chunk_free_node, chunk_destroy, chunk_info, chunk_memory,
};

}  // namespace

node_allocator* yew_node_alloc_chunk_onload(ErlNifEnv* env) {
    chunk_allocator.name = enif_make_atom(env, "chunk");
    return &chunk_allocator;
}
