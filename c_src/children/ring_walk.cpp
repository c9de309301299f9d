// Long walks along a ring continued aside: what a call's walk asked for,
// how far the slices got, and where the call's next run starts.
#include "../store/store.h"
#include "../store/work_budget.h"
#include "meta.h"

thread_local ring_walk_phase yew_ring_walk_phase __attribute__((tls_model("initial-exec"))) = ring_walk_phase::none;
thread_local yew_root* yew_ring_walks_open __attribute__((tls_model("initial-exec"))) = nullptr;

namespace {

enum class walk_kind { key, position };

// This thread's call's walk: of which parent of which store, by key or to
// a position, the rings' stamp when it began, and how far it got.
struct ring_walk {
    yew_root* store = nullptr;
    rings_stamp stamp{};
    walk_kind kind = walk_kind::key;
    node* parent = nullptr;
    // By key: a child whose key sorts before key, the last one the walk
    // passed. To a position: the next child to count, then the child
    // reached.
    node* at = nullptr;
    ERL_NIF_TERM key = 0;
    int64_t n = 0;
    bool counted = false;  // to a position: the ring's count is known, way is set
    uint64_t count = 0;
    ring_way way{};
    // The call's last run started where the slices got to: a walk that
    // stops again goes on from there, and is no try begun anew.
    bool resumed = false;
    int tries = 0;  // walks begun anew
    int waits = 0;  // runs again for a busy lock
};
thread_local ring_walk walk;

// Whether nothing the walk found has gone or moved since it began. An
// insertion leaves every child in place and every other child where it
// sorts; it shifts positions, so a walk to one allows none.
bool walk_holds(const ring_walk& w) {
    rings_stamp now = rings_stamp_of(w.store);
    if (w.kind == walk_kind::position) return now == w.stamp;
    now.insertions = w.stamp.insertions;
    return now == w.stamp;
}

// Whether the walk begun in the open scope may be continued aside from
// here: by a call that can run again, on a thread where it may wait, and
// (for a walk begun anew) within its tries.
bool may_ask(node* parent, walk_kind kind) {
    ring_walk& w = walk;
    if (!yew_ring_walks_open || !work_can_run_again() || work_must_stay_short()) return false;
    bool resuming = w.resumed && w.parent == parent && w.kind == kind && w.store == yew_ring_walks_open;
    if (!resuming && w.tries >= ASIDE_TRIES) return false;
    if (!resuming) w.tries++;
    w.store = yew_ring_walks_open;
    w.stamp = rings_stamp_of(w.store);
    w.kind = kind;
    w.parent = parent;
    w.resumed = false;
    return true;
}

// The walk stops here: the call changes nothing and runs again once its
// rest is done aside.
bool ask() {
    yew_ring_walk_phase = ring_walk_phase::asked;
    work_budget_stop();
    yew_budget.steps = 1;
    return false;
}

}  // namespace

bool ring_key_walk_out(node* parent, node* at, ERL_NIF_TERM key) {
    if (!may_ask(parent, walk_kind::key)) return long_work_allowed();
    walk.at = at;
    walk.key = key;
    return ask();
}

bool ring_position_walk_out(node* parent, int64_t n) {
    if (!may_ask(parent, walk_kind::position)) return long_work_allowed();
    walk.n = n;
    walk.at = nullptr;
    walk.counted = false;
    return ask();
}

node* ring_walk_resumed(node* parent, const key_probe& k, node* first) {
    ring_walk& w = walk;
    if (w.kind != walk_kind::key || w.parent != parent || w.store != yew_ring_walks_open || !w.store ||
        !walk_holds(w) || k.compare(w.at->key) >= 0)
        return first;
    w.resumed = true;
    return w.at;
}

node* ring_walk_answer(node* parent, int64_t n) {
    ring_walk& w = walk;
    if (w.kind != walk_kind::position || w.parent != parent || w.n != n || w.store != yew_ring_walks_open ||
        !w.store || !walk_holds(w))
        return nullptr;
    w.resumed = true;
    return w.at;
}

ring_way ring_way_to(int64_t n, uint64_t count) {
    uint64_t steps = n > 0 ? static_cast<uint64_t>(n) : static_cast<uint64_t>(-(n + 1)) + 1;
    if (steps >= count) steps %= count;
    uint64_t pos = n > 0 || steps == 0 ? steps : count - steps;  // from the first child, forwards
    // Around the ring the shorter way.
    bool forwards = pos <= count - pos;
    return {pos, forwards ? pos : count - pos, forwards};
}

yew_root* ring_walk_store() { return walk.store; }

namespace {

// Along the ring from the child before the key while the next one still
// sorts before it.
ring_slice key_slice(ErlNifEnv* env, ring_walk& w, uint32_t steps) {
    node* first = node_first_child(w.parent);
    key_probe k(env, get_meta(w.parent), w.key);
    node* cur = w.at;
    ring_slice out = ring_slice::done;
    for (uint32_t i = 0;; i++) {
        node* s = cur->next;
        if (s == first || k.compare(s->key) >= 0) break;
        cur = s;
        if (i == steps) {
            out = ring_slice::more;
            break;
        }
    }
    w.at = cur;
    return out;
}

// Counted around the ring where the parent keeps no count, then the way
// to the position walked, as children_at walks it.
ring_slice position_slice(ring_walk& w, uint32_t steps) {
    node* first = node_first_child(w.parent);
    if (!w.counted) {
        if (const node_meta* meta = get_meta(w.parent)) {
            w.count = meta->num;
        } else {
            if (!w.at) {
                w.at = first->next;
                w.count = 1;
            }
            for (; w.at != first; w.at = w.at->next, w.count++)
                if (steps-- == 0) return ring_slice::more;
        }
        w.counted = true;
        w.way = ring_way_to(w.n, w.count);
        w.at = first;
    }
    for (; w.way.left; w.way.left--) {
        if (steps-- == 0) return ring_slice::more;
        w.at = w.way.forwards ? w.at->next : w.at->prev;
    }
    return ring_slice::done;
}

}  // namespace

ring_slice ring_walk_slice(ErlNifEnv* env, uint32_t steps) {
    ring_walk& w = walk;
    if (!walk_holds(w)) return ring_slice::changed;
    return w.kind == walk_kind::key ? key_slice(env, w, steps) : position_slice(w, steps);
}

void ring_walk_slices_done(ring_slice last) {
    bool kept = last == ring_slice::done || (last == ring_slice::more && walk.kind == walk_kind::key);
    yew_ring_walk_phase = kept ? ring_walk_phase::walked : ring_walk_phase::tried;
}

// A dirty scheduler waits under a millisecond each time (schedule.h).
constexpr int RING_WALK_WAITS = 8;

bool ring_walk_wait_again() {
    if (yew_ring_walk_phase != ring_walk_phase::walked || walk.waits >= RING_WALK_WAITS) return false;
    walk.waits++;
    return true;
}

void ring_walk_forget() {
    walk = ring_walk();
    yew_ring_walk_phase = ring_walk_phase::none;
}
