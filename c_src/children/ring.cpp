// The children ring, the meta record and the child count, and node blocks.
#include <unistd.h>

#include "../store/store.h"
#include "meta.h"

namespace {

void set_first_child(node* parent, node* child) {
    if (node_meta* m = get_meta(parent))
        m->children = child;
    else
        parent->children = reinterpret_cast<uintptr_t>(child) | (parent->children & NODE_EPOCH);
}

void count_child(node* parent, int delta) {
    if (node_meta* m = get_meta(parent)) m->num += static_cast<uint32_t>(delta);
}

}  // namespace

node* node_alloc(yew_root* store) {
    auto* n = static_cast<node*>(store->allocator->alloc_node(store->allocator_state));
    n->key = YEW_NONE;
    n->value = store->default_term;
    node_set_epoch(n, store->epoch);
    store->node_count++;
    return n;
}

void node_free(yew_root* store, node* n) {
    store->allocator->free_node(store->allocator_state, n);
    store->node_count--;
}

uint32_t children_count(const node* parent, uint32_t limit) {
    if (node_meta* m = get_meta(parent)) return m->num;
    node* first = node_first_child(parent);
    if (!first) return 0;
    uint32_t count = 1;
    for (node* c = first->next; c != first && count <= limit; c = c->next) count++;
    return count;
}

unsigned children_order(const node* parent) { return meta_order(get_meta(parent)); }

void meta_create(yew_root* store, node* n, uint32_t count) {
    if (n->children & 1) return;
    auto* meta = static_cast<node_meta*>(store->allocator->alloc_node(store->allocator_state));
    meta->num = count;
    meta->children = reinterpret_cast<node*>(n->children & ~CHILDREN_TAGS);
    n->children = reinterpret_cast<uintptr_t>(meta) | 1 | (n->children & NODE_EPOCH);
}

node_meta* meta_ensure(yew_root* store, node* n) {
    if (!get_meta(n)) meta_create(store, n, children_count(n));
    return get_meta(n);
}

void ring_append(node* parent, node* child) {
    count_child(parent, 1);
    node* first = node_first_child(parent);
    if (!first) {
        child->next = child->prev = child;
        set_first_child(parent, child);
    } else {
        node* last = first->prev;
        child->next = first;
        child->prev = last;
        first->prev = child;
        last->next = child;
    }
}

void ring_prepend(node* parent, node* child) {
    ring_append(parent, child);
    set_first_child(parent, child);
}

void ring_insert_before(node* parent, node* next, node* child) {
    if (!next) return ring_append(parent, child);
    if (next == node_first_child(parent)) return ring_prepend(parent, child);
    node* p = next->prev;
    child->prev = p;
    child->next = next;
    count_child(parent, 1);
    p->next = child;
    next->prev = child;
}

void ring_unlink(node* parent, node* child) {
    count_child(parent, -1);
    node* first = node_first_child(parent);
    if (child == first) {
        if (child->next == child) {
            set_first_child(parent, nullptr);
            return;
        }
        set_first_child(parent, child->next);
    }
    child->prev->next = child->next;
    child->next->prev = child->prev;
}

namespace {

// Given in the order of the nodes' addresses, the links are written to
// memory in sequence; links already right are not written again.
void relink_part(const ring_link* links, uint32_t n) {
    constexpr uint32_t AHEAD = 16;
    for (uint32_t k = 0; k < n; k++) {
        if (k + AHEAD < n) __builtin_prefetch(links[k + AHEAD].child, 1);
        const ring_link& l = links[k];
        if (l.child->prev != l.prev) l.child->prev = l.prev;
        if (l.child->next != l.next) l.child->next = l.next;
    }
}

struct relink_job {
    const ring_link* links;
    uint32_t n;
};

void* relink_thread(void* arg) {
    auto* job = static_cast<relink_job*>(arg);
    relink_part(job->links, job->n);
    return nullptr;
}

// A relink this long is shared among threads: the hold it runs under keeps
// every reader and writer waiting, and one thread writes the links of a
// million scattered nodes in several milliseconds, waiting on memory. Each
// node's links are written by one thread only (every child is in the array
// once), and the threads are joined before the hold ends.
constexpr uint32_t PARALLEL_RELINK = uint32_t{1} << 18;
// At most, and no more than the machine has cores: more gained nothing,
// the writes are bound by memory.
constexpr unsigned RELINK_THREADS = 4;

unsigned relink_parts(uint32_t n) {
    if (n < PARALLEL_RELINK) return 1;
    static const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    return cores >= RELINK_THREADS ? RELINK_THREADS : cores > 1 ? static_cast<unsigned>(cores) : 1;
}

}  // namespace

void ring_relink(node* parent, const ring_link* links, uint32_t n, node* first) {
    relink_job jobs[RELINK_THREADS];
    ErlNifTid tids[RELINK_THREADS];
    bool started[RELINK_THREADS] = {};
    unsigned parts = relink_parts(n);
    uint32_t size = n / parts;
    for (unsigned i = 0; i < parts; i++) jobs[i] = {links + i * size, i + 1 < parts ? size : n - i * size};
    for (unsigned i = 1; i < parts; i++)
        started[i] = enif_thread_create(const_cast<char*>("yew_relink"), &tids[i], &relink_thread, &jobs[i], nullptr) == 0;
    relink_part(jobs[0].links, jobs[0].n);
    for (unsigned i = 1; i < parts; i++) {
        if (started[i])
            enif_thread_join(tids[i], nullptr);
        else
            relink_part(jobs[i].links, jobs[i].n);  // no thread to be had: this one does the part
    }
    set_first_child(parent, first);
}
