// The "hash" index: a chained hash table over one node's children, matching
// keys by identity.
#include "../node/node.h"
#include "index.h"

namespace {

struct hash_entry {
    node* child;
    hash_entry* next;
};
static_assert(sizeof(hash_entry) == 16, "two-word chain entries");

struct hash_table {
    uint32_t items;
    uint32_t table_size;
    hash_entry* buckets[];
};
static_assert(sizeof(hash_table) == 8, "counts take the first eight bytes");

constexpr uint32_t MIN_SIZE = 127;

inline uint32_t bucket_of(const hash_table* t, ERL_NIF_TERM key) {
    return static_cast<uint32_t>(enif_hash(ERL_NIF_INTERNAL_HASH, key, 0) % t->table_size);
}

hash_table* hash_new(uint32_t size) {
    size_t bytes = sizeof(hash_table) + sizeof(hash_entry*) * size_t{size};
    auto* t = static_cast<hash_table*>(enif_alloc(bytes));
    __builtin_memset(t, 0, bytes);
    t->table_size = size;
    return t;
}

void hash_add(hash_table* t, node* child) {
    // The bucket of a large table is usually a cache miss: start loading it
    // before the entry is allocated, so that the two overlap.
    uint32_t b = bucket_of(t, child->key);
    __builtin_prefetch(&t->buckets[b]);
    auto* e = static_cast<hash_entry*>(enif_alloc(sizeof(hash_entry)));
    e->child = child;
    e->next = t->buckets[b];
    t->buckets[b] = e;
    t->items++;
}

// Entries and their nodes lie scattered in memory, so a rehash of a large
// table is bound by cache misses. Three stages run ahead of the moves: the
// chain heads 16 buckets ahead are prefetched, their nodes (whose keys give
// the new bucket) 8 ahead, and their new buckets 4 ahead, so that the misses
// overlap. Only chain heads are prefetched; the order of the moves is
// unchanged.
constexpr uint32_t PREFETCH_AHEAD = 16;

hash_table* hash_rehash(hash_table* old, uint32_t size) {
    hash_table* t = hash_new(size);
    const uint32_t n = old->table_size;
    for (uint32_t i = 0; i < n; i++) {
        if (i + PREFETCH_AHEAD < n && old->buckets[i + PREFETCH_AHEAD])
            __builtin_prefetch(old->buckets[i + PREFETCH_AHEAD]);
        if (i + PREFETCH_AHEAD / 2 < n && old->buckets[i + PREFETCH_AHEAD / 2])
            __builtin_prefetch(old->buckets[i + PREFETCH_AHEAD / 2]->child);
        if (i + PREFETCH_AHEAD / 4 < n && old->buckets[i + PREFETCH_AHEAD / 4])
            __builtin_prefetch(&t->buckets[bucket_of(t, old->buckets[i + PREFETCH_AHEAD / 4]->child->key)], 1);
        for (hash_entry* e = old->buckets[i]; e;) {
            hash_entry* next = e->next;
            uint32_t b = bucket_of(t, e->child->key);
            e->next = t->buckets[b];
            t->buckets[b] = e;
            t->items++;
            e = next;
        }
    }
    enif_free(old);
    return t;
}

hash_table* table(node_meta* meta) { return static_cast<hash_table*>(meta->index_state); }

void* hash_create(node_meta* meta, ERL_NIF_TERM) {
    uint32_t size = meta->num < 77 ? MIN_SIZE : next_prime(7 * meta->num / 4);
    hash_table* t = hash_new(size);
    if (node* first = meta->children) {
        node* c = first;
        do {
            hash_add(t, c);
            c = c->next;
        } while (c != first);
    }
    return t;
}

void hash_destroy(node_meta* meta) {
    hash_table* t = table(meta);
    for (uint32_t i = 0; i < t->table_size; i++) {
        for (hash_entry* e = t->buckets[i]; e;) {
            hash_entry* next = e->next;
            enif_free(e);
            e = next;
        }
    }
    enif_free(t);
}

void hash_insert(node_meta* meta, node*, node* child) {
    hash_table* t = table(meta);
    hash_add(t, child);
    if (t->items >= t->table_size) meta->index_state = hash_rehash(t, next_prime(7 * t->table_size / 4));
}

void hash_remove(node_meta* meta, node* child) {
    hash_table* t = table(meta);
    hash_entry** link = &t->buckets[bucket_of(t, child->key)];
    while (*link && (*link)->child != child) link = &(*link)->next;
    hash_entry* e = *link;
    if (!e) return;
    *link = e->next;
    enif_free(e);
    t->items--;
    if (t->table_size >= 128 && 100 * uint64_t{t->items} < t->table_size) {
        uint32_t size = next_prime(7 * t->items / 4);
        meta->index_state = hash_rehash(t, size < MIN_SIZE ? MIN_SIZE : size);
    }
}

node* hash_lookup(node_meta* meta, ERL_NIF_TERM key) {
    hash_table* t = table(meta);
    for (hash_entry* e = t->buckets[bucket_of(t, key)]; e; e = e->next)
        if (keys_identical(e->child->key, key)) return e->child;
    return nullptr;
}

void hash_print(FILE* out, node_meta* meta, int indent) {
    hash_table* t = table(meta);
    enif_fprintf(out, "%*sHASH INDEX table_size=%d items=%d\n", indent, "", t->table_size, t->items);
    for (uint32_t i = 0; i < t->table_size; i++) {
        if (!t->buckets[i]) continue;
        enif_fprintf(out, "%*s%d: ", indent + 2, "", i);
        for (hash_entry* e = t->buckets[i]; e; e = e->next)
            enif_fprintf(out, "%T%c%*s", e->child->key, e->next ? ',' : '\n', e->next ? 1 : 0, "");
    }
}

size_t hash_memory(const node_meta* meta) {
    auto* t = static_cast<const hash_table*>(meta->index_state);
    return sizeof(hash_table) + sizeof(hash_entry*) * size_t{t->table_size} + sizeof(hash_entry) * size_t{t->items};
}

index_module hash_module = {
    0, hash_create, hash_destroy, hash_insert, hash_remove, nullptr, hash_lookup, hash_print, hash_memory,
};

}  // namespace

uint32_t next_prime(uint32_t n) {
    if (n % 2 == 0) n++;
    for (;;) {
        if (n < 9) return n;
        if (n % 3 == 0) {
            n += 2;
            continue;
        }
        bool composite = false;
        for (uint32_t d = 5; uint64_t{d} * d <= n; d += 2)
            if (n % d == 0) {
                composite = true;
                break;
            }
        if (!composite) return n;
        n += 2;
    }
}

index_module* hash_onload(ErlNifEnv* env) {
    hash_module.name = enif_make_atom(env, "hash");
    return &hash_module;
}
