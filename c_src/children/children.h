// The children unit: everything about one parent's children. It owns the
// ring, the meta record (child count, sort order), the indexes (identity
// and ordered) and the count of float keys, and decides when a parent gets
// a meta record or an automatic index. The tree core and the NIF layer go
// through these functions; none of them touches an index.
#pragma once

#include <erl_nif.h>

#include <cstdint>
#include <cstdio>

#include "../store/store.h"
#include "node_record.h"

struct yew_root;

enum sort_order : unsigned { ORDER_TERM = 0, ORDER_NONE = 1, ORDER_SNMP = 2, ORDER_SNMP_IMPLIED = 3 };
enum move_where : unsigned { MOVE_FIRST = 0, MOVE_LAST = 1, MOVE_BEFORE = 2, MOVE_AFTER = 3 };

inline bool order_is_sorted(unsigned order) { return order != ORDER_NONE; }

// The first child, or null. A meta record keeps it in its first word.
inline node* node_first_child(const node* n) {
    if (n->children & 1) return *reinterpret_cast<node* const*>(n->children & ~CHILDREN_TAGS);
    return reinterpret_cast<node*>(n->children & ~CHILDREN_TAGS);
}

// Key order under a sort order code.
int key_compare(ErlNifEnv* env, unsigned order, ERL_NIF_TERM a, ERL_NIF_TERM b);
// At load: checks the term layout that comparisons read in place (else
// they go through the runtime).
void key_order_load(ErlNifEnv* env);

// --- Reading
unsigned children_order(const node* parent);
// The number of children; where the parent keeps no count, counted around
// the ring no further than limit + 1.
uint32_t children_count(const node* parent, uint32_t limit = UINT32_MAX);
inline bool children_exceed(const node* parent, uint32_t budget) { return children_count(parent, budget) > budget; }
// One equality per parent: under the sorted orders the child whose key
// compares equal, as a ring walk finds it; under none the identical key.
node* children_find(ErlNifEnv* env, node* parent, ERL_NIF_TERM key);
// children_find, knowing a child near the key (a cursor's).
node* children_find_near(ErlNifEnv* env, node* parent, ERL_NIF_TERM key, node* sibling);
// The child after the one with key (in ring order; under a sorted order the
// first child after key, whether or not key is there); found: the child with
// the key, or null.
node* children_next(ErlNifEnv* env, node* parent, ERL_NIF_TERM key, node** found);
// The mirror: the child before the one with key (under a sorted order the
// last child before key, whether or not key is there); found as above.
node* children_prev(ErlNifEnv* env, node* parent, ERL_NIF_TERM key, node** found);
// A get-next answer remembered for the next call, which is likely to ask
// for the child after it: the parent and that child. The caller keeps it
// only while its store's answers count (store.h) is unchanged, so the
// child is still under the parent, and no child that compares equal to
// its key has come since (an insertion never adds one).
struct next_hint {
    node* parent = nullptr;
    node* answer = nullptr;
};
// Whether no child but c compares equal to c's key, so that a search with
// a key identical to c's can only find c.
bool children_alone_in_equality(ErlNifEnv* env, node* parent, node* c);
// children_next, answered without a search when the hint remembers a child
// of parent whose key is identical to key: that child is the one with the
// key, and its successor the answer. The hint then remembers the answer,
// where no other child can compare equal to the answer's key (an unsorted
// parent, a sorted one whose index counts no float keys, or an answer
// whose neighbours compare unequal to it), and is emptied otherwise.
node* children_next_hinted(ErlNifEnv* env, node* parent, ERL_NIF_TERM key, node** found, next_hint& hint);
// The child chosen by n: |n| steps around the ring from the first child,
// forwards for n > 0, backwards for n < 0. The parent has children.
node* children_at(node* parent, int64_t n);
// The walks above take their ring steps from the call's work budget: one
// that runs out stops with null (work_budget_spent() tells).

// --- Long walks continued aside
// A walk along a sorted parent's ring by key (where no ordered index
// answers) or around a ring by position, in a call on a dirty scheduler
// that can run again, does not hold the store's lock for the whole ring:
// where the NIF layer opened its walks (ring_walks_open), one that has
// taken the call's budget of steps stops there, with nothing changed, and
// asks for the rest (the budget marked spent; the call returns
// continue_dirty(env), which runs it again on this thread once the walk
// is done aside). The rest is walked in slices, each under a short shared
// hold of the store's lock (ring_walk_slice), and the run that follows
// starts its walk from where the slices got to: for a key, a child whose
// key sorts before it; for a position, the child there. That holds while
// the store's rings are as they were: no removal, move, re-sort, index
// change or compaction since (a child that sorts before the key stays so,
// and the place of the key is still ahead of it, whatever was inserted);
// for a position, no insertion either (it shifts positions). Else the
// walk starts over; after ASIDE_TRIES walks begun anew it runs whole, in
// one hold, as elsewhere.
enum class ring_walk_phase : uint8_t {
    none,
    asked,   // a walk stopped, its rest to be done aside
    walked,  // the slices got as far as they could: where the next run starts
    tried,   // nothing held, walks begun anew counted
};
// This thread's call's, read after every call of the function table.
extern thread_local ring_walk_phase yew_ring_walk_phase __attribute__((tls_model("initial-exec")));
// The store whose walks may stop and ask on this thread; null where none
// may.
extern thread_local yew_root* yew_ring_walks_open __attribute__((tls_model("initial-exec")));
// Opens the walks of this scope, under a hold of store's lock, to stop and
// ask on a thread where that is allowed (and to start where the slices got
// to): the caller returns continue_dirty(env) when a walk gives null with
// the budget spent. Walks outside such a scope run as they always did.
class ring_walks_open {
public:
    explicit ring_walks_open(yew_root* store) : outer_(yew_ring_walks_open) { yew_ring_walks_open = store; }
    ring_walks_open(const ring_walks_open&) = delete;
    ring_walks_open& operator=(const ring_walks_open&) = delete;
    ~ring_walks_open() { yew_ring_walks_open = outer_; }

private:
    yew_root* outer_;
};
// The store of the walk asked for (phase asked).
yew_root* ring_walk_store();
// One slice of the walk asked for, under a shared hold of its store's
// lock: about steps further (more), at its end (done), or dropped because
// the store's rings changed since it began (changed).
enum class ring_slice { more, done, changed };
ring_slice ring_walk_slice(ErlNifEnv* env, uint32_t steps);
// The slices' end, given the last one's outcome (more: the lock stayed
// busy): a walk by key keeps where it got to unless it was dropped; a walk
// by position only a complete one.
void ring_walk_slices_done(ring_slice last);
// Whether a run that found the store's lock busy, while it holds where
// the slices got to (phase walked), is to run again on this thread rather
// than queue again and lose it: a few times per call.
bool ring_walk_wait_again();
// Drops what the call left, at its end.
void ring_walk_forget();

// --- Changing
// Makes the child when it is not there. Null, with nothing changed, when
// the call's work budget ran out on the walk or the insertion would build a
// large automatic index on a thread that must not do long work
// (work_budget_spent() tells).
node* children_find_or_insert(ErlNifEnv* env, yew_root* store, node* parent, ERL_NIF_TERM key);
// Links child, a node of the store in no ring whose key is set, under
// parent where children_find_or_insert would link a new child with that
// key. False, with nothing linked, when parent has a child with the key
// (or the call's work budget ran out: work_budget_spent() tells).
bool children_link_made(ErlNifEnv* env, yew_root* store, node* parent, node* child);
// Whether this many more children could bring the parent to build its
// automatic index over more children than a call indexes in place.
bool children_insertions_build_large_index(const yew_root* store, const node* parent, uint32_t insertions);
// Whether they could make the parent's index rebuild itself whole over
// more children than that (a hash table that grows).
bool children_insertions_grow_large_index(const node* parent, uint32_t insertions);
// Either: index work too long for a thread where work must stay short.
inline bool children_insertions_index_large(const yew_root* store, const node* parent, uint32_t insertions) {
    return children_insertions_build_large_index(store, parent, insertions) ||
           children_insertions_grow_large_index(parent, insertions);
}
// Takes child out of parent's ring and indexes (and drops parent's
// automatic index when few children are left); the subtree stays whole.
void children_remove(yew_root* store, node* parent, node* child);
// Frees what n keeps for its children (indexes, meta record) when n goes;
// the children themselves are the caller's, who takes the first child
// before.
void children_release(yew_root* store, node* n);
// Whether the children can be moved (an unsorted parent with meta record).
bool children_movable(const node* parent);
bool children_move(yew_root* store, node* parent, node* child, unsigned where, node* ref);
// Sets the sort order, re-sorting the ring under a sorted one.
void children_set_order(ErlNifEnv* env, yew_root* store, node* parent, unsigned order);

// A re-sort built aside, for a parent of many children: they are gathered,
// sorted by the new order, and (where the parent has an index) the ordered
// index is built over them, in slices of bounded work, each run with the
// store's lock held shared and the lock free between slices; then one
// exclusive hold puts the result in place, as children_set_order would
// have left it. Begun under a hold of the store's lock. Before each slice
// and before the install the caller makes sure that no ring of the store
// changed since the work began (rings_stamp, store.h): until then the work
// holds nodes that may be gone, and none of them may be read.
// A child with the links it is to have.
struct ring_link {
    node* child;
    node* prev;
    node* next;
};

class resort_aside {
public:
    resort_aside(const node* parent, unsigned order);
    resort_aside(const resort_aside&) = delete;
    resort_aside& operator=(const resort_aside&) = delete;
    ~resort_aside();
    // At most about steps children gathered or placed; true when the work
    // is done.
    bool slice(ErlNifEnv* env, uint32_t steps);
    // The work done: the order, the ring in it and the ordered index put in
    // place, with the store's lock held exclusively. The work then holds
    // the ordered index it replaced, which goes with it (after the lock is
    // released, where the caller destroys the work after its guard).
    void install(yew_root* store, node* parent);

private:
    struct entry {
        ERL_NIF_TERM key;
        node* child;
    };
    enum class phase { gather, merge, index, visit, done };
    bool gather(uint32_t& steps);
    bool merge(ErlNifEnv* env, uint32_t& steps);
    bool index(ErlNifEnv* env, uint32_t& steps);
    bool visit(uint32_t& steps);
    void start_pair();

    unsigned order_;
    bool indexed_;
    phase phase_ = phase::gather;
    node* first_;
    node* next_;  // the next child to gather
    // The children in ring order, then (merge passes of width 1, 2, 4 ...
    // from from_ into to_) sorted; then only their nodes, in nodes_.
    entry* from_ = nullptr;
    entry* to_ = nullptr;
    uint32_t n_ = 0;
    uint32_t cap_ = 0;
    uint32_t width_ = 1;
    uint32_t lo_ = 0, mid_ = 0, hi_ = 0, i_ = 0, j_ = 0, k_ = 0;
    bool reordered_ = false;  // a child went before one that was ahead of it
    node** nodes_ = nullptr;
    // Each node with its new links, in the order of the nodes' addresses,
    // in which the relink writes them (memory in sequence): radix-sorted by
    // address, a digit of VISIT_BITS per pass, each pass a count then a
    // scatter.
    static constexpr unsigned VISIT_BITS = 11;
    enum class radix { fill, count, scatter };
    ring_link* links_ = nullptr;
    ring_link* spare_ = nullptr;
    uintptr_t low_ = UINTPTR_MAX, high_ = 0;  // of the nodes' addresses
    radix radix_ = radix::fill;
    unsigned shift_ = 0;  // of the pass's digit
    uint32_t* counts_ = nullptr;
    void* builder_ = nullptr;  // of the ordered index
    index_feed feed_{};        // of that build, over nodes_
    void* ordered_ = nullptr;
    uint32_t float_keys_ = 0;
};

// --- Building a parent's children whole, in ring order (a subtree read
// back from a file or copied from another store): the children are linked
// one after the other, and the meta record and indexes are made once for
// all of them, not child by child.
// Before the first child: the parent's sort order, and a meta record where
// the parent will need one (an order other than term, an index, or as many
// children as the automatic index's policy gives one at). children is the
// number announced, a hint only: the ring counts what is linked.
void children_begin_whole(yew_root* store, node* parent, unsigned order, uint32_t children, bool indexed);
// Links child after the last child. False when, under the parent's sorted
// order, its key sorts before the last child's (keys that order
// differently in this runtime): children_end_whole must then re-sort.
bool children_append_whole(ErlNifEnv* env, node* parent, node* child);
// After the last child: the re-sort when one was due, then the index,
// built once over all children, where it was asked for or the store's
// automatic index calls for it.
void children_end_whole(ErlNifEnv* env, yew_root* store, node* parent, bool resort, bool indexed);

// --- Indexes
void yew_load_index_modules(ErlNifEnv* env);
// Whether the parent has an index.
bool children_indexed(const node* parent);
// False when there was one already, or none to destroy.
bool children_create_index(yew_root* store, node* parent, ErlNifEnv* env, ERL_NIF_TERM argument);
// An index built aside: from parent's ring, in steps, with the store's
// lock held shared for each (and released between them), so that readers
// and writers go on; then put in place with the lock held exclusively. The
// caller checks before each step and before the install that the store's
// rings have not changed meanwhile (no child came or went, no compaction
// began or ended), else drops the build: between steps it holds pointers
// to children it must not read. The fields are the children unit's.
struct index_build {
    ERL_NIF_TERM argument = 0;
    bool sorted = false;
    node* first = nullptr;    // the parent's first child
    uint32_t count = 0;       // children (counted around the ring where the parent keeps no count)
    node* walking = nullptr;  // the next child to count, or to pass on the way to before
    uint32_t walked = 0;
    // For an insertion: a stand-in for the child it links, with its key,
    // goes into the indexes at the child's place, before the child before
    // (null: last), the hole-th of them all.
    bool with_standin = false;
    node standin{};
    node* before = nullptr;
    uint32_t hole = 0;
    bool begun = false;  // the kinds' builds
    void* identity = nullptr;
    void* ordered = nullptr;
    index_feed identity_feed{};
    index_feed ordered_feed{};
    uint32_t identity_given = 0;
    uint32_t ordered_given = 0;
    bool identity_done = false;
    bool ordered_done = false;
    node* float_next = nullptr;
    uint32_t float_given = 0;
    uint32_t float_left = 0;
    uint32_t float_keys = 0;
};
// Starts a build over parent's children; false when the parent has an
// index already.
bool children_begin_index(const node* parent, ERL_NIF_TERM argument, index_build& b);
// Starts the build of parent's automatic index for the insertion of key
// (a term that outlives the build) before the child before (null: last);
// the parent has a meta record and no index.
void children_begin_index_for(const node* parent, ERL_NIF_TERM key, node* before, index_build& b);
// Takes about steps children further (each counted, then given to each
// index); true once the build is complete.
bool children_build_index(ErlNifEnv* env, index_build& b, uint32_t steps);
// What can be done of a build with no lock held (it reads no child): the
// kinds' tables made, once the children are counted. Between slices.
void children_build_unlocked(index_build& b);
// Puts a complete build in place: parent is the one it was begun for.
void children_install_index(yew_root* store, node* parent, index_build& b);
// The same for a build with a stand-in, once its insertion linked child in
// the stand-in's place: child takes the stand-in's entries.
void children_install_index_for(ErlNifEnv* env, yew_root* store, node* parent, index_build& b, node* child);
void children_drop_built_index(index_build& b);
bool children_destroy_index(yew_root* store, node* parent);
// The same in two steps: the indexes taken off the parent (under the
// store's lock, held exclusively), then freed, which may wait until the
// lock is released (they name children, but nothing reads them).
struct detached_index {
    const index_module* kind = nullptr;
    void* identity = nullptr;
    void* ordered = nullptr;
};
bool children_detach_index(yew_root* store, node* parent, detached_index& d);
void children_free_detached_index(detached_index& d);
// The automatic index of a large parent, built aside. An insertion on a
// dirty scheduler, in a call that can run again (not the ops of a batch,
// which build it in place), does not build it under the exclusive lock: it
// changes nothing and asks for it (children_find_or_insert gives null with
// the budget spent, and the call returns continue_dirty(env), which runs it
// again on the same thread once the index is built aside over the parent's
// present children). The insertion that runs again puts the index in place
// if the store's rings are as they were, then links its child, which goes
// into the index as any later insertion does. After ASIDE_TRIES tries
// that changes overtook, the index is built in place.
enum class auto_index_phase : uint8_t {
    none,
    asked,  // a build begun, to be done aside
    built,  // a build done, for the next run to put in place
    tried,  // no build held, tries counted
};
// This thread's call's, read after every call of the function table.
extern thread_local auto_index_phase yew_auto_index_phase __attribute__((tls_model("initial-exec")));
struct auto_index_ask {
    yew_root* store;
    rings_stamp stamp;
    index_build* build;
};
// What was asked for (phase asked).
auto_index_ask auto_index_asked();
// The slices' outcome: the build done (phase built), or a try given up.
void auto_index_slices_done(bool built);
// Drops what the call left, at its end.
void auto_index_forget();
// After gc/1 moved every key: whether the parent's indexes hold copies of
// its keys, and their refresh (once all keys have moved).
bool children_keep_keys(const node* parent);
void children_keys_moved(node* parent);
// The indexes of a store that goes away whole with its allocator's blocks.
void children_free_store_indexes(yew_root* store);
// The bytes every index of the store holds.
size_t children_indexes_memory(yew_root* store);

// --- The dump
// " meta: <address> " when the parent has a meta record.
void children_print_ref(FILE* out, const node* parent);
// The meta record's line and the identity index's entries.
void children_print(FILE* out, const node* parent, int indent);
void children_print_index_tables(FILE* out, const yew_root* store);
