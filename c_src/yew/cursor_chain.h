// A cursor's cached chain: the nodes on the way down from the store's top
// node to the cursor's node, and on below it, with the cursor's level in
// it. Every change to a chain is one of the operations here. A cursor's
// chain is read and written only under the cursor's mutex, with the store's
// lock held.
#pragma once

#include <cstdint>

#include "../node/node.h"

// Where a node stands in a cursor's chain: not in it, the store's top node
// (above entry 0, never an entry itself), or entry i.
class chain_place {
public:
    constexpr chain_place() = default;  // not in the chain
    static constexpr chain_place top() { return chain_place(kind::top, 0); }
    static constexpr chain_place entry(unsigned i) { return chain_place(kind::entry, i); }

    // The top or an entry: the chain knows the node, so its children can
    // be held at the entry below.
    constexpr bool held() const { return kind_ != kind::off; }
    // The entry that holds (or would hold) the node's children.
    constexpr unsigned below() const { return kind_ == kind::entry ? index_ + 1 : 0; }

private:
    enum class kind : uint8_t { off, top, entry };
    constexpr chain_place(kind k, unsigned i) : kind_(k), index_(i) {}
    kind kind_ = kind::off;
    unsigned index_ = 0;
};

class cursor_chain {
public:
    // Entries a chain holds at most: a cursor stands at most this far below
    // the top, and a walk past it leaves the deeper nodes uncached.
    static constexpr unsigned CAPACITY = 16;

    // Entries held: entry i is the node i + 1 levels below the top, and
    // each entry is a child of the one before it (entry 0 of the top).
    unsigned depth() const { return depth_; }
    // How far below the top the cursor stands: its node is entry level - 1,
    // or the top at level 0.
    unsigned level() const { return level_; }
    // Whether the cursor still has its node: a writer that removes nodes cuts
    // the chain above them, and a cut above the cursor's level loses it. A
    // cursor on the top node is always valid.
    bool valid() const { return level_ <= depth_; }
    bool full() const { return level_ == CAPACITY; }

    node* at(unsigned i) const { return entry_[i]; }
    // The cursor's node and its parent (the latter for level >= 1), on a
    // valid chain.
    node* current(node* top) const { return level_ ? entry_[level_ - 1] : top; }
    node* parent(node* top) const { return level_ >= 2 ? entry_[level_ - 2] : top; }
    // Where the cursor's own node stands.
    chain_place here() const { return level_ ? chain_place::entry(level_ - 1) : chain_place::top(); }
    // Where the node reached level levels below the top stands: the top, an
    // entry, or nowhere when the chain does not reach that far.
    chain_place place_of_level(long level) const {
        if (level == 0) return chain_place::top();
        return level <= depth_ ? chain_place::entry(static_cast<unsigned>(level - 1)) : chain_place();
    }
    // The entry that holds n, if any (the top is never an entry).
    chain_place find(const node* n) const {
        for (unsigned i = 0; i < depth_; i++)
            if (entry_[i] == n) return chain_place::entry(i);
        return chain_place();
    }
    // The child of the node at p that the chain holds, when its key is
    // identical to key; null otherwise.
    node* cached_child(chain_place p, ERL_NIF_TERM key) const {
        unsigned i = p.below();
        return p.held() && i < depth_ && keys_identical(entry_[i]->key, key) ? entry_[i] : nullptr;
    }

    // The cursor's moves, on a valid chain. Up to the parent (level >= 1).
    void step_up() { level_--; }
    // Down to a child (not when full): the chain below is kept when it
    // already went through child.
    void step_down(node* child) {
        record_child(here(), child);
        level_++;
    }
    // Across to a sibling (level >= 1): the chain ends at the sibling.
    void step_sibling(node* sibling) {
        entry_[level_ - 1] = sibling;
        depth_ = level_;
    }
    // To the node at this level, which a walk has just put in the chain;
    // false, nothing changed, when the chain does not reach it.
    bool stand_at(unsigned level) {
        if (level > depth_) return false;
        level_ = static_cast<uint8_t>(level);
        return true;
    }

    // Caching a child of the node at p; the cursor stays where it is, and
    // nothing is cached for a node the chain does not hold or past capacity.
    // record_child keeps the chain below when the entry already holds child;
    // put_child always ends the chain at child.
    void record_child(chain_place p, node* child) {
        unsigned i = p.below();
        if (p.held() && !(i < depth_ && entry_[i] == child)) put(i, child);
    }
    void put_child(chain_place p, node* child) {
        if (p.held()) put(p.below(), child);
    }

    // Before n leaves the tree: the chain is cut above the entry holding n,
    // so it can no longer reach n or anything below it.
    void cut_at(const node* n) {
        for (unsigned i = 0; i < depth_; i++)
            if (entry_[i] == n) {
                depth_ = static_cast<uint8_t>(i);
                return;
            }
    }
    // Forgets the whole chain: the cursor stays valid only on the top node.
    void invalidate() { depth_ = 0; }

    // A walk's changes to the chain, held apart until the walk has
    // succeeded, so that a failed walk leaves the chain as it was. A walk
    // writes one run of entries, from the first it replaces to the new
    // depth, so only that run is kept here and copied back by commit.
    class walk {
    public:
        explicit walk(cursor_chain& chain) : chain_(chain), depth_(chain.depth_), first_(chain.depth_) {}
        walk(const walk&) = delete;
        walk& operator=(const walk&) = delete;

        // Levels are counted as the walk counts them, in longs.
        long depth() const { return depth_; }
        node* at(long i) const { return i < first_ ? chain_.entry_[i] : entry_[i]; }
        // Writes entry i (below capacity) and cuts the chain below it.
        void write(long i, node* n) {
            if (i < first_) first_ = i;
            entry_[i] = n;
            depth_ = i + 1;
        }
        void commit() const {
            for (long i = first_; i < depth_; i++) chain_.entry_[i] = entry_[i];
            chain_.depth_ = static_cast<uint8_t>(depth_);
        }

    private:
        cursor_chain& chain_;
        long depth_;
        long first_;  // lowest entry written; depth when none is
        node* entry_[CAPACITY];
    };

private:
    // Writes entry i (at most the depth: the chain has no gaps) and ends
    // the chain there; nothing past capacity.
    void put(unsigned i, node* n) {
        if (i >= CAPACITY || i > depth_) return;
        entry_[i] = n;
        depth_ = static_cast<uint8_t>(i + 1);
    }

    // A new chain, all zero: the cursor on the top node, nothing cached.
    uint8_t depth_ = 0;
    uint8_t level_ = 0;
    node* entry_[CAPACITY] = {};
};
