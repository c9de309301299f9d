// The children unit's own records and helpers: the meta record, the
// store's list of indexed meta records, ring links and the index slots.
// Nothing outside c_src/children/ includes this file.
#pragma once

#include "../store/work_budget.h"
#include "children.h"

struct yew_root;

// Meta record: first child, the identity index, sort order and float-key
// count, child count, and the ordered index, which a sorted parent with an
// index keeps beside it.
struct node_meta {
    node* children;
    const index_module* index;  // the identity index kind, null for none
    void* index_state;
    // Bits 0-2: the sort order code. Above them, while the parent has an
    // ordered index, the number of child keys that hold a float, which
    // searches test without reading the index; it sticks at its largest
    // value, which then only means "some".
    uint32_t flags;
    uint32_t num;
    void* ordered;  // the ordered index's state, null for none
};
static_assert(sizeof(node_meta) == YEW_BLOCK_SIZE, "a meta record is one block");
static_assert(offsetof(node_meta, children) == 0, "node_first_child reads the first word");

inline node_meta* get_meta(const node* n) {
    return (n->children & 1) ? reinterpret_cast<node_meta*>(n->children & ~CHILDREN_TAGS) : nullptr;
}

constexpr uint32_t ORDER_MASK = 7;
constexpr unsigned FLOAT_SHIFT = 3;
constexpr uint32_t FLOAT_STUCK = UINT32_MAX >> FLOAT_SHIFT;

// The one reading of the sort order: term order for a parent without meta
// record.
inline unsigned meta_order(const node_meta* meta) { return meta ? meta->flags & ORDER_MASK : ORDER_TERM; }
inline void meta_set_order(node_meta* meta, unsigned order) { meta->flags = (meta->flags & ~ORDER_MASK) | order; }
inline uint32_t meta_float_keys(const node_meta* meta) { return meta->flags >> FLOAT_SHIFT; }

inline bool has_lookup(const node_meta* meta) { return meta && meta->index && meta->index->lookup; }

inline index_child* as_index_child(node* c) { return reinterpret_cast<index_child*>(c); }
inline const index_child* as_index_child(const node* c) { return reinterpret_cast<const index_child*>(c); }
inline node* as_node(index_child* c) { return reinterpret_cast<node*>(c); }

// List node of the store's index_tables.
struct index_table_node {
    index_table_node* next;
    node_meta* meta[4];
};
static_assert(sizeof(index_table_node) == YEW_BLOCK_SIZE, "an index-table node is one block");

// Ring links (ring.cpp); each keeps the meta record's count.
void meta_create(yew_root* store, node* n, uint32_t count);
node_meta* meta_ensure(yew_root* store, node* n);
void ring_append(node* parent, node* child);
void ring_prepend(node* parent, node* child);
void ring_insert_before(node* parent, node* next, node* child);
void ring_unlink(node* parent, node* child);
// The parent's n children (all of them) given the links in the array, and
// first as the first child. The count stays.
void ring_relink(node* parent, const ring_link* links, uint32_t n, node* first);

int node_compare(ErlNifEnv* env, const node_meta* meta, ERL_NIF_TERM a, ERL_NIF_TERM b);
// Whether a key holds a float anywhere inside (any number, when floats_only
// is false).
bool key_holds_number(ErlNifEnv* env, ERL_NIF_TERM key, bool floats_only);

// A component of a key looked for under the SNMP orders, as read once: a
// small integer, a whole binary (its bytes), another bitstring, or a term
// left to the runtime's order; bits is the length of a bitstring.
struct key_component {
    enum kind_t : unsigned char { OTHER, SMALL, BINARY, BITS };
    ERL_NIF_TERM term;
    kind_t kind;
    const unsigned char* bytes;
    uint64_t bits;
};

// A key looked for, read once under one order (its tuple elements and the
// first KEY_COMPONENTS of them as key_component), then compared with many
// children's keys: compare(child_key) is node_compare(env, meta, child_key,
// key). It lives in automatic storage for one search; the key's terms must
// outlive it.
constexpr int KEY_COMPONENTS = 8;
struct key_probe {
    ErlNifEnv* env;
    ERL_NIF_TERM key;
    unsigned order;
    int arity = -1;  // of a tuple key under the SNMP orders, else -1
    int read = 0;    // components in comps
    const ERL_NIF_TERM* elems = nullptr;
    key_component comps[KEY_COMPONENTS];
    // A float key, compared with small integers without a runtime call.
    bool float_key = false;
    double float_value = 0;

    key_probe(ErlNifEnv* env, unsigned order, ERL_NIF_TERM key);
    key_probe(ErlNifEnv* env, const node_meta* meta, ERL_NIF_TERM key);
    key_probe(const key_probe&) = delete;
    key_probe& operator=(const key_probe&) = delete;
    int compare(ERL_NIF_TERM child_key) const;
    // The probe that compares children with the key, for an index.
    index_probe probe() const;
    // Under which the children up to the key, equal ones included, sort
    // before it: a seek finds the first child after the key.
    index_probe probe_after() const;
};

// Index slots (indexes.cpp). The ordered index kind, registered at load.
extern const index_module* ordered_kind;
// A sorted parent's next child after key (found: the child with it), with
// the place of the key in the ordered index in *place when place is not
// null and the parent has one.
node* sorted_find_next(ErlNifEnv* env, node* parent, node_meta* meta, node* first, ERL_NIF_TERM key, node** found,
                       index_place* place);

// Long walks continued aside (ring_walk.cpp, children.h). A step of a walk
// along parent's ring by key, at a child whose key sorts before key, or of
// a walk to position n; false when the walk must stop: out of steps on a
// thread that must not do long work, or asking for its rest to be done
// aside (both with the budget spent).
bool ring_key_walk_out(node* parent, node* at, ERL_NIF_TERM key);
bool ring_position_walk_out(node* parent, int64_t n);
inline bool ring_key_step(node* parent, node* at, ERL_NIF_TERM key) {
    return --yew_budget.steps != 0 || ring_key_walk_out(parent, at, key);
}
inline bool ring_position_step(node* parent, int64_t n) {
    return --yew_budget.steps != 0 || ring_position_walk_out(parent, n);
}
// Where the walk along parent's ring by k starts: the child the slices got
// to, while the store's rings keep it and its key sorts before k's; else
// first.
node* ring_walk_resumed(node* parent, const key_probe& k, node* first);
inline node* ring_key_walk_start(node* parent, const key_probe& k, node* first) {
    return yew_ring_walk_phase == ring_walk_phase::walked ? ring_walk_resumed(parent, k, first) : first;
}
// The child at position n of parent that the slices found, while the
// store's rings are exactly as they were; else null.
node* ring_walk_answer(node* parent, int64_t n);
inline node* ring_position_walked(node* parent, int64_t n) {
    return yew_ring_walk_phase == ring_walk_phase::walked ? ring_walk_answer(parent, n) : nullptr;
}
// How children_at(parent, n) walks a ring of count children: to pos (from
// the first child, forwards), left steps forwards or backwards.
struct ring_way {
    uint64_t pos;
    uint64_t left;
    bool forwards;
};
ring_way ring_way_to(int64_t n, uint64_t count);
// The ordered index: built over the ring when the record has an index and a
// sorted order, dropped otherwise.
void ordered_sync(ErlNifEnv* env, node_meta* meta);
// An ordered index built elsewhere (or none) put in its place, with the
// count of its float keys; the old one, or null, is the caller's to free.
[[nodiscard]] void* ordered_exchange(node_meta* meta, void* ordered, uint32_t float_keys);
// One more key counted for an ordered index being built, when it holds a
// float; the count sticks at its largest, as the meta record keeps it.
inline void count_built_float_key(ErlNifEnv* env, ERL_NIF_TERM key, uint32_t& count) {
    if (count < FLOAT_STUCK && key_holds_number(env, key, true)) count++;
}
// A running compaction that pushes parent's children a slice at a time
// keeps its place as child leaves the ring (before it is unlinked); a
// child that moves is pushed on its own (after it moved), and a parent
// re-sorted has all its children pushed.
void compaction_child_leaving(yew_root* store, node* parent, node* child);
void compaction_child_moved(yew_root* store, node* child);
void compaction_children_resorted(yew_root* store, node* parent);
// After parent's ordered index was built: a running compaction refreshes
// the keys it copied, some of which may still be in the old environment.
void ordered_built(yew_root* store, node* parent);
// A child linked into the ring (before next, null: at the end) goes into
// the indexes; place is its place in the ordered index, from a search.
void indexes_insert(ErlNifEnv* env, node_meta* meta, index_place* place, node* child);
// A child about to be unlinked leaves the indexes.
void indexes_remove(ErlNifEnv* env, node_meta* meta, node* child);
// Frees both indexes (the store's list of them is the caller's).
void indexes_free(node_meta* meta);

// The policies (policy.cpp). After a child was linked into the ring and its
// indexes: the meta record and the automatic index, when the parent grew to
// them.
void policy_grown(ErlNifEnv* env, yew_root* store, node* parent);
// Before the insertion of key (before the child before, null: last) that
// brings a large parent to its automatic index, on a thread that may do
// long work: an index built aside is ready (policy_index_linked puts it in
// place once the child is linked); it is asked for (the insertion stops,
// nothing changed); or it is to be built in place after the insertion, as
// policy_grown does.
enum class auto_index_way { ready, asked, in_place };
auto_index_way policy_index_aside(yew_root* store, node* parent, ERL_NIF_TERM key, node* before);
void policy_index_linked(ErlNifEnv* env, yew_root* store, node* parent, node* child);
// For a parent of count children: whether it keeps a meta record, and
// whether it has its automatic index.
bool policy_wants_meta(const yew_root* store, uint32_t count);
bool policy_wants_index(const yew_root* store, uint32_t count);
