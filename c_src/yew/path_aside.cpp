// Long key paths made aside, a slice of new nodes at a time.
#include "path_aside.h"

#include "free_slices.h"
#include "schedule.h"

namespace {

// Work per slice: a node made counts one, and so do 16 words of key copied.
// A slice holds the store's lock a few hundred microseconds at most, so
// that a call spinning for it on a normal scheduler often meets a gap
// before it gives up and moves to a dirty one.
constexpr uint32_t SLICE_WORK = 512;

// Between two slices, how long the builder waits at most for the calls that
// slept waiting for the lock to take it first.
constexpr uint32_t PASS_TURN_US = 200;

// What the new nodes depend on, as it was when the first was made.
struct store_state {
    uint64_t answers;
    uint64_t compactions;

    static store_state of(const yew_root* s) { return {s->answers, s->compactions}; }
    bool unchanged(const yew_root* s) const {
        return s->answers == answers && s->compactions == compactions && !s->compaction && !s->watches;
    }
};

// The new nodes for keys[from..n), each the only child of the one before:
// made, but neither linked into the tree nor counted.
class new_chain {
public:
    new_chain(ErlNifEnv* env, yew_root* store, const key_array& keys, long from)
        : env_(env), store_(store), keys_(keys), next_(from), envs_(store->envs) {}
    new_chain(const new_chain&) = delete;
    new_chain& operator=(const new_chain&) = delete;

    // Makes nodes for about budget units of work; true once every key has
    // its node. Needs the store's lock exclusively.
    bool grow(uint32_t budget) {
        uint32_t heap = store_->heap_size;
        uint32_t made = 0;
        for (uint32_t work = 0; next_ < keys_.size() && work < budget; next_++, made++) {
            uint32_t before = store_->heap_size;
            node* n = node_alloc(store_);
            n->key = store_copy(store_, keys_[next_]);
            if (tail_)
                (void)children_append_whole(env_, tail_, n);  // a node's first child is in order
            else
                head_ = n;
            tail_ = n;
            work += 1 + (store_->heap_size - before) / 16;
        }
        // Uncounted until linked: a call between slices sees the store as
        // it was.
        words_ += store_->heap_size - heap;
        store_->heap_size = heap;
        store_->node_count -= made;
        nodes_ += made;
        return next_ == keys_.size();
    }

    // Links the chain under parent and counts it; false (nothing changed)
    // when parent has a child with the first key already.
    bool link(node* parent) {
        if (!children_link_made(env_, store_, parent, head_)) return false;
        store_->node_count += nodes_;
        store_->heap_size += words_;
        head_ = nullptr;
        return true;
    }

    // Takes the chain out of the builder, its keys' words dropped in the
    // environment they went into when the store still has it. The blocks
    // are the caller's, to be given back.
    node* discard() {
        if (store_->envs == envs_) {
            store_->heap_size += words_;
            store_->heap_deleted += words_;
        }
        node* head = head_;
        head_ = tail_ = nullptr;
        return head;
    }

    node* tail() const { return tail_; }

private:
    ErlNifEnv* env_;
    yew_root* store_;
    const key_array& keys_;
    long next_;
    uint64_t envs_;  // the store's environment when the keys were copied
    node* head_ = nullptr;
    node* tail_ = nullptr;
    uint32_t nodes_ = 0;
    uint32_t words_ = 0;
};

// Takes the store's lock exclusively again, however long that waits.
void relock(store_lock& lock, yew_root* store) {
    while (!lock_store(lock, store, lock_mode::exclusive)) {
    }
}

}  // namespace

node* make_path_aside(ErlNifEnv* env, yew_root* store, const key_array& keys, store_lock& lock) {
    if (must_not_block()) return nullptr;
    for (int tries = 0; tries < ASIDE_TRIES; tries++) {
        if (store->watches || store->compaction) return nullptr;
        // The nodes that are there already, and the first key missing.
        node* attach = store->top;
        long from = 0;
        for (node* c; from < keys.size() && (c = children_find(env, attach, keys[from])); from++) attach = c;
        if (keys.size() - from <= YEW_SMALL_WORK) {
            // Few to make: made here and now, the walk so far not repeated.
            for (; from < keys.size() && attach; from++) attach = children_find_or_insert(env, store, attach, keys[from]);
            return attach;
        }
        store_state state = store_state::of(store);
        new_chain chain(env, store, keys, from);
        bool unchanged = true;
        while (unchanged && !chain.grow(SLICE_WORK)) {
            lock.release_passing_turn(PASS_TURN_US);
            relock(lock, store);
            unchanged = state.unchanged(store);
        }
        if (unchanged && chain.link(attach)) return chain.tail();
        node* thrown = chain.discard();
        lock.release();
        free_in_slices(store, thrown);
        relock(lock, store);
    }
    return nullptr;
}
