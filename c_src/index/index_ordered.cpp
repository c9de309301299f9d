// The ordered index: a counted B+tree of child pointers (see index_ordered.h).
#include "index_ordered.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr unsigned F_MAX = ORDERED_FANOUT;

unsigned read_fanout() {
    const char* v = std::getenv("YEW_ORDERED_FANOUT");
    long n = v ? std::strtol(v, nullptr, 10) : 0;
    return n >= 4 && n <= static_cast<long>(F_MAX) ? static_cast<unsigned>(n) : F_MAX;
}

// Entries of a leaf: read once, when the first index is built.
unsigned fanout() {
    static const unsigned f = read_fanout();
    return f;
}

// Entries of an inner node: fewer than a leaf's, since each costs 20 bytes
// and a parent of a hundred children would otherwise pay more for its one
// inner node than for its leaves. Searches take as many steps either way
// (binary search: log2 of the children in all).
constexpr unsigned INNER_MAX = 16;
unsigned inner_fanout() { return fanout() < INNER_MAX ? fanout() : INNER_MAX; }

// A tree node is allocated for cap entries (up to the fan-out), and grows
// a few entries at a time: a parent of a hundred children then holds little
// unused room, and a leaf filled in order ends full.
struct tnode {
    uint16_t n;     // entries in use
    uint16_t leaf;  // 1 for a leaf
    uint16_t cap;   // entries allocated
    uint16_t unused;
};

struct tleaf : tnode {
    index_child* e[];  // cap children, in ring order
};

struct inner_entry {
    tnode* sub;
    ERL_NIF_TERM low;  // the key of the first child below
    uint32_t cnt;      // children below
    uint32_t unused;
};

struct tinner : tnode {
    inner_entry e[];  // cap entries
};
static_assert(sizeof(tnode) == 8 && sizeof(tleaf) == 8 && sizeof(tinner) == 8 && sizeof(inner_entry) == 24);

}  // namespace

// Children appended after the last one go straight into the last leaf
// while it has room (the ascending load), without a descent: the counts of
// the inner nodes above it fall behind by tail_pending, which every other
// change adds in first and ordered_at allows for.
struct ordered_tree {
    tnode* root;
    uint32_t size;
    uint32_t depth;  // levels, the leaves included
    uint32_t tail_pending;
    tleaf* tail;  // the last leaf, or null when not known
};

namespace {

inline tleaf* as_leaf(tnode* x) { return static_cast<tleaf*>(x); }
inline tinner* as_inner(tnode* x) { return static_cast<tinner*>(x); }

unsigned capacity(const tnode* x) { return x->leaf ? fanout() : inner_fanout(); }

size_t tnode_bytes(uint16_t leaf, unsigned cap) {
    return sizeof(tnode) + cap * (leaf ? sizeof(index_child*) : sizeof(inner_entry));
}

template <typename T>
T* new_tnode(uint16_t leaf, unsigned cap) {
    auto* x = static_cast<T*>(enif_alloc(tnode_bytes(leaf, cap)));
    x->n = 0;
    x->leaf = leaf;
    x->cap = static_cast<uint16_t>(cap);
    x->unused = 0;
    return x;
}

// Room for n entries and a few more: a leaf grows by a quarter, at least 8
// entries, so that children added one by one move it seldom; an inner node,
// which takes an entry only when a node below it splits, by one.
unsigned room_for(bool leaf, unsigned n) {
    unsigned most = leaf ? fanout() : inner_fanout();
    unsigned more = leaf ? (n / 4 > 8 ? n / 4 : 8) : 1;
    return n + more < most ? n + more : most;
}

tleaf* new_leaf(unsigned n) { return new_tnode<tleaf>(1, room_for(true, n)); }
tinner* new_inner(unsigned n) { return new_tnode<tinner>(0, room_for(false, n)); }
tnode* new_like(const tnode* x, unsigned n) { return x->leaf ? static_cast<tnode*>(new_leaf(n)) : new_inner(n); }

// Moves x to a block with room for n entries (and a few more); the caller
// updates what points to it.
tnode* resize(tnode* x, unsigned n) {
    unsigned cap = room_for(x->leaf, n);
    x = static_cast<tnode*>(enif_realloc(x, tnode_bytes(x->leaf, cap)));
    x->cap = static_cast<uint16_t>(cap);
    return x;
}

tnode* make_room(tnode* x, unsigned n) { return x->cap < n ? resize(x, n) : x; }

ERL_NIF_TERM first_of(tnode* x) { return x->leaf ? index_child_key(as_leaf(x)->e[0]) : as_inner(x)->e[0].low; }

uint32_t total(tnode* x) {
    if (x->leaf) return x->n;
    uint32_t s = 0;
    for (unsigned i = 0; i < x->n; i++) s += as_inner(x)->e[i].cnt;
    return s;
}

// Entry moves within and between nodes of one kind.
void leaf_move(tleaf* to, unsigned at, tleaf* from, unsigned start, unsigned count) {
    std::memmove(&to->e[at], &from->e[start], count * sizeof(index_child*));
}

void inner_move(tinner* to, unsigned at, tinner* from, unsigned start, unsigned count) {
    std::memmove(&to->e[at], &from->e[start], count * sizeof(inner_entry));
}

// Moves count entries of x from start to position at of y (y may be x).
void move_entries(tnode* y, unsigned at, tnode* x, unsigned start, unsigned count) {
    if (x->leaf)
        leaf_move(as_leaf(y), at, as_leaf(x), start, count);
    else
        inner_move(as_inner(y), at, as_inner(x), start, count);
}

// Opens a gap of one entry at position k of x (which has room).
void open_gap(tnode* x, unsigned k) {
    move_entries(x, k + 1, x, k, x->n - k);
    x->n++;
}

void close_gap(tnode* x, unsigned k) {
    move_entries(x, k, x, k + 1, x->n - k - 1);
    x->n--;
}

// Splits the full node x for an insertion at position k: the new right
// sibling is returned and k is moved to the node that now takes the new
// entry (*into). Appends and prepends keep x full, so children inserted in
// order leave full nodes behind; other inserts split in half.
tnode* split(tnode* x, unsigned* k, tnode** into) {
    const unsigned F = capacity(x);
    unsigned s = *k == F ? F : (*k == 0 ? 0 : F / 2);
    // Full size: children keep coming to the half that took the new one.
    tnode* r = new_like(x, F);
    move_entries(r, 0, x, s, F - s);
    r->n = static_cast<uint16_t>(F - s);
    x->n = static_cast<uint16_t>(s);
    if (*k < s || (*k == s && s != 0 && s != F)) {
        *into = x;
    } else if (s == 0) {
        *into = x;  // a prepend: the new entry alone in x
    } else {
        *into = r;
        *k -= s;
    }
    return r;
}

void set_entry(tinner* p, unsigned i, tnode* sub) {
    p->e[i].sub = sub;
    p->e[i].cnt = total(sub);
    p->e[i].low = first_of(sub);
}

// After a change below entry slot of each level above d, brings the counts
// and first children of the path up to date (delta children more or fewer).
void fix_path(index_place* f, int d, int delta) {
    for (; d >= 0; d--) {
        auto* p = static_cast<tinner*>(f->level[d]);
        unsigned s = f->slot[d];
        p->e[s].cnt = static_cast<uint32_t>(static_cast<int64_t>(p->e[s].cnt) + delta);
        p->e[s].low = first_of(p->e[s].sub);
    }
}

// Descends to the leftmost leaf below level d of the finger.
void descend_first(index_place* f, unsigned d) {
    auto* x = static_cast<tnode*>(f->level[d]);
    while (!x->leaf) {
        x = as_inner(x)->e[0].sub;
        d++;
        f->level[d] = x;
        f->slot[d] = 0;
    }
}

// The child at the finger's place, moving the finger from the end of a
// leaf to the start of the next one; null at the end of the tree.
index_child* finger_child(index_place* f) {
    unsigned leaf = f->depth - 1;
    auto* l = static_cast<tleaf*>(f->level[leaf]);
    if (f->slot[leaf] < l->n) return l->e[f->slot[leaf]];
    int d = static_cast<int>(leaf) - 1;
    while (d >= 0 && f->slot[d] + 1u >= static_cast<tnode*>(f->level[d])->n) d--;
    if (d < 0) return nullptr;
    f->slot[d]++;
    f->level[d + 1] = static_cast<tinner*>(f->level[d])->e[f->slot[d]].sub;
    f->slot[d + 1] = 0;
    descend_first(f, static_cast<unsigned>(d + 1));
    return static_cast<tleaf*>(f->level[leaf])->e[0];
}

// Binary searches: the number of entries at the front whose probe is
// negative. The two entries the next step may read are fetched ahead: in a
// leaf the nodes, in an inner node the terms of boxed keys.
inline void prefetch_term(ERL_NIF_TERM t) {
    if ((t & 3) == 1 || (t & 3) == 2) __builtin_prefetch(reinterpret_cast<const void*>(t & ~ERL_NIF_TERM{3}));
}

template <typename Key, typename Fetch>
unsigned first_not_less(index_probe probe, unsigned n, Key key_at, Fetch fetch) {
    unsigned lo = 0, hi = n;
    while (lo < hi) {
        unsigned mid = (lo + hi) / 2;
        fetch((lo + mid) / 2);
        fetch((mid + 1 + hi) / 2 < n ? (mid + 1 + hi) / 2 : mid);
        if (probe.compare(probe.ctx, key_at(mid)) < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// The same count, from the probe's guess g (below n): steps of 1, 2, 4 ...
// away from g until the answer is bracketed, then a binary search inside.
// A good guess costs two or three comparisons, a bad one about twice a
// binary search's.
template <typename Key>
unsigned first_not_less_from(index_probe probe, unsigned n, unsigned g, Key key_at) {
    auto before = [&](unsigned i) { return probe.compare(probe.ctx, key_at(i)) < 0; };
    unsigned lo, hi;  // the answer lies in [lo, hi]
    if (before(g)) {
        lo = g + 1;
        hi = n;
        for (unsigned step = 1; lo + step - 1 < n; step *= 2) {
            unsigned i = lo + step - 1;
            if (!before(i)) {
                hi = i;
                break;
            }
            lo = i + 1;
        }
    } else {
        lo = 0;
        hi = g;
        for (unsigned step = 1; step <= hi; step *= 2) {
            unsigned i = hi - step;
            if (before(i)) {
                lo = i + 1;
                break;
            }
            hi = i;
        }
    }
    while (lo < hi) {
        unsigned mid = (lo + hi) / 2;
        if (before(mid))
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// Nodes this full or more start from the probe's guess, where it has one.
constexpr unsigned GUESS_FROM = 8;

template <typename Key, typename Fetch>
unsigned node_search(index_probe probe, unsigned n, Key key_at, Fetch fetch) {
    unsigned g;
    if (probe.guess && n >= GUESS_FROM && probe.guess(probe.ctx, key_at(0), key_at(n - 1), n, &g) && g < n)
        return first_not_less_from(probe, n, g, key_at);
    return first_not_less(probe, n, key_at, fetch);
}

unsigned leaf_search(index_probe probe, const tleaf* l) {
    return node_search(
        probe, l->n, [l](unsigned i) { return index_child_key(l->e[i]); },
        [l](unsigned i) { __builtin_prefetch(l->e[i]); });
}

unsigned inner_search(index_probe probe, const tinner* x) {
    return node_search(
        probe, x->n, [x](unsigned i) { return x->e[i].low; }, [x](unsigned i) { prefetch_term(x->e[i].low); });
}

// Underflow of the node below entry s of p: borrows from a sibling or
// merges with it. Both are not empty.
void rebalance(tinner* p, unsigned s) {
    unsigned a = s > 0 ? s - 1 : s;  // the left one of the pair
    tnode* x = p->e[a].sub;
    tnode* y = p->e[a + 1].sub;
    unsigned n = x->n + y->n;
    if (n <= capacity(x)) {
        x = make_room(x, n);
        move_entries(x, x->n, y, 0, y->n);
        x->n = static_cast<uint16_t>(n);
        enif_free(y);
        set_entry(p, a, x);
        close_gap(p, a + 1);
        return;
    }
    unsigned want = n / 2;  // entries for x
    if (x->n < want) {
        unsigned m = want - x->n;
        x = make_room(x, want);
        move_entries(x, x->n, y, 0, m);
        move_entries(y, 0, y, m, y->n - m);
        x->n = static_cast<uint16_t>(want);
        y->n = static_cast<uint16_t>(n - want);
    } else {
        unsigned m = x->n - want;
        y = make_room(y, n - want);
        move_entries(y, m, y, 0, y->n);
        move_entries(y, 0, x, want, m);
        x->n = static_cast<uint16_t>(want);
        y->n = static_cast<uint16_t>(n - want);
    }
    set_entry(p, a, x);
    set_entry(p, a + 1, y);
}

}  // namespace

// A build, level by level: m nodes share the entries of the level below
// evenly, which leaves every node at least half full. The leaves take the
// children (one step each), then each level above takes the nodes of the
// one below (a step per entry); a level's nodes are made in place of the
// ones below them in level[].
struct ordered_builder {
    ordered_tree* t;
    uint32_t count;
    uint32_t m;      // nodes of the level being made (leaves: at least one)
    uint32_t made;   // of them made so far
    uint32_t below;  // nodes of the level below (0 while making leaves)
    uint32_t taken;  // of them taken so far
    tleaf* leaf;     // the leaf being filled, or null
    tnode** level;
};

namespace {

// Entries of node j of m sharing n.
inline uint32_t share(uint32_t n, uint32_t m, uint32_t j) { return n / m + (j < n % m ? 1 : 0); }

// Frees a subtree, with a fixed stack: the depth is bounded.
void free_subtree(tnode* root);

bool build_leaves(ordered_builder* b, index_feed* feed, uint32_t& steps) {
    while (b->made < b->m && steps) {
        uint32_t k = share(b->count, b->m, b->made);
        if (!b->leaf) b->leaf = new_leaf(k);
        tleaf* l = b->leaf;
        uint32_t n = k - l->n < steps ? k - l->n : steps;
        for (uint32_t i = 0; i < n; i++) l->e[l->n + i] = feed->take();
        l->n = static_cast<uint16_t>(l->n + n);
        steps -= n;
        if (l->n == k) {
            b->level[b->made++] = l;
            b->leaf = nullptr;
        }
    }
    return b->made == b->m;
}

bool build_inner(ordered_builder* b, uint32_t& steps) {
    const unsigned FI = inner_fanout();
    while (b->m > 1 || b->below) {
        if (!b->below) {  // the level above the one just made
            b->below = b->m;
            b->m = (b->below + FI - 1) / FI;
            b->made = b->taken = 0;
            b->t->depth++;
        }
        while (b->made < b->m) {
            if (!steps) return false;
            uint32_t k = share(b->below, b->m, b->made);
            tinner* x = new_inner(k);
            for (uint32_t i = 0; i < k; i++) set_entry(x, i, b->level[b->taken++]);
            x->n = static_cast<uint16_t>(k);
            b->level[b->made++] = x;
            steps = k < steps ? steps - k : 0;
        }
        b->below = 0;
    }
    return true;
}

}  // namespace

ordered_builder* ordered_build_begin(uint32_t count) {
    const unsigned F = fanout();
    auto* b = static_cast<ordered_builder*>(enif_alloc(sizeof(ordered_builder)));
    auto* t = static_cast<ordered_tree*>(enif_alloc(sizeof(ordered_tree)));
    t->root = nullptr;
    t->size = count;
    t->depth = 1;
    t->tail_pending = 0;
    t->tail = nullptr;
    uint32_t m = count <= F ? 1 : (count + F - 1) / F;
    *b = {t, count, m, 0, 0, 0, nullptr, static_cast<tnode**>(enif_alloc(sizeof(tnode*) * m))};
    return b;
}

bool ordered_build_step(ordered_builder* b, index_feed* feed, uint32_t* steps) {
    if (b->made < b->m && !b->below && !build_leaves(b, feed, *steps)) return false;
    return build_inner(b, *steps);
}

ordered_tree* ordered_build_end(ordered_builder* b) {
    ordered_tree* t = b->t;
    t->root = b->level[0];
    enif_free(b->level);
    enif_free(b);
    return t;
}

// The nodes made of the level being made, and those of the level below
// that none of them took yet; or the leaves made and the one being filled.
void ordered_build_drop(ordered_builder* b) {
    for (uint32_t j = 0; j < b->made; j++) free_subtree(b->level[j]);
    for (uint32_t j = b->taken; j < b->below; j++) free_subtree(b->level[j]);
    if (b->leaf) enif_free(b->leaf);
    enif_free(b->level);
    enif_free(b->t);
    enif_free(b);
}

namespace {

// Visits every tree node after the nodes below it, with a fixed stack: the
// depth is bounded.
template <typename F>
void post_order(tnode* root, F visit) {
    tnode* stack[INDEX_MAX_DEPTH];
    unsigned next[INDEX_MAX_DEPTH];
    unsigned top = 0;
    stack[0] = root;
    next[0] = 0;
    for (;;) {
        tnode* x = stack[top];
        if (!x->leaf && next[top] < x->n) {
            tnode* sub = as_inner(x)->e[next[top]++].sub;
            stack[++top] = sub;
            next[top] = 0;
            continue;
        }
        visit(x);
        if (top == 0) return;
        top--;
    }
}

void free_subtree(tnode* root) {
    post_order(root, [](tnode* x) { enif_free(x); });
}

}  // namespace

void ordered_free(ordered_tree* t) {
    if (!t) return;
    free_subtree(t->root);
    enif_free(t);
}

// Post-order: an inner node reads the first keys of nodes already done.
void ordered_refresh_keys(ordered_tree* t) {
    post_order(t->root, [](tnode* x) {
        if (x->leaf) return;
        for (unsigned i = 0; i < x->n; i++) as_inner(x)->e[i].low = first_of(as_inner(x)->e[i].sub);
    });
}

uint32_t ordered_size(const ordered_tree* t) { return t->size; }

size_t ordered_memory(const ordered_tree* t) {
    if (!t) return 0;
    size_t bytes = sizeof(ordered_tree);
    post_order(t->root, [&bytes](tnode* x) { bytes += tnode_bytes(x->leaf, x->cap); });
    return bytes;
}

index_child* ordered_seek(const ordered_tree* t, index_probe probe, index_place* f) {
    tnode* x = t->root;
    unsigned d = 0;
    while (!x->leaf) {
        tinner* in = as_inner(x);
        // Entries whose first child sorts before the key: a prefix.
        unsigned lo = inner_search(probe, in);
        unsigned s = lo > 0 ? lo - 1 : 0;
        f->level[d] = x;
        f->slot[d] = static_cast<uint16_t>(s);
        x = in->e[s].sub;
        d++;
    }
    tleaf* l = as_leaf(x);
    unsigned lo = leaf_search(probe, l);
    f->level[d] = x;
    f->slot[d] = static_cast<uint16_t>(lo);
    f->depth = d + 1;
    return finger_child(f);
}

void ordered_end(const ordered_tree*, index_place* f) { f->depth = 0; }

namespace {

// The place after the last child, as a finger; the last leaf.
tleaf* descend_end(const ordered_tree* t, index_place* f) {
    tnode* x = t->root;
    unsigned d = 0;
    while (!x->leaf) {
        f->level[d] = x;
        f->slot[d] = static_cast<uint16_t>(x->n - 1);
        x = as_inner(x)->e[x->n - 1].sub;
        d++;
    }
    f->level[d] = x;
    f->slot[d] = x->n;
    f->depth = d + 1;
    return as_leaf(x);
}

// Adds the children appended since the last change to the counts of the
// inner nodes above the last leaf.
void flush_tail(ordered_tree* t) {
    if (!t->tail_pending) return;
    for (tnode* x = t->root; !x->leaf; x = as_inner(x)->e[x->n - 1].sub)
        as_inner(x)->e[x->n - 1].cnt += t->tail_pending;
    t->tail_pending = 0;
}

// Room for one more entry in the node at level d of the finger, which may
// move it: the finger and the entry above (or the root) follow.
tnode* grow_at(ordered_tree* t, index_place* f, int d) {
    auto* x = static_cast<tnode*>(f->level[d]);
    if (x->n < x->cap) return x;
    x = resize(x, x->n + 1u);
    f->level[d] = x;
    if (d == 0)
        t->root = x;
    else
        static_cast<tinner*>(f->level[d - 1])->e[f->slot[d - 1]].sub = x;
    return x;
}

}  // namespace

namespace {

void insert_at(ordered_tree* t, index_place* f, index_child* child) {
    t->size++;
    int d = static_cast<int>(f->depth) - 1;
    auto* x = static_cast<tnode*>(f->level[d]);
    unsigned k = f->slot[d];
    tnode* right = nullptr;  // a new sibling of x, to go after it
    if (x->n < fanout()) {
        x = grow_at(t, f, d);
        open_gap(x, k);
        as_leaf(x)->e[k] = child;
    } else {
        tnode* into;
        right = split(x, &k, &into);
        open_gap(into, k);
        as_leaf(into)->e[k] = child;
    }
    // Upwards: x is the node below entry slot of level d - 1.
    for (d--; d >= 0; d--) {
        auto* p = static_cast<tinner*>(f->level[d]);
        unsigned s = f->slot[d];
        if (!right) {
            fix_path(f, d, 1);
            return;
        }
        set_entry(p, s, x);
        tnode* r = right;
        right = nullptr;
        unsigned k2 = s + 1;
        tnode* into;
        if (p->n == inner_fanout())
            right = split(p, &k2, &into);
        else
            into = p = as_inner(grow_at(t, f, d));
        open_gap(into, k2);
        set_entry(as_inner(into), k2, r);
        x = p;
    }
    if (!right) return;
    // The root split: a new root above the two halves.
    tinner* root = new_inner(2);
    root->n = 2;
    set_entry(root, 0, x);
    set_entry(root, 1, right);
    t->root = root;
    t->depth++;
}

// After the last child: into the last leaf when it has room, else through
// a descent, which finds the last leaf again.
void append(ordered_tree* t, index_child* child) {
    if (tleaf* l = t->tail; l && l->n < l->cap) {
        l->e[l->n++] = child;
        t->size++;
        if (t->depth > 1) t->tail_pending++;
        return;
    }
    flush_tail(t);
    index_place f;
    descend_end(t, &f);
    insert_at(t, &f, child);
    t->tail = descend_end(t, &f);
}

}  // namespace

void ordered_insert(ordered_tree* t, index_place* f, index_child* child) {
    if (!f->depth) return append(t, child);
    flush_tail(t);
    t->tail = nullptr;
    insert_at(t, f, child);
}

namespace {

// The place of child, whose key compares equal to the probe's: among the
// children that do, from the first; false when it is not there.
bool place_of_child(const ordered_tree* t, index_probe probe, const index_child* child, index_place* f) {
    index_child* c = ordered_seek(t, probe, f);
    while (c && c != child) {
        if (probe.compare(probe.ctx, index_child_key(c)) != 0) return false;
        f->slot[f->depth - 1]++;
        c = finger_child(f);
    }
    return c != nullptr;
}

}  // namespace

// The inner entries above the leaf that hold old's key as the first key
// below them take now's: those whose subtree old is first in.
bool ordered_replace(ordered_tree* t, index_probe probe, const index_child* old, index_child* now) {
    index_place f;
    if (!place_of_child(t, probe, old, &f)) return false;
    unsigned d = f.depth - 1;
    static_cast<tleaf*>(f.level[d])->e[f.slot[d]] = now;
    for (; d > 0 && f.slot[d] == 0; d--)
        static_cast<tinner*>(f.level[d - 1])->e[f.slot[d - 1]].low = index_child_key(now);
    return true;
}

bool ordered_remove(ordered_tree* t, index_probe probe, const index_child* child) {
    index_place f;
    if (!place_of_child(t, probe, child, &f)) return false;
    flush_tail(t);
    t->tail = nullptr;
    t->size--;
    int d = static_cast<int>(f.depth) - 1;
    auto* x = static_cast<tnode*>(f.level[d]);
    close_gap(x, f.slot[d]);
    // Upwards: an emptied node goes (nodes split at an end may hold a
    // single entry), one less than half full borrows from or merges with a
    // sibling.
    for (d--; d >= 0; d--) {
        auto* p = static_cast<tinner*>(f.level[d]);
        unsigned s = f.slot[d];
        p->e[s].cnt--;
        if (!x->n) {
            enif_free(x);
            close_gap(p, s);
        } else {
            p->e[s].low = first_of(x);
            if (x->n < capacity(x) / 2 && p->n > 1) rebalance(p, s);
        }
        x = p;
    }
    if (!t->root->n && !t->root->leaf) {
        enif_free(t->root);
        t->root = new_leaf(0);
        t->depth = 1;
    }
    // A root with one entry gives way to the node below it.
    while (!t->root->leaf && t->root->n == 1) {
        tnode* old = t->root;
        t->root = as_inner(old)->e[0].sub;
        enif_free(old);
        t->depth--;
    }
    return true;
}

index_child* ordered_at(const ordered_tree* t, uint32_t pos) {
    // The last entry of a node takes what the others do not: its count may
    // lag behind (tail_pending).
    tnode* x = t->root;
    while (!x->leaf) {
        tinner* in = as_inner(x);
        unsigned i = 0;
        while (i + 1u < in->n && pos >= in->e[i].cnt) pos -= in->e[i++].cnt;
        x = in->e[i].sub;
    }
    return as_leaf(x)->e[pos];
}

namespace {

// The operation table: the state word is the tree.
inline ordered_tree* tree(const void* state) { return static_cast<ordered_tree*>(const_cast<void*>(state)); }

void* ordered_module_build_begin(uint32_t count, uint32_t, ERL_NIF_TERM) { return ordered_build_begin(count); }
bool ordered_module_build_step(void* build, index_feed* feed, uint32_t* steps) {
    return ordered_build_step(static_cast<ordered_builder*>(build), feed, steps);
}
void* ordered_module_build_end(void* build) { return ordered_build_end(static_cast<ordered_builder*>(build)); }
void ordered_module_build_drop(void* build) { ordered_build_drop(static_cast<ordered_builder*>(build)); }
void ordered_destroy(void* state) { ordered_free(tree(state)); }
void ordered_module_insert(void** state, index_place* place, index_child* child) {
    ordered_insert(tree(*state), place, child);
}
bool ordered_module_remove(void** state, index_probe probe, const index_child* child) {
    return ordered_remove(tree(*state), probe, child);
}
bool ordered_module_replace(void* state, index_probe probe, const index_child* old, index_child* now) {
    return ordered_replace(tree(state), probe, old, now);
}
index_child* ordered_module_seek(const void* state, index_probe probe, index_place* place) {
    return ordered_seek(tree(state), probe, place);
}
void ordered_module_end(const void* state, index_place* place) { ordered_end(tree(state), place); }
index_child* ordered_module_at(const void* state, uint32_t pos) { return ordered_at(tree(state), pos); }
void ordered_keys_moved(void* state) { ordered_refresh_keys(tree(state)); }
size_t ordered_module_memory(const void* state) { return ordered_memory(tree(state)); }

index_module ordered_module = {
    0,
    ordered_module_build_begin,
    ordered_module_build_step,
    ordered_module_build_end,
    ordered_module_build_drop,
    ordered_destroy,
    ordered_module_insert,
    ordered_module_remove,
    ordered_module_replace,
    nullptr,
    ordered_module_seek,
    ordered_module_end,
    ordered_module_at,
    ordered_keys_moved,
    nullptr,
    ordered_module_memory,
    nullptr,
};

}  // namespace

const index_module* ordered_onload(ErlNifEnv* env) {
    ordered_module.name = enif_make_atom(env, "ordered");
    return &ordered_module;
}
