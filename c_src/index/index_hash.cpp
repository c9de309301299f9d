// The "hash" index: a chained hash table over one node's children, matching
// keys by identity.
//
// Laid out for the cache. A bucket is one word: empty, the bucket's only
// child (tagged with 16 bits of its key's hash), or the index of the first
// entry of the bucket's chain in the table's pool. A chain entry holds the
// same tagged child word and the index of the next entry. So a lookup goes
// bucket -> child, and touches a child only when its tag matches. The pool
// is one block owned by the table, with its own free list: no allocation per
// entry.
#include <cstring>

#include "../node/node.h"
#include "index.h"

namespace {

// Child words. A node pointer fits 48 bits on the platforms we run on; the
// 16 bits above it hold the tag. A pointer that needs those bits is kept
// whole, marked with bit 1, and matches every tag. Bit 0 of a child word is
// always clear (blocks are 8-byte aligned); in a bucket word it marks a
// chain.
using slot_word = uint64_t;
constexpr unsigned TAG_SHIFT = 48;
constexpr slot_word POINTER_BITS = (slot_word{1} << TAG_SHIFT) - 1;
constexpr slot_word CHAIN = 1;
constexpr slot_word UNTAGGED = 2;
constexpr slot_word LOW_BITS = 7;

// Mixes every bit of the hash into the tag, whatever the hash's width.
constexpr uint16_t tag_of(uint64_t hash) { return static_cast<uint16_t>((hash * 0x9E3779B97F4A7C15ull) >> 48); }

constexpr slot_word child_word(uintptr_t child, uint16_t tag) {
    return (child >> TAG_SHIFT) ? child | UNTAGGED : (slot_word{tag} << TAG_SHIFT) | child;
}

constexpr uintptr_t word_child(slot_word w) { return (w & UNTAGGED) ? w & ~LOW_BITS : w & POINTER_BITS; }

constexpr bool tag_matches(slot_word w, uint16_t tag) { return (w & UNTAGGED) || (w >> TAG_SHIFT) == tag; }

constexpr slot_word chain_word(uint32_t entry) { return slot_word{entry} << 2 | CHAIN; }
constexpr uint32_t word_chain(slot_word w) { return static_cast<uint32_t>(w >> 2); }

static_assert(word_child(child_word(0x7fff'ffff'fff8, 0xffff)) == 0x7fff'ffff'fff8);
static_assert(tag_matches(child_word(0x1000, 0xabcd), 0xabcd) && !tag_matches(child_word(0x1000, 0xabcd), 0xabce));
static_assert(word_child(child_word(0xffff'8000'0000'1000, 7)) == 0xffff'8000'0000'1000);
static_assert(tag_matches(child_word(0xffff'8000'0000'1000, 7), 8), "a whole pointer matches every tag");
static_assert((child_word(0xffff'8000'0000'1000, 7) & CHAIN) == 0 && word_chain(chain_word(0xffff'ffff)) == 0xffff'ffff);

// A chain entry: a child word (as two halves, so that entries pack into 12
// bytes) and the pool index of the next entry of the chain, 0 at its end.
struct pool_entry {
    uint32_t child[2];
    uint32_t next;
};
static_assert(sizeof(pool_entry) == 12, "chain entries pack to three words");

inline slot_word entry_word(const pool_entry& e) {
    slot_word w;
    std::memcpy(&w, e.child, sizeof w);
    return w;
}

inline void set_entry(pool_entry& e, slot_word w, uint32_t next) {
    std::memcpy(e.child, &w, sizeof w);
    e.next = next;
}

struct hash_table {
    uint32_t items;
    uint32_t table_size;
    uint64_t reciprocal;  // of table_size, for the remainder of a 32-bit hash
    pool_entry* pool;     // pool index i is pool[i - 1]
    uint32_t pool_capacity;
    uint32_t pool_used;  // entries handed out from the pool's tail so far
    uint32_t pool_free;  // first entry of the free list, 0 when empty
    uint32_t reserved;
    slot_word buckets[];
};
static_assert(sizeof(hash_table) == 40, "a five-word header before the buckets");

constexpr uint32_t MIN_SIZE = 127;

inline pool_entry& entry(const hash_table* t, uint32_t i) { return t->pool[i - 1]; }

// Where a key lives: its bucket and its tag.
struct place {
    uint32_t bucket;
    uint16_t tag;
};

// hash % table_size. A hash below 2^32 takes the remainder by multiplication
// with the table's reciprocal (exact for every 32-bit dividend and divisor),
// which costs a few cycles where a division costs tens.
inline uint32_t remainder_of(const hash_table* t, uint64_t hash) {
    if (hash >> 32) return static_cast<uint32_t>(hash % t->table_size);
    uint64_t low = t->reciprocal * hash;
    return static_cast<uint32_t>((static_cast<unsigned __int128>(low) * t->table_size) >> 64);
}

inline place place_of(const hash_table* t, ERL_NIF_TERM key) {
    uint64_t hash = enif_hash(ERL_NIF_INTERNAL_HASH, key, 0);
    return {remainder_of(t, hash), tag_of(hash)};
}

hash_table* hash_new(uint32_t size, uint32_t pool_capacity) {
    size_t bytes = sizeof(hash_table) + sizeof(slot_word) * size_t{size};
    auto* t = static_cast<hash_table*>(enif_alloc(bytes));
    __builtin_memset(t, 0, bytes);
    t->table_size = size;
    t->reciprocal = UINT64_MAX / size + 1;
    t->pool_capacity = pool_capacity;
    t->pool = pool_capacity ? static_cast<pool_entry*>(enif_alloc(sizeof(pool_entry) * pool_capacity)) : nullptr;
    return t;
}

void hash_free(hash_table* t) {
    if (t->pool) enif_free(t->pool);
    enif_free(t);
}

void pool_resize(hash_table* t, uint32_t capacity) {
    t->pool = static_cast<pool_entry*>(enif_realloc(t->pool, sizeof(pool_entry) * size_t{capacity}));
    t->pool_capacity = capacity;
}

// An entry from the free list, else from the pool's tail; the pool grows by
// a quarter when full, so that growing costs linear time in all. Moves the
// pool: take entries before holding references into it.
uint32_t pool_take(hash_table* t) {
    if (uint32_t i = t->pool_free) {
        t->pool_free = entry(t, i).next;
        return i;
    }
    if (t->pool_used == t->pool_capacity) pool_resize(t, t->pool_capacity + t->pool_capacity / 4 + 4);
    return ++t->pool_used;
}

void pool_give(hash_table* t, uint32_t i) {
    entry(t, i).next = t->pool_free;
    t->pool_free = i;
}

// Puts a child word at the front of a bucket's chain: new entries come first.
void bucket_push(hash_table* t, uint32_t b, slot_word child) {
    slot_word w = t->buckets[b];
    if (!w) {
        t->buckets[b] = child;
        return;
    }
    uint32_t head = pool_take(t);
    uint32_t next;
    if (w & CHAIN) {
        next = word_chain(w);
    } else {
        next = pool_take(t);
        set_entry(entry(t, next), w, 0);
    }
    set_entry(entry(t, head), child, next);
    t->buckets[b] = chain_word(head);
}

// Drops a child from its bucket; a chain left with one entry goes back into
// the bucket word. False when the child is not there.
bool bucket_drop(hash_table* t, uint32_t b, uintptr_t child) {
    slot_word w = t->buckets[b];
    if (!(w & CHAIN)) {
        if (!w || word_child(w) != child) return false;
        t->buckets[b] = 0;
        return true;
    }
    uint32_t head = word_chain(w);
    uint32_t prev = 0;
    uint32_t i = head;
    while (i && word_child(entry_word(entry(t, i))) != child) {
        prev = i;
        i = entry(t, i).next;
    }
    if (!i) return false;
    if (prev)
        entry(t, prev).next = entry(t, i).next;
    else
        head = entry(t, i).next;
    pool_give(t, i);
    if (!entry(t, head).next) {
        t->buckets[b] = entry_word(entry(t, head));
        pool_give(t, head);
    } else {
        t->buckets[b] = chain_word(head);
    }
    return true;
}

// Files children in the order they are given, each at the front of its
// bucket. A child is hashed LAG children after it was given, and filed LAG
// children after that: the load of its key (prefetched when given) and the
// load of its bucket (prefetched when hashed) overlap with the work on
// others. Used to build and rebuild tables, where nodes and buckets lie far
// apart in memory.
class filer {
  public:
    explicit filer(hash_table* t) : t_(t) {}

    void give(node* child) {
        __builtin_prefetch(child);
        if (given_ - filed_ == DEPTH) file_one();
        child_[given_++ % DEPTH] = child;
        if (given_ - hashed_ > LAG) hash_one();
    }

    hash_table* finish() {
        while (hashed_ < given_) hash_one();
        while (filed_ < given_) file_one();
        // Give back what the estimate of the pool's size left unused.
        if (t_->pool_capacity - t_->pool_used > t_->pool_used / 8 + 4) pool_resize(t_, t_->pool_used + 4);
        return t_;
    }

  private:
    static constexpr uint32_t LAG = 8;
    static constexpr uint32_t DEPTH = 2 * LAG;

    void hash_one() {
        uint32_t k = hashed_++ % DEPTH;
        where_[k] = place_of(t_, child_[k]->key);
        __builtin_prefetch(&t_->buckets[where_[k].bucket], 1);
    }

    void file_one() {
        uint32_t k = filed_++ % DEPTH;
        bucket_push(t_, where_[k].bucket, child_word(reinterpret_cast<uintptr_t>(child_[k]), where_[k].tag));
        t_->items++;
    }

    hash_table* t_;
    node* child_[DEPTH];
    place where_[DEPTH];
    uint32_t given_ = 0;
    uint32_t hashed_ = 0;
    uint32_t filed_ = 0;
};

// Room for the chain entries of n children in a new table: about half of
// them share a bucket when the table is full, fewer otherwise; the filer
// gives back the rest.
uint32_t pool_estimate(uint32_t n) { return n / 2 + 4; }

// A new table of the given size holding the same entries, taken bucket by
// bucket in index order and each chain from its head; the old table is freed.
hash_table* hash_rehash(hash_table* old, uint32_t size) {
    filer f(hash_new(size, pool_estimate(old->items)));
    for (uint32_t b = 0; b < old->table_size; b++) {
        slot_word w = old->buckets[b];
        if (!(w & CHAIN)) {
            if (w) f.give(reinterpret_cast<node*>(word_child(w)));
            continue;
        }
        for (uint32_t i = word_chain(w); i; i = entry(old, i).next)
            f.give(reinterpret_cast<node*>(word_child(entry_word(entry(old, i)))));
    }
    hash_free(old);
    return f.finish();
}

hash_table* table(node_meta* meta) { return static_cast<hash_table*>(meta->index_state); }

void* hash_create(node_meta* meta, ERL_NIF_TERM) {
    uint32_t size = meta->num < 77 ? MIN_SIZE : next_prime(7 * meta->num / 4);
    filer f(hash_new(size, pool_estimate(meta->num)));
    if (node* first = meta->children) {
        node* c = first;
        do {
            f.give(c);
            c = c->next;
        } while (c != first);
    }
    return f.finish();
}

void hash_destroy(node_meta* meta) { hash_free(table(meta)); }

void hash_insert(node_meta* meta, node*, node* child) {
    hash_table* t = table(meta);
    place p = place_of(t, child->key);
    bucket_push(t, p.bucket, child_word(reinterpret_cast<uintptr_t>(child), p.tag));
    t->items++;
    if (t->items >= t->table_size) meta->index_state = hash_rehash(t, next_prime(7 * t->table_size / 4));
}

void hash_remove(node_meta* meta, node* child) {
    hash_table* t = table(meta);
    if (!bucket_drop(t, place_of(t, child->key).bucket, reinterpret_cast<uintptr_t>(child))) return;
    t->items--;
    if (t->table_size >= 128 && 100 * uint64_t{t->items} < t->table_size) {
        uint32_t size = next_prime(7 * t->items / 4);
        meta->index_state = hash_rehash(t, size < MIN_SIZE ? MIN_SIZE : size);
    }
}

inline node* match(slot_word w, uint16_t tag, ERL_NIF_TERM key) {
    if (!tag_matches(w, tag)) return nullptr;
    auto* c = reinterpret_cast<node*>(word_child(w));
    return keys_identical(c->key, key) ? c : nullptr;
}

node* hash_lookup(node_meta* meta, ERL_NIF_TERM key) {
    const hash_table* t = table(meta);
    place p = place_of(t, key);
    slot_word w = t->buckets[p.bucket];
    if (!(w & CHAIN)) return w ? match(w, p.tag, key) : nullptr;
    for (uint32_t i = word_chain(w); i;) {
        const pool_entry& e = entry(t, i);
        i = e.next;
        if (i) __builtin_prefetch(&entry(t, i));
        if (node* c = match(entry_word(e), p.tag, key)) return c;
    }
    return nullptr;
}

void print_key(FILE* out, slot_word w, bool last) {
    enif_fprintf(out, "%T%c%*s", reinterpret_cast<node*>(word_child(w))->key, last ? '\n' : ',', last ? 0 : 1, "");
}

void hash_print(FILE* out, node_meta* meta, int indent) {
    hash_table* t = table(meta);
    enif_fprintf(out, "%*sHASH INDEX table_size=%d items=%d\n", indent, "", t->table_size, t->items);
    for (uint32_t b = 0; b < t->table_size; b++) {
        slot_word w = t->buckets[b];
        if (!w) continue;
        enif_fprintf(out, "%*s%d: ", indent + 2, "", b);
        if (!(w & CHAIN)) {
            print_key(out, w, true);
            continue;
        }
        for (uint32_t i = word_chain(w); i; i = entry(t, i).next) print_key(out, entry_word(entry(t, i)), !entry(t, i).next);
    }
}

index_module hash_module = {
    0, hash_create, hash_destroy, hash_insert, hash_remove, nullptr, hash_lookup, hash_print,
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
