// A re-sort built aside: the children gathered into an array with their
// keys, sorted there in slices, and linked in the new order in one go.
#include <cstring>
#include <optional>
#include <utility>

#include "../store/store.h"
#include "meta.h"

namespace {

// Room for the children of a parent that keeps no count, to begin with.
constexpr uint32_t FIRST_ROOM = 4096;

}  // namespace

resort_aside::resort_aside(const node* parent, unsigned order)
    : order_(order), indexed_(children_indexed(parent)), first_(node_first_child(parent)), next_(first_) {
    if (const node_meta* meta = get_meta(parent)) cap_ = meta->num;
    if (cap_ < FIRST_ROOM) cap_ = FIRST_ROOM;
    from_ = static_cast<entry*>(enif_alloc(sizeof(entry) * cap_));
}

resort_aside::~resort_aside() {
    for (void* p : {static_cast<void*>(from_), static_cast<void*>(to_), static_cast<void*>(nodes_),
                    static_cast<void*>(links_), static_cast<void*>(spare_), static_cast<void*>(counts_)})
        if (p) enif_free(p);
    if (builder_) ordered_kind->build_drop(builder_);
    if (ordered_) ordered_kind->destroy(ordered_);
}

bool resort_aside::slice(ErlNifEnv* env, uint32_t steps) {
    if (phase_ == phase::gather && gather(steps)) {
        phase_ = phase::merge;
        to_ = static_cast<entry*>(enif_alloc(sizeof(entry) * n_));
        start_pair();
    }
    if (phase_ == phase::merge && merge(env, steps)) phase_ = phase::index;
    if (phase_ == phase::index && index(env, steps)) phase_ = reordered_ ? phase::visit : phase::done;
    if (phase_ == phase::visit && visit(steps)) phase_ = phase::done;
    return phase_ == phase::done;
}

// The keys are read as they are now: a compaction that moves one meanwhile
// leaves the old copy valid until it ends, which the caller's check sees.
bool resort_aside::gather(uint32_t& steps) {
    if (!first_) return true;
    for (; steps; steps--) {
        if (n_ == cap_) {
            cap_ *= 2;
            from_ = static_cast<entry*>(enif_realloc(from_, sizeof(entry) * cap_));
        }
        from_[n_++] = {next_->key, next_};
        next_ = next_->next;
        if (next_ == first_) return true;
    }
    return false;
}

// The merge sort that children_set_order runs over a list, step for step:
// runs of width 1, 2, 4 ... merged pairwise from the start, the left run's
// child first of two that compare equal, until one run is left. So the
// order is the same, equal keys included.
void resort_aside::start_pair() {
    mid_ = lo_ + width_ < n_ ? lo_ + width_ : n_;
    hi_ = mid_ + width_ < n_ ? mid_ + width_ : n_;
    i_ = k_ = lo_;
    j_ = mid_;
}

bool resort_aside::merge(ErlNifEnv* env, uint32_t& steps) {
    if (n_ < 2) return true;
    // The right run's head is read once for all the comparisons it takes
    // part in (key_compare reads its second key so each time).
    std::optional<key_probe> right;
    uint32_t right_at = 0;
    while (steps) {
        while (steps && i_ < mid_ && j_ < hi_) {
            steps--;
            if (!right || right_at != j_) {
                right.emplace(env, order_, from_[j_].key);
                right_at = j_;
            }
            if (right->compare(from_[i_].key) <= 0) {
                to_[k_++] = from_[i_++];
            } else {
                to_[k_++] = from_[j_++];
                reordered_ = true;
            }
        }
        // One run is used up: the rest of the other follows as it is.
        uint32_t& r = i_ < mid_ ? i_ : j_;
        uint32_t end = i_ < mid_ ? mid_ : hi_;
        uint32_t take = end - r < steps ? end - r : steps;
        std::memcpy(to_ + k_, from_ + r, sizeof(entry) * take);
        r += take;
        k_ += take;
        steps -= take;
        if (i_ < mid_ || j_ < hi_) return false;
        lo_ = hi_;
        if (lo_ < n_) {
            start_pair();
            continue;
        }
        // A pass is over.
        std::swap(from_, to_);
        if (width_ >= n_ - width_) return true;  // it merged one pair: sorted
        width_ *= 2;
        lo_ = 0;
        start_pair();
    }
    return false;
}

// The sorted nodes, and the float keys an ordered index counts; then that
// index, built over them a part at a time.
bool resort_aside::index(ErlNifEnv* env, uint32_t& steps) {
    if (!nodes_) {
        nodes_ = static_cast<node**>(enif_alloc(sizeof(node*) * n_));
        k_ = 0;
    }
    for (; steps && k_ < n_; steps--, k_++) {
        node* c = from_[k_].child;
        nodes_[k_] = c;
        auto a = reinterpret_cast<uintptr_t>(c);
        if (a < low_) low_ = a;
        if (a > high_) high_ = a;
        if (indexed_) count_built_float_key(env, from_[k_].key, float_keys_);
    }
    if (k_ < n_) return false;
    if (!indexed_) return true;
    if (!builder_) {
        builder_ = ordered_kind->build_begin(n_, n_, YEW_NONE);
        feed_.array = reinterpret_cast<index_child* const*>(nodes_);
    }
    if (!ordered_kind->build_step(builder_, &feed_, &steps)) return false;
    ordered_ = ordered_kind->build_end(builder_);
    builder_ = nullptr;
    return true;
}

// Each node with its new links, radix-sorted by its address: links_ and
// spare_ take turns as the source and the target of a pass. Digits are
// taken from the address above its low 3 bits (blocks are 8-byte aligned
// at least), relative to the lowest, until none is left.
bool resort_aside::visit(uint32_t& steps) {
    constexpr uint32_t DIGITS = 1u << VISIT_BITS;
    auto digit = [this](const ring_link& l) {
        return static_cast<uint32_t>((((reinterpret_cast<uintptr_t>(l.child) - low_) >> 3) >> shift_) & (DIGITS - 1));
    };
    const uint64_t span = (high_ - low_) >> 3;
    while (steps) {
        switch (radix_) {
            case radix::fill:
                if (!counts_) {
                    counts_ = static_cast<uint32_t*>(enif_alloc(sizeof(uint32_t) * DIGITS));
                    links_ = static_cast<ring_link*>(enif_alloc(sizeof(ring_link) * n_));
                    spare_ = static_cast<ring_link*>(enif_alloc(sizeof(ring_link) * n_));
                    k_ = 0;
                }
                for (; steps && k_ < n_; steps--, k_++)
                    links_[k_] = {nodes_[k_], nodes_[k_ ? k_ - 1 : n_ - 1], nodes_[k_ + 1 < n_ ? k_ + 1 : 0]};
                if (k_ < n_) return false;
                if (!span) return true;
                radix_ = radix::count;
                std::memset(counts_, 0, sizeof(uint32_t) * DIGITS);
                k_ = 0;
                break;
            case radix::count:
                for (; steps && k_ < n_; steps--, k_++) counts_[digit(links_[k_])]++;
                if (k_ < n_) return false;
                for (uint32_t d = 0, sum = 0; d < DIGITS; d++) sum += std::exchange(counts_[d], sum);
                radix_ = radix::scatter;
                k_ = 0;
                break;
            case radix::scatter:
                for (; steps && k_ < n_; steps--, k_++) spare_[counts_[digit(links_[k_])]++] = links_[k_];
                if (k_ < n_) return false;
                std::swap(links_, spare_);
                shift_ += VISIT_BITS;
                if (shift_ >= 64 || !(span >> shift_)) return true;
                radix_ = radix::count;
                std::memset(counts_, 0, sizeof(uint32_t) * DIGITS);
                k_ = 0;
                break;
        }
    }
    return false;
}

// What children_set_order does, with the ring and the ordered index that
// were made aside. The identity index is not told: the set of children is
// the same.
void resort_aside::install(yew_root* store, node* parent) {
    store_answers_changed(store);
    meta_create(store, parent, n_);  // where it has none
    node_meta* meta = get_meta(parent);
    meta_set_order(meta, order_);
    if (reordered_) ring_relink(parent, links_, n_, nodes_[0]);
    compaction_children_resorted(store, parent);
    // The old ordered index goes with the work, once the lock is released.
    ordered_ = ordered_exchange(meta, ordered_, float_keys_);
    ordered_built(store, parent);
}
