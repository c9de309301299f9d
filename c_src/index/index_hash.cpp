// The "hash" index: a chained hash table over one node's children, matching
// keys by identity.
//
// Laid out for the cache. A bucket is one word: empty, the bucket's only
// child (a child word: its address and a 16-bit tag taken from its key's
// hash), or a chain: the child words of the bucket side by side, in a run of
// the table's pool (up to 16) or in a block of their own (more, which takes
// keys that collide on purpose). So a lookup goes bucket -> child, or
// bucket -> run -> child, and touches a child only when its tag matches. No
// entry has an allocation of its own.
#include <bit>
#include <cstring>
#include <new>

#include "index.h"

namespace {

// Child words. A node pointer fits 48 bits on the platforms we run on; the
// 16 bits above it hold the tag. A pointer that needs those bits is kept
// whole, marked with bit 1, and matches every tag. Bit 0 of a child word is
// always clear (blocks are 8-byte aligned).
using slot_word = uint64_t;
constexpr unsigned TAG_SHIFT = 48;
constexpr slot_word POINTER_BITS = (slot_word{1} << TAG_SHIFT) - 1;
constexpr slot_word UNTAGGED = 2;
constexpr slot_word LOW_BITS = 7;

constexpr uint32_t NO_TAG = 0x10000;  // a tag above 16 bits: the child word keeps its pointer whole

constexpr slot_word child_word(uintptr_t child, uint32_t tag) {
    return (child >> TAG_SHIFT || tag >= NO_TAG) ? child | UNTAGGED : (slot_word{tag} << TAG_SHIFT) | child;
}

constexpr uintptr_t word_child(slot_word w) { return (w & UNTAGGED) ? w & ~LOW_BITS : w & POINTER_BITS; }

constexpr bool tag_matches(slot_word w, uint32_t tag) { return (w & UNTAGGED) || (w >> TAG_SHIFT) == tag; }

inline index_child* word_node(slot_word w) { return reinterpret_cast<index_child*>(word_child(w)); }

// Bucket words besides 0 and a child word (bit 0 set: a chain):
// - bits 0-1 = 01: a short chain; bits 2-6 its length (2 to 16), bits 32-63
//   the pool slot where its run starts. A run holds bit_ceil(length) slots.
// - bits 0-1 = 11: a long chain; the rest points to its long_chain block.
constexpr slot_word CHAIN = 1;
constexpr slot_word LONG = 2;
constexpr uint32_t SHORT_MAX = 16;
constexpr unsigned RUN_CLASSES = 4;  // runs of 2, 4, 8 and 16 slots

constexpr slot_word short_word(uint32_t slot, uint32_t length) {
    return slot_word{slot} << 32 | slot_word{length} << 2 | CHAIN;
}
constexpr uint32_t short_slot(slot_word w) { return static_cast<uint32_t>(w >> 32); }
constexpr uint32_t short_length(slot_word w) { return static_cast<uint32_t>(w >> 2) & 31; }

// The free list and size of a run for a chain of the given length (2 to 16).
constexpr unsigned run_class(uint32_t length) { return std::bit_width(length - 1) - 1; }
constexpr uint32_t class_slots(unsigned c) { return uint32_t{2} << c; }

static_assert(word_child(child_word(0x7fff'ffff'fff8, 0xffff)) == 0x7fff'ffff'fff8);
static_assert(tag_matches(child_word(0x1000, 0xabcd), 0xabcd) && !tag_matches(child_word(0x1000, 0xabcd), 0xabce));
static_assert(word_child(child_word(0xffff'8000'0000'1000, 7)) == 0xffff'8000'0000'1000);
static_assert(tag_matches(child_word(0xffff'8000'0000'1000, 7), 8), "a whole pointer matches every tag");
static_assert(word_child(child_word(0x1000, NO_TAG + 5)) == 0x1000 && tag_matches(child_word(0x1000, NO_TAG + 5), 3));
static_assert((child_word(0xffff'8000'0000'1000, 7) & CHAIN) == 0, "a child word is never a chain");
static_assert(short_slot(short_word(0xffff'ffff, 16)) == 0xffff'ffff && short_length(short_word(7, 16)) == 16);
static_assert(run_class(2) == 0 && run_class(3) == 1 && run_class(4) == 1 && run_class(5) == 2 && run_class(16) == 3);
static_assert(class_slots(run_class(SHORT_MAX)) == SHORT_MAX && run_class(SHORT_MAX) + 1 == RUN_CLASSES);

struct long_chain {
    uint32_t length;
    uint32_t capacity;
    slot_word words[];
};

struct hash_table {
    uint32_t items;
    uint32_t table_size;
    slot_word* pool;      // the runs of the short chains
    uint32_t pool_capacity;
    uint32_t pool_used;               // slots handed out from the pool's tail so far
    uint32_t free_runs[RUN_CLASSES];  // first free run of each size; NO_RUN ends a list
    uint32_t long_chains;
    uint16_t pending;        // children inserted but not yet filed (large tables)
    uint16_t pending_first;  // the oldest of them, in a ring of PENDING
    slot_word buckets[];
    // A large table has PENDING pending_entry records after its buckets.
};
static_assert(sizeof(hash_table) == 48, "a six-word header before the buckets");

constexpr uint32_t MIN_SIZE = 127;
constexpr uint32_t NO_RUN = UINT32_MAX;

// A large table's buckets lie far apart in memory, so that filing a child
// usually waits for its bucket to load. A large table files each inserted
// child PENDING insertions later, after a prefetch of its bucket; lookups,
// the dump and the count see pending children as the newest of their
// buckets, and everything else files them first.
constexpr uint32_t LARGE_TABLE = 65536;
constexpr uint32_t PENDING = 8;

struct pending_entry {
    slot_word child;
    uint32_t bucket;
    uint32_t reserved;
};

inline bool is_large(uint32_t size) { return size >= LARGE_TABLE; }

inline pending_entry* pending_of(const hash_table* t) {
    return reinterpret_cast<pending_entry*>(const_cast<slot_word*>(t->buckets) + t->table_size);
}

// Where a key lives: its bucket (hash % size) and its tag. A small table's
// tag mixes every bit of the hash. A large table's tag is the quotient
// hash / size: with the bucket it gives back the whole hash, so that a
// rebuild of a large table need not load the children to hash their keys.
// (NO_TAG or more when the quotient needs more than 16 bits.)
struct place {
    uint32_t bucket;
    uint32_t tag;
};

inline place place_for(uint32_t size, uint64_t hash) {
    uint64_t q;
    uint32_t bucket;
    if (hash >> 32) {
        q = hash / size;
        bucket = static_cast<uint32_t>(hash % size);
    } else {  // a 32-bit division where the hash fits
        q = static_cast<uint32_t>(hash) / size;
        bucket = static_cast<uint32_t>(hash) % size;
    }
    if (!is_large(size)) return {bucket, static_cast<uint16_t>((hash * 0x9E3779B97F4A7C15ull) >> 48)};
    return {bucket, q < NO_TAG ? static_cast<uint32_t>(q) : NO_TAG};
}

inline place place_of(uint32_t size, ERL_NIF_TERM key) { return place_for(size, enif_hash(ERL_NIF_INTERNAL_HASH, key, 0)); }

// The whole hash of a child word in bucket b of a large table, when its tag
// holds the quotient; else false.
inline bool hash_back(uint32_t size, uint32_t b, slot_word w, uint64_t* hash) {
    if (!is_large(size) || (w & UNTAGGED)) return false;
    *hash = uint64_t{b} + (w >> TAG_SHIFT) * uint64_t{size};
    return true;
}

// The child words of a bucket, oldest first: the newest is words[length - 1].
struct chain {
    const slot_word* words;
    uint32_t length;
};

inline long_chain* long_of(slot_word w) { return reinterpret_cast<long_chain*>(w & ~(CHAIN | LONG)); }

inline chain chain_of(const hash_table* t, const slot_word& w) {
    if (!(w & CHAIN)) return {&w, w ? 1u : 0u};
    if (w & LONG) return {long_of(w)->words, long_of(w)->length};
    return {t->pool + short_slot(w), short_length(w)};
}

hash_table* hash_new(uint32_t size, uint32_t pool_capacity) {
    size_t bytes = sizeof(hash_table) + sizeof(slot_word) * size_t{size} + (is_large(size) ? sizeof(pending_entry) * PENDING : 0);
    auto* t = static_cast<hash_table*>(enif_alloc(bytes));
    __builtin_memset(t, 0, bytes);
    t->table_size = size;
    for (auto& f : t->free_runs) f = NO_RUN;
    t->pool_capacity = pool_capacity;
    t->pool = static_cast<slot_word*>(enif_alloc(sizeof(slot_word) * pool_capacity));
    return t;
}

void hash_free(hash_table* t) {
    for (uint32_t b = 0; t->long_chains && b < t->table_size; b++)
        if ((t->buckets[b] & (CHAIN | LONG)) == (CHAIN | LONG)) {
            enif_free(long_of(t->buckets[b]));
            t->long_chains--;
        }
    enif_free(t->pool);
    enif_free(t);
}

void pool_resize(hash_table* t, uint32_t capacity) {
    t->pool = static_cast<slot_word*>(enif_realloc(t->pool, sizeof(slot_word) * size_t{capacity}));
    t->pool_capacity = capacity;
}

// How many slots a full pool grows by: an eighth while small, so that little
// stays unused, half once copying it on growth costs more than the space.
inline uint32_t pool_growth(uint32_t capacity) { return capacity < 65536 ? capacity / 8 + 16 : capacity / 2; }

// A run of the given class, from its free list, else from the pool's tail;
// the pool grows geometrically when full, so that growing costs linear time
// in all. Moves the pool: take runs before holding pointers into it.
uint32_t run_take(hash_table* t, unsigned c) {
    if (uint32_t r = t->free_runs[c]; r != NO_RUN) {
        t->free_runs[c] = static_cast<uint32_t>(t->pool[r]);
        return r;
    }
    uint32_t slots = class_slots(c);
    if (t->pool_capacity - t->pool_used < slots) pool_resize(t, t->pool_used + slots + pool_growth(t->pool_capacity));
    uint32_t r = t->pool_used;
    t->pool_used += slots;
    return r;
}

void run_give(hash_table* t, uint32_t r, unsigned c) {
    t->pool[r] = t->free_runs[c];
    t->free_runs[c] = r;
}

// Copies the first `length` words of a run of class `from` into a new run of
// class `to`, and gives the old run back.
slot_word run_move(hash_table* t, uint32_t from_slot, unsigned from, unsigned to, uint32_t length) {
    uint32_t r = run_take(t, to);
    std::memcpy(t->pool + r, t->pool + from_slot, sizeof(slot_word) * length);
    run_give(t, from_slot, from);
    return short_word(r, length);
}

long_chain* long_new(uint32_t capacity) {
    auto* l = static_cast<long_chain*>(enif_alloc(sizeof(long_chain) + sizeof(slot_word) * size_t{capacity}));
    l->length = 0;
    l->capacity = capacity;
    return l;
}

// Makes a child word the newest of its bucket.
void bucket_push(hash_table* t, uint32_t b, slot_word child) {
    slot_word w = t->buckets[b];
    if (!w) {
        t->buckets[b] = child;
    } else if (!(w & CHAIN)) {
        uint32_t r = run_take(t, 0);
        t->pool[r] = w;
        t->pool[r + 1] = child;
        t->buckets[b] = short_word(r, 2);
    } else if (w & LONG) {
        long_chain* l = long_of(w);
        if (l->length == l->capacity) {
            l->capacity *= 2;
            l = static_cast<long_chain*>(enif_realloc(l, sizeof(long_chain) + sizeof(slot_word) * size_t{l->capacity}));
            t->buckets[b] = reinterpret_cast<uintptr_t>(l) | CHAIN | LONG;
        }
        l->words[l->length++] = child;
    } else if (uint32_t n = short_length(w); n == SHORT_MAX) {
        long_chain* l = long_new(2 * SHORT_MAX);
        std::memcpy(l->words, t->pool + short_slot(w), sizeof(slot_word) * n);
        l->words[n] = child;
        l->length = n + 1;
        run_give(t, short_slot(w), run_class(n));
        t->long_chains++;
        t->buckets[b] = reinterpret_cast<uintptr_t>(l) | CHAIN | LONG;
    } else {
        if (std::has_single_bit(n)) w = run_move(t, short_slot(w), run_class(n), run_class(n + 1), n);
        t->pool[short_slot(w) + n] = child;
        t->buckets[b] = short_word(short_slot(w), n + 1);
    }
}

// Drops a child from its bucket, keeping the order of the others; a chain
// left with one child goes back into the bucket word. False when the child is
// not there.
bool bucket_drop(hash_table* t, uint32_t b, uintptr_t child) {
    slot_word w = t->buckets[b];
    chain c = chain_of(t, t->buckets[b]);
    uint32_t k = c.length;
    while (k-- > 0 && word_child(c.words[k]) != child) {
    }
    if (k == UINT32_MAX) return false;
    if (!(w & CHAIN)) {
        t->buckets[b] = 0;
        return true;
    }
    auto* words = const_cast<slot_word*>(c.words);
    uint32_t n = c.length - 1;
    std::memmove(words + k, words + k + 1, sizeof(slot_word) * (n - k));
    if (w & LONG) {
        long_chain* l = long_of(w);
        l->length = n;
        if (n > SHORT_MAX) return true;
        uint32_t r = run_take(t, run_class(n));
        std::memcpy(t->pool + r, l->words, sizeof(slot_word) * n);
        enif_free(l);
        t->long_chains--;
        t->buckets[b] = short_word(r, n);
    } else if (n == 1) {
        t->buckets[b] = words[0];
        run_give(t, short_slot(w), 0);
    } else if (std::has_single_bit(n)) {
        t->buckets[b] = run_move(t, short_slot(w), run_class(n + 1), run_class(n), n);
    } else {
        t->buckets[b] = short_word(short_slot(w), n);
    }
    return true;
}

// Files children in the order they are given, each as the newest of its
// bucket. A child is hashed LAG children after it was given, and filed LAG
// children after that: the load of its key (prefetched when given) and the
// load of its bucket (prefetched when hashed) overlap with the work on
// others. Used to build and rebuild tables, where nodes and buckets lie far
// apart in memory.
class filer {
  public:
    explicit filer(hash_table* t) : t_(t) {}

    void give(index_child* child) {
        __builtin_prefetch(child);
        take(child, false, 0);
    }

    // A child whose key's hash is known: its node is not loaded.
    void give(index_child* child, uint64_t hash) { take(child, true, hash); }

    // Hashes and files every child given so far.
    void flush() {
        while (hashed_ < given_) hash_one();
        while (filed_ < given_) file_one();
    }

    hash_table* table() const { return t_; }

    hash_table* finish() {
        flush();
        // Give back what the estimate of the pool's size left unused.
        if (t_->pool_capacity - t_->pool_used > t_->pool_used / 8 + 16) pool_resize(t_, t_->pool_used + 16);
        return t_;
    }

  private:
    static constexpr uint32_t LAG = 8;
    static constexpr uint32_t DEPTH = 2 * LAG;

    void take(index_child* child, bool known, uint64_t hash) {
        if (given_ - filed_ == DEPTH) file_one();
        uint32_t k = given_++ % DEPTH;
        child_[k] = child;
        known_[k] = known;
        hash_[k] = hash;
        if (given_ - hashed_ > LAG) hash_one();
    }

    void hash_one() {
        uint32_t k = hashed_++ % DEPTH;
        uint64_t hash = known_[k] ? hash_[k] : enif_hash(ERL_NIF_INTERNAL_HASH, index_child_key(child_[k]), 0);
        where_[k] = place_for(t_->table_size, hash);
        __builtin_prefetch(&t_->buckets[where_[k].bucket], 1);
    }

    void file_one() {
        uint32_t k = filed_++ % DEPTH;
        bucket_push(t_, where_[k].bucket, child_word(reinterpret_cast<uintptr_t>(child_[k]), where_[k].tag));
        t_->items++;
    }

    hash_table* t_;
    index_child* child_[DEPTH];
    uint64_t hash_[DEPTH];
    bool known_[DEPTH];
    place where_[DEPTH];
    uint32_t given_ = 0;
    uint32_t hashed_ = 0;
    uint32_t filed_ = 0;
};

// Room for the runs of n children in a new table: fewer than half of them
// share a bucket while the table is not full; the filer gives back the rest.
uint32_t pool_estimate(uint32_t n) { return n / 2 + 16; }

// Starts loading the run of a bucket's chain, once the bucket is loaded.
inline void prefetch_run(const hash_table* t, uint32_t b) {
    slot_word w = t->buckets[b];
    if ((w & (CHAIN | LONG)) == CHAIN) __builtin_prefetch(t->pool + short_slot(w), 1);
}

// The i-th oldest pending child.
inline pending_entry& pending_at(const hash_table* t, uint32_t i) {
    return pending_of(t)[(t->pending_first + i) % PENDING];
}

void pending_file_one(hash_table* t) {
    const pending_entry& e = pending_at(t, 0);
    bucket_push(t, e.bucket, e.child);
    t->pending_first = (t->pending_first + 1) % PENDING;
    t->pending--;
}

void pending_flush(hash_table* t) {
    while (t->pending) pending_file_one(t);
}

// Calls found(child word) on the children of bucket b, newest first (the
// pending ones, when the table may have any, then the chain), until it
// returns true; whether it did.
template <class F>
bool bucket_find(const hash_table* t, uint32_t b, bool may_pend, F found) {
    if (may_pend && t->pending) {
        for (uint32_t k = t->pending; k-- > 0;)
            if (pending_at(t, k).bucket == b && found(pending_at(t, k).child)) return true;
    }
    chain c = chain_of(t, t->buckets[b]);
    for (uint32_t k = c.length; k-- > 0;)
        if (found(c.words[k])) return true;
    return false;
}

// A new table of the given size holding the same entries, taken bucket by
// bucket in index order and each chain from its newest child; the old table
// is freed. The runs of the chains lie apart from their buckets: each is
// prefetched a few buckets ahead.
constexpr uint32_t RUN_AHEAD = 16;

hash_table* hash_rehash(hash_table* old, uint32_t size) {
    pending_flush(old);
    filer f(hash_new(size, pool_estimate(old->items)));
    for (uint32_t b = 0; b < old->table_size; b++) {
        if (b + RUN_AHEAD < old->table_size) prefetch_run(old, b + RUN_AHEAD);
        chain c = chain_of(old, old->buckets[b]);
        for (uint32_t k = c.length; k-- > 0;) {
            uint64_t hash;
            if (hash_back(old->table_size, b, c.words[k], &hash))
                f.give(word_node(c.words[k]), hash);
            else
                f.give(word_node(c.words[k]));
        }
    }
    hash_free(old);
    return f.finish();
}

// The state word: the table's address, and (bit 0 set) its
// size in the 16 bits above the address when it fits, so that a lookup finds
// its bucket without loading the table's header.
constexpr uintptr_t SIZE_IN_STATE = 1;

void* state_of(hash_table* t) {
    auto a = reinterpret_cast<uintptr_t>(t);
    static_assert(LARGE_TABLE == 1u << (64 - TAG_SHIFT), "a small table's size fits above the address");
    if ((a >> TAG_SHIFT) || is_large(t->table_size)) return t;
    return reinterpret_cast<void*>(uintptr_t{t->table_size} << TAG_SHIFT | a | SIZE_IN_STATE);
}

hash_table* table(const void* state) {
    auto s = reinterpret_cast<uintptr_t>(state);
    return reinterpret_cast<hash_table*>((s & SIZE_IN_STATE) ? s & POINTER_BITS & ~LOW_BITS : s);
}

uint32_t size_in_state(const void* state) {
    auto s = reinterpret_cast<uintptr_t>(state);
    return (s & SIZE_IN_STATE) ? static_cast<uint32_t>(s >> TAG_SHIFT) : table(state)->table_size;
}

// A build: the table sized for the children to come, and how many are
// still to give. Each step files all it was given, so that no child is
// read between steps.
struct hash_build {
    filer f;
    uint32_t left;
};

void* hash_build_begin(uint32_t count, uint32_t size, ERL_NIF_TERM) {
    uint32_t buckets = size < 77 ? MIN_SIZE : next_prime(7 * size / 4);
    auto* b = static_cast<hash_build*>(enif_alloc(sizeof(hash_build)));
    return new (b) hash_build{filer(hash_new(buckets, pool_estimate(size))), count};
}

bool hash_build_step(void* build, index_feed* feed, uint32_t* steps) {
    auto* b = static_cast<hash_build*>(build);
    uint32_t n = *steps < b->left ? *steps : b->left;
    for (uint32_t i = 0; i < n; i++) b->f.give(feed->take());
    b->f.flush();
    *steps -= n;
    b->left -= n;
    return b->left == 0;
}

void* hash_build_end(void* build) {
    auto* b = static_cast<hash_build*>(build);
    hash_table* t = b->f.finish();
    enif_free(b);
    return state_of(t);
}

void hash_build_drop(void* build) {
    auto* b = static_cast<hash_build*>(build);
    hash_free(b->f.table());
    enif_free(b);
}

void hash_destroy(void* state) { hash_free(table(state)); }

void hash_insert(void** state, index_place*, index_child* child) {
    hash_table* t = table(*state);
    place p = place_of(t->table_size, index_child_key(child));
    slot_word w = child_word(reinterpret_cast<uintptr_t>(child), p.tag);
    if (is_large(t->table_size)) {
        // The bucket of a child is prefetched when it comes, the run of its
        // chain half way to its filing.
        if (t->pending >= PENDING / 2) prefetch_run(t, pending_at(t, PENDING / 2 - 1).bucket);
        if (t->pending == PENDING) pending_file_one(t);
        __builtin_prefetch(&t->buckets[p.bucket], 1);
        pending_at(t, t->pending++) = {w, p.bucket, 0};
    } else {
        bucket_push(t, p.bucket, w);
    }
    t->items++;
    if (t->items >= t->table_size) *state = state_of(hash_rehash(t, next_prime(7 * t->table_size / 4)));
}

bool hash_replace(void* state, index_probe, const index_child* old, index_child* now) {
    hash_table* t = table(state);
    place p = place_of(t->table_size, index_child_key(now));
    auto from = reinterpret_cast<uintptr_t>(old);
    slot_word w = child_word(reinterpret_cast<uintptr_t>(now), p.tag);
    for (uint32_t k = 0; k < t->pending; k++)
        if (word_child(pending_at(t, k).child) == from) {
            pending_at(t, k).child = w;
            return true;
        }
    chain c = chain_of(t, t->buckets[p.bucket]);
    for (uint32_t k = 0; k < c.length; k++)
        if (word_child(c.words[k]) == from) {
            const_cast<slot_word&>(c.words[k]) = w;
            return true;
        }
    return false;
}

bool hash_remove(void** state, index_probe, const index_child* child) {
    hash_table* t = table(*state);
    pending_flush(t);
    if (!bucket_drop(t, place_of(t->table_size, index_child_key(child)).bucket, reinterpret_cast<uintptr_t>(child)))
        return false;
    t->items--;
    if (t->table_size >= 128 && 100 * uint64_t{t->items} < t->table_size) {
        uint32_t size = next_prime(7 * t->items / 4);
        *state = state_of(hash_rehash(t, size < MIN_SIZE ? MIN_SIZE : size));
    }
    return true;
}

// the state word alone (the table's header is read only for a chain in the
// the meta record alone (the table's header is read only for a chain in the
// pool or for a large table).
index_child* hash_lookup(const void* state, ERL_NIF_TERM key) {
    const hash_table* t = table(state);
    uint32_t size = size_in_state(state);
    place p = place_of(size, key);
    index_child* found = nullptr;
    bucket_find(t, p.bucket, is_large(size), [&](slot_word w) {
        if (!tag_matches(w, p.tag)) return false;
        index_child* child = word_node(w);
        if (!keys_identical(index_child_key(child), key)) return false;
        found = child;
        return true;
    });
    return found;
}

void hash_print(FILE* out, const void* state, int indent) {
    const hash_table* t = table(state);
    enif_fprintf(out, "%*sHASH INDEX table_size=%d items=%d\n", indent, "", t->table_size, t->items);
    for (uint32_t b = 0; b < t->table_size; b++) {
        uint32_t left = 0;
        bucket_find(t, b, true, [&](slot_word) {
            left++;
            return false;
        });
        if (!left) continue;
        enif_fprintf(out, "%*s%d: ", indent + 2, "", b);
        bucket_find(t, b, true, [&](slot_word w) {
            --left;
            enif_fprintf(out, "%T%c%*s", index_child_key(word_node(w)), left ? ',' : '\n', left ? 1 : 0, "");
            return false;
        });
    }
}

// The bytes the table holds: header, buckets (and pending records), pool,
// and the blocks of long chains, which only colliding keys make.
size_t hash_memory(const void* state) {
    const hash_table* t = table(state);
    size_t bytes = sizeof(hash_table) + sizeof(slot_word) * size_t{t->table_size} +
                   (is_large(t->table_size) ? sizeof(pending_entry) * PENDING : 0) +
                   sizeof(slot_word) * size_t{t->pool_capacity};
    for (uint32_t b = 0, left = t->long_chains; left && b < t->table_size; b++)
        if ((t->buckets[b] & (CHAIN | LONG)) == (CHAIN | LONG)) {
            bytes += sizeof(long_chain) + sizeof(slot_word) * size_t{long_of(t->buckets[b])->capacity};
            left--;
        }
    return bytes;
}

// A table grows by 7/4 once its items reach its size, moving every entry
// in one go: past this many entries (about a millisecond of moving) the
// insertion that grows it is long work.
constexpr uint32_t LARGE_REHASH = 16384;

bool hash_grows_large(const void* state, uint32_t insertions) {
    const hash_table* t = table(state);
    return t->items >= LARGE_REHASH && uint64_t{t->items} + insertions >= t->table_size;
}

index_module hash_module = {
    0,           hash_build_begin, hash_build_step, hash_build_end, hash_build_drop, hash_destroy,
    hash_insert, hash_remove,      hash_replace,    hash_lookup,    nullptr,         nullptr,
    nullptr,     nullptr,          hash_print,      hash_memory,    hash_grows_large,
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

const index_module* hash_onload(ErlNifEnv* env) {
    hash_module.name = enif_make_atom(env, "hash");
    return &hash_module;
}
