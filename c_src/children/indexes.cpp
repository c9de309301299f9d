// The index slots of meta records: the registered index kinds, their
// lifecycle, the float-key count, the store's list of indexed meta records,
// and what the dump and memory/1 read of them.
#include "../store/stack.h"
#include "../store/store.h"
#include "meta.h"

// The kinds, written at load only. A parent's identity index is of the
// registered identity kind; a sorted parent with an index keeps an ordered
// index beside it.
const index_module* ordered_kind;

namespace {

const index_module* identity_kind;

// Counts a child key that came (delta 1) or goes (-1) when it holds a
// float; the count sticks once at its largest.
void count_float_key(ErlNifEnv* env, node_meta* meta, ERL_NIF_TERM key, int delta) {
    if (!key_holds_number(env, key, true)) return;
    uint32_t count = meta_float_keys(meta);
    if (count == FLOAT_STUCK) return;
    count += static_cast<uint32_t>(delta);
    meta->flags = (meta->flags & ORDER_MASK) | (count << FLOAT_SHIFT);
}

void ordered_drop(node_meta* meta) {
    if (meta->ordered) ordered_kind->destroy(meta->ordered);
    meta->ordered = nullptr;
    meta->flags &= ORDER_MASK;
}

void index_table_add(yew_root* store, node_meta* meta) {
    if (index_table_node* head = store->index_tables) {
        for (auto& slot : head->meta)
            if (!slot) {
                slot = meta;
                return;
            }
    }
    auto* t = static_cast<index_table_node*>(store->allocator->alloc_node(store->allocator_state));
    t->meta[0] = meta;
    t->next = store->index_tables;
    store->index_tables = t;
}

void index_table_remove(yew_root* store, node_meta* meta) {
    index_table_node* prev = nullptr;
    for (index_table_node* t = store->index_tables; t; prev = t, t = t->next) {
        for (auto& slot : t->meta) {
            if (slot != meta) continue;
            slot = nullptr;
            if (!t->meta[0] && !t->meta[1] && !t->meta[2] && !t->meta[3]) {
                if (prev)
                    prev->next = t->next;
                else
                    store->index_tables = t->next;
                store->allocator->free_node(store->allocator_state, t);
            }
            return;
        }
    }
}

// A meta record's identity index and the ordered index beside it.
size_t meta_index_memory(const node_meta* meta) {
    if (!meta || !meta->index) return 0;
    size_t bytes = meta->index->memory ? meta->index->memory(meta->index_state) : 0;
    return bytes + (meta->ordered ? ordered_kind->memory(meta->ordered) : 0);
}

}  // namespace

bool children_insertions_grow_large_index(const node* parent, uint32_t insertions) {
    const node_meta* meta = get_meta(parent);
    return meta && meta->index && meta->index->grows_large &&
           meta->index->grows_large(meta->index_state, insertions);
}

// One registration per kind: a new kind of identity index is its file and
// this line.
void yew_load_index_modules(ErlNifEnv* env) {
    identity_kind = hash_onload(env);
    ordered_kind = ordered_onload(env);
}

bool children_indexed(const node* parent) {
    const node_meta* meta = get_meta(parent);
    return meta && meta->index;
}

// Rebuilt from the ring, which is in order: O(n).
void ordered_sync(ErlNifEnv* env, node_meta* meta) {
    ordered_drop(meta);
    if (!meta->index || !order_is_sorted(meta_order(meta))) return;
    meta->ordered = index_create(ordered_kind, as_index_child(meta->children), meta->num, YEW_NONE);
    if (node* first = meta->children) {
        node* c = first;
        do {
            count_float_key(env, meta, c->key, 1);
            c = c->next;
        } while (c != first);
    }
}

void* ordered_exchange(node_meta* meta, void* ordered, uint32_t float_keys) {
    void* old = meta->ordered;
    meta->ordered = ordered;
    meta->flags = (meta->flags & ORDER_MASK) | (float_keys << FLOAT_SHIFT);
    return old;
}

void compaction_child_leaving(yew_root* store, node* parent, node* child) {
    store_compaction* c = store->compaction;
    if (!c || c->ring_parent != parent || c->ring_next != child) return;
    if (child->next == node_first_child(parent))
        c->ring_parent = nullptr;  // it was the last one still to push
    else
        c->ring_next = child->next;
}

void compaction_child_moved(yew_root* store, node* child) {
    if (store->compaction) store->compaction->pending.push(child);
}

void compaction_children_resorted(yew_root* store, node* parent) {
    store_compaction* c = store->compaction;
    if (!c) return;
    if (c->ring_parent == parent) c->ring_parent = nullptr;
    if (node* first = node_first_child(parent)) {
        node* x = first;
        do {
            c->pending.push(x);
            x = x->next;
        } while (x != first);
    }
}

void ordered_built(yew_root* store, node* parent) {
    if (store->compaction && children_keep_keys(parent)) store->compaction->indexed.push(parent);
}

void indexes_insert(ErlNifEnv* env, node_meta* meta, index_place* place, node* child) {
    if (meta->index && meta->index->insert) meta->index->insert(&meta->index_state, place, as_index_child(child));
    if (meta->ordered) {
        ordered_kind->insert(&meta->ordered, place, as_index_child(child));
        count_float_key(env, meta, child->key, 1);
    }
}

void indexes_remove(ErlNifEnv* env, node_meta* meta, node* child) {
    key_probe k{env, meta, child->key};
    if (meta->ordered && ordered_kind->remove(&meta->ordered, k.probe(), as_index_child(child)))
        count_float_key(env, meta, child->key, -1);
    if (meta->index && meta->index->remove) meta->index->remove(&meta->index_state, k.probe(), as_index_child(child));
}

void indexes_free(node_meta* meta) {
    ordered_drop(meta);
    if (meta->index && meta->index->destroy) meta->index->destroy(meta->index_state);
}

bool children_create_index(yew_root* store, node* parent, ErlNifEnv* env, ERL_NIF_TERM argument) {
    index_build b;
    if (!children_begin_index(parent, argument, b)) return false;
    while (!children_build_index(env, b, UINT32_MAX)) {
    }
    children_install_index(store, parent, b);
    return true;
}

bool children_begin_index(const node* parent, ERL_NIF_TERM argument, index_build& b) {
    const node_meta* meta = get_meta(parent);
    if (meta && meta->index) return false;
    b = index_build{};
    b.argument = argument;
    b.sorted = order_is_sorted(meta_order(meta));
    b.first = node_first_child(parent);
    b.walking = b.first;
    if (meta) {
        b.count = meta->num;
        b.walking = nullptr;
    }
    return true;
}

void children_begin_index_for(const node* parent, ERL_NIF_TERM key, node* before, index_build& b) {
    children_begin_index(parent, YEW_NONE, b);
    b.standin.key = key;
    b.standin.next = before ? before : b.first;
    b.before = before;
    b.with_standin = true;
    b.hole = b.count;
    if (before) b.walking = b.first;
}

namespace {

// Gives a kind up to about steps children in ring order from its feed,
// the stand-in at its place among them (given counts both: the feed takes
// it where given reaches the hole, its link leading back to the ring);
// true once the kind's build is done, which may take steps of its own
// after the last child.
bool kind_step(const index_module* kind, void* build, const index_build& b, index_feed& feed, uint32_t& given,
               uint32_t steps) {
    uint32_t total = b.count + b.with_standin;
    while (given < total && steps) {
        if (b.with_standin && given == b.hole) feed.next = as_index_child(const_cast<node*>(&b.standin));
        uint32_t upto = b.with_standin && given < b.hole ? b.hole : total;
        uint32_t n = steps < upto - given ? steps : upto - given;
        given += n;
        steps -= n;
        if (kind->build_step(build, &feed, &n)) return true;
    }
    return given == total && kind->build_step(build, &feed, &steps);
}

}  // namespace

// Reads the ring only: a walk around it where the parent keeps no count,
// or to the child the stand-in goes before; then each kind's build and the
// float-key count, which sticks at its largest, as count_float_key keeps
// it. Each part takes up to about steps children.
bool children_build_index(ErlNifEnv* env, index_build& b, uint32_t steps) {
    if (b.walking) {
        for (uint32_t i = 0; i < steps && b.walking; i++) {
            if (b.with_standin && b.walking == b.before) {
                b.hole = b.walked;
                b.walking = nullptr;
                break;
            }
            b.walked++;
            b.walking = b.walking->next == b.first ? nullptr : b.walking->next;
        }
        if (!b.walking && !b.with_standin) b.count = b.walked;
        return false;  // the kinds' builds begin at the next step, or between slices
    }
    children_build_unlocked(b);
    if (b.identity && !b.identity_done)
        b.identity_done = kind_step(identity_kind, b.identity, b, b.identity_feed, b.identity_given, steps);
    if (b.ordered && !b.ordered_done)
        b.ordered_done = kind_step(ordered_kind, b.ordered, b, b.ordered_feed, b.ordered_given, steps);
    for (uint32_t i = 0; i < steps && b.float_left; i++, b.float_left--) {
        const node* c = b.with_standin && b.float_given++ == b.hole ? &b.standin : b.float_next;
        count_built_float_key(env, c->key, b.float_keys);
        if (c != &b.standin) b.float_next = c->next;
    }
    return (!b.identity || b.identity_done) && (!b.ordered || b.ordered_done) && !b.float_left;
}

// The kinds' builds begin once the children are counted: making their
// tables reads no child.
void children_build_unlocked(index_build& b) {
    if (b.walking || b.begun) return;
    b.begun = true;
    uint32_t total = b.count + b.with_standin;
    if (identity_kind->build_begin) b.identity = identity_kind->build_begin(total, total, b.argument);
    b.identity_feed.next = as_index_child(b.first);
    if (!b.sorted) return;
    b.ordered = ordered_kind->build_begin(total, total, YEW_NONE);
    b.ordered_feed.next = as_index_child(b.first);
    b.float_next = b.first;
    b.float_left = total;
}

namespace {

// The build's indexes become the parent's; the build still holds its
// stand-in, which they may name.
node_meta* install(yew_root* store, node* parent, index_build& b) {
    if (!get_meta(parent)) meta_create(store, parent, b.count);
    node_meta* meta = get_meta(parent);
    store_answers_changed(store);
    meta->index = identity_kind;
    meta->index_state = b.identity ? identity_kind->build_end(b.identity) : nullptr;
    void* ordered = b.ordered ? ordered_kind->build_end(b.ordered) : nullptr;
    if (void* old = ordered_exchange(meta, ordered, b.float_keys)) ordered_kind->destroy(old);
    b.identity = b.ordered = nullptr;
    ordered_built(store, parent);
    if (store->allocator->destroy) index_table_add(store, meta);
    return meta;
}

}  // namespace

void children_install_index(yew_root* store, node* parent, index_build& b) {
    install(store, parent, b);
    b = index_build{};
}

void children_install_index_for(ErlNifEnv* env, yew_root* store, node* parent, index_build& b, node* child) {
    node_meta* meta = install(store, parent, b);
    const index_child* standin = as_index_child(&b.standin);
    key_probe k{env, meta, child->key};
    if (meta->ordered) ordered_kind->replace(meta->ordered, k.probe(), standin, as_index_child(child));
    if (meta->index->replace) meta->index->replace(meta->index_state, k.probe(), standin, as_index_child(child));
    b = index_build{};
}

void children_drop_built_index(index_build& b) {
    if (b.ordered) ordered_kind->build_drop(b.ordered);
    if (b.identity) identity_kind->build_drop(b.identity);
    b = index_build{};
}

bool children_destroy_index(yew_root* store, node* parent) {
    detached_index d;
    if (!children_detach_index(store, parent, d)) return false;
    children_free_detached_index(d);
    return true;
}

bool children_detach_index(yew_root* store, node* parent, detached_index& d) {
    node_meta* meta = get_meta(parent);
    if (!meta || !meta->index) return false;
    store_answers_changed(store);
    d.kind = meta->index;
    d.identity = meta->index_state;
    d.ordered = meta->ordered;
    meta->index = nullptr;
    meta->index_state = nullptr;
    meta->ordered = nullptr;
    meta->flags &= ORDER_MASK;
    if (store->allocator->destroy) index_table_remove(store, meta);
    return true;
}

void children_free_detached_index(detached_index& d) {
    if (d.ordered) ordered_kind->destroy(d.ordered);
    if (d.kind && d.kind->destroy) d.kind->destroy(d.identity);
    d = detached_index{};
}

// The indexes go through the one function that destroys them (it also
// takes the meta record off the store's list), then the meta record.
void children_release(yew_root* store, node* n) {
    store_answers_changed(store);  // n goes: no answer may name it
    node_meta* meta = get_meta(n);
    if (!meta) return;
    if (meta->index) children_destroy_index(store, n);
    ordered_drop(meta);
    store->allocator->free_node(store->allocator_state, meta);
}

bool children_keep_keys(const node* parent) {
    node_meta* meta = get_meta(parent);
    return meta && meta->ordered && ordered_kind->keys_moved;
}

void children_keys_moved(node* parent) {
    if (children_keep_keys(parent)) ordered_kind->keys_moved(get_meta(parent)->ordered);
}

void children_free_store_indexes(yew_root* store) {
    store_answers_changed(store);
    for (index_table_node* t = store->index_tables; t; t = t->next)
        for (node_meta* meta : t->meta)
            if (meta) indexes_free(meta);
}

// Through the store's list of indexed meta records when the allocator keeps
// one, else over every meta record of the tree, by an explicit stack.
size_t children_indexes_memory(yew_root* store) {
    size_t bytes = 0;
    if (store->allocator->destroy) {
        for (index_table_node* t = store->index_tables; t; t = t->next)
            for (node_meta* meta : t->meta) bytes += meta_index_memory(meta);
        return bytes;
    }
    walk_stack<node*> pending;
    pending.push(store->top);
    while (!pending.empty()) {
        node* n = pending.top();
        pending.pop();
        bytes += meta_index_memory(get_meta(n));
        if (node* first = node_first_child(n)) {
            node* c = first;
            do {
                if (c->children & ~CHILDREN_TAGS) pending.push(c);  // leaves hold no index
                c = c->next;
            } while (c != first);
        }
    }
    return bytes;
}

void children_print_ref(FILE* out, const node* parent) {
    if (node_meta* meta = get_meta(parent)) enif_fprintf(out, "meta: <%p> ", meta);
}

// The flags shown are the sort order: the float-key count above it is the
// ordered index's business.
void children_print(FILE* out, const node* parent, int indent) {
    node_meta* meta = get_meta(parent);
    if (!meta) return;
    enif_fprintf(out, "%*smeta: flags: 0x%08x num: %d\n\r", indent + 1, "", meta_order(meta), meta->num);
    if (meta->index && meta->index->print) meta->index->print(out, meta->index_state, indent);
}

void children_print_index_tables(FILE* out, const yew_root* store) {
    if (!store->index_tables) return;
    enif_fprintf(out, "INDEX TABLE:\n\r");
    for (index_table_node* t = store->index_tables; t; t = t->next) {
        enif_fprintf(out, " index_table_node: <%p> next: <%p>\n\r", t, t->next);
        for (int i = 0; i < 4; i++) enif_fprintf(out, "  meta[%d]: <%p>\n\r", i, t->meta[i]);
    }
    enif_fprintf(out, "\n\r");
}
