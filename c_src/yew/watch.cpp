// watch/3 and unwatch/2, the registry of a store's watches, and the events
// that writes leave for them.
#include "watch.h"

#include <atomic>
#include <climits>
#include <map>
#include <vector>

#include "../store/atoms.h"
#include "../store/free_queue.h"
#include "../store/locks.h"
#include "cursor.h"
#include "nifs.h"
#include "resources.h"
#include "schedule.h"

// How a watch stands: told of changes; ended by a call (unwatch/2, or its
// node deleted); or ended by its process's exit, on the registry's list of
// such watches until a holder of the store's lock takes it out.
enum class watch_state : uint8_t { open, ended, down };

// A watch: the memory of a "watch" resource, whose term is the watch's
// reference. The registry holds one reference while the watch is in its
// tables; the watch holds one on its store, so that the store (and the
// registry in it) outlives every watch still in the tables.
struct watch_registry;
struct watch_record {
    yew_root* store;
    watch_registry* registry;
    node** chain;  // the nodes from the top (entry 0) down to the watched one (entry level)
    long level;
    long depth;   // how far below the watched node changes are told
    bool values;  // set events carry the value
    watch_state state;
    ErlNifPid pid;
    ErlNifMonitor monitor;
    watch_record* down_next;

    node* target() const { return chain[level]; }
    watch_state load_state() const {
        return std::atomic_ref<const watch_state>(state).load(std::memory_order_acquire);
    }
    // From open to s; false when the watch was no longer open.
    bool close(watch_state s) {
        watch_state open = watch_state::open;
        return std::atomic_ref<watch_state>(state).compare_exchange_strong(open, s, std::memory_order_acq_rel);
    }
};

using watch_list = std::vector<watch_record*>;

// What the registry knows of a node: the watches on it, and those on it or
// below it (for a node below the top).
struct watch_entry {
    watch_list on;
    watch_list below;
};

// The letters of one call, waiting for their turn, each copied into an
// environment of its own (a send takes its message's environment whole).
struct watch_bundle {
    ErlNifEnv** envs;
    watch_letter* letters;
    unsigned count;
};

// The order in which calls send: each call that has letters takes the next
// turn under the store's lock, and the letters go out in turn order. A call
// whose turn has not come leaves its letters here for the call that sends
// the turn before it; whoever is sending goes on while the next turn is
// waiting. Held by the registry and by every call with a turn, and freed
// by the last of them (so the registry may go while letters wait).
struct watch_post {
    std::atomic<long> holders{1};
    uint64_t turns = 0;  // turns given, under the store's lock
    cursor_mutex mutex;  // guards the rest, held for a few steps
    uint64_t next = 0;   // the turn to send next
    bool sending = false;
    std::map<uint64_t, watch_bundle> waiting;

    void release() {
        if (holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }
};

// Entries by node address: open addressing with linear probing, at most
// half full, so that a look-up that finds nothing reads one or two slots.
class node_table {
public:
    node_table() = default;
    node_table(const node_table&) = delete;
    node_table& operator=(const node_table&) = delete;
    ~node_table() {
        for (const slot& s : slots_)
            if (s.key) delete s.entry;
    }

    watch_entry* find(const node* n) const {
        if (!count_) return nullptr;
        for (size_t i = home(n);; i = (i + 1) & mask_) {
            if (slots_[i].key == n) return slots_[i].entry;
            if (!slots_[i].key) return nullptr;
        }
    }
    watch_entry& get(const node* n) {
        if ((count_ + 1) * 2 > slots_.size()) grow();
        size_t i = home(n);
        for (; slots_[i].key && slots_[i].key != n; i = (i + 1) & mask_) {
        }
        if (!slots_[i].key) {
            slots_[i] = {n, new watch_entry};
            count_++;
        }
        return *slots_[i].entry;
    }
    // Takes w off one of n's lists, and the entry away once both are empty.
    void remove(const node* n, watch_list watch_entry::*list, watch_record* w) {
        size_t i = 0;
        watch_entry* e = slot_of(n, &i);
        if (!e) return;
        watch_list& l = e->*list;
        for (size_t k = 0; k < l.size(); k++)
            if (l[k] == w) {
                l[k] = l.back();
                l.pop_back();
                break;
            }
        if (!e->on.empty() || !e->below.empty()) return;
        delete e;
        erase_at(i);
    }
    template <typename F>
    void each(F f) const {
        for (const slot& s : slots_)
            if (s.key) f(*s.entry);
    }

private:
    struct slot {
        const node* key;
        watch_entry* entry;
    };
    size_t home(const node* n) const {
        return static_cast<size_t>((reinterpret_cast<uintptr_t>(n) * 0x9E3779B97F4A7C15ull) >> shift_);
    }
    watch_entry* slot_of(const node* n, size_t* at) const {
        if (!count_) return nullptr;
        for (size_t i = home(n);; i = (i + 1) & mask_) {
            if (slots_[i].key == n) {
                *at = i;
                return slots_[i].entry;
            }
            if (!slots_[i].key) return nullptr;
        }
    }
    // Empties slot i, moving back the entries after it that probed past.
    void erase_at(size_t i) {
        for (size_t j = (i + 1) & mask_; slots_[j].key; j = (j + 1) & mask_) {
            size_t k = home(slots_[j].key);
            bool stays = i < j ? (i < k && k <= j) : (i < k || k <= j);
            if (stays) continue;
            slots_[i] = slots_[j];
            i = j;
        }
        slots_[i] = {nullptr, nullptr};
        count_--;
    }
    void grow() {
        std::vector<slot> old(slots_.empty() ? 16 : slots_.size() * 2, slot{nullptr, nullptr});
        old.swap(slots_);
        mask_ = slots_.size() - 1;
        shift_ = 64 - static_cast<unsigned>(__builtin_ctzll(slots_.size()));
        for (const slot& s : old)
            if (s.key) {
                size_t i = home(s.key);
                while (slots_[i].key) i = (i + 1) & mask_;
                slots_[i] = s;
            }
    }

    std::vector<slot> slots_;
    size_t count_ = 0;
    size_t mask_ = 0;
    unsigned shift_ = 64;
};

// Watches by the node they watch, and by every node below the top on the
// way down to it: a write's walk looks no further down than the first
// node the registry does not know, and a delete finds the watches it ends.
struct watch_registry {
    watch_registry() : post(new watch_post) {}
    ~watch_registry() { post->release(); }
    watch_registry(const watch_registry&) = delete;
    watch_registry& operator=(const watch_registry&) = delete;
    watch_post* post;
    node_table nodes;
    size_t held = 0;                           // watches in the tables
    std::atomic<size_t> live{0};               // of them, those still open
    std::atomic<watch_record*> down{nullptr};  // ended by their process's exit, still in the tables
};

namespace {

ErlNifResourceType* watch_type;
ERL_NIF_TERM atom_yew_watch, atom_deleted, atom_move, atom_index, atom_value, atom_values, atom_depth, atom_pid,
    atom_watches;


// Watches to give back (their registry's references) once the store's
// lock is released: a watch's last reference drops its reference on the
// store, which must not be the store's last while the lock is held.
class release_after {
public:
    release_after() = default;
    release_after(const release_after&) = delete;
    release_after& operator=(const release_after&) = delete;
    ~release_after() {
        for (watch_record* w : list_) enif_release_resource(w);
    }
    void add(watch_record* w) { list_.push_back(w); }

private:
    watch_list list_;
};

// Takes w out of the tables; the registry goes with the last watch.
void unlink_watch(yew_root* store, watch_record* w) {
    watch_registry* reg = store->watches;
    reg->nodes.remove(w->target(), &watch_entry::on, w);
    for (long i = 1; i <= w->level; i++) reg->nodes.remove(w->chain[i], &watch_entry::below, w);
    if (--reg->held == 0) {
        delete reg;
        store->watches = nullptr;
    }
}

// Takes the watches whose process has gone out of the tables; their
// references are given back by `later`. Under the store's lock, exclusively.
void reap_down(yew_root* store, release_after& later) {
    watch_registry* reg = store->watches;
    if (!reg) return;
    for (watch_record* w = reg->down.exchange(nullptr, std::memory_order_acquire); w;) {
        watch_record* next = w->down_next;
        later.add(w);
        unlink_watch(store, w);  // may free reg: read nothing of it after the last
        w = next;
    }
}

// Ends an open watch under the store's lock, held exclusively: a write's
// letter tells the watcher and takes the registry's reference over; with
// no outbox the reference goes to `later`.
void end_watch(ErlNifEnv* env, yew_root* store, watch_record* w, release_after* later) {
    if (!w->close(watch_state::ended)) return;  // its process went: the reaper's
    enif_demonitor_process(env, w, &w->monitor);
    store->watches->live.fetch_sub(1, std::memory_order_relaxed);
    // The letter first: it takes its turn from the registry, which may go
    // with this watch.
    watch_outbox* out = watch_outbox::current();
    if (out) out->letter_for(w).ended = true;
    unlink_watch(store, w);
    if (out) return;
    if (later)
        later->add(w);
    else
        enif_release_resource(w);  // the caller's own reference keeps the store
}

// A reap the process-exit callback could not do at once: the library's
// thread waits for the store's lock.
struct reap_job {
    free_job job;
    yew_root* store;
};

void run_reap_job(free_job* job) {
    auto* j = reinterpret_cast<reap_job*>(job);
    {
        release_after later;
        store_lock lock(store_lock_of(j->store), lock_mode::exclusive);
        reap_down(j->store, later);
    }
    enif_release_resource(j->store);
    enif_free(j);
}

// A watcher's process exited: the watch ends, taken out of the tables by
// this callback when the store's lock is free, else by the library's thread.
// It never waits for the lock (it may run on a normal scheduler).
void watch_down(ErlNifEnv*, void* obj, ErlNifPid*, ErlNifMonitor*) {
    auto* w = static_cast<watch_record*>(obj);
    if (!w->close(watch_state::down)) return;
    yew_root* store = w->store;
    enif_keep_resource(store);  // the reap may give w, and its reference, back
    watch_registry* reg = std::atomic_ref<watch_registry*>(w->registry).load(std::memory_order_acquire);
    reg->live.fetch_sub(1, std::memory_order_relaxed);
    watch_record* first = reg->down.load(std::memory_order_relaxed);
    do w->down_next = first;
    while (!reg->down.compare_exchange_weak(first, w, std::memory_order_release, std::memory_order_relaxed));
    {
        release_after later;
        store_lock lock;
        if (lock.try_acquire(store_lock_of(store), lock_mode::exclusive)) {
            reap_down(store, later);
        } else {
            auto* job = static_cast<reap_job*>(enif_alloc(sizeof(reap_job)));
            job->job.run = run_reap_job;
            job->store = store;
            if (free_queue_push(&job->job)) return;  // the job gives the store back
            enif_free(job);                           // left for the next watch/3 or unwatch/2
        }
    }
    enif_release_resource(store);
}

void watch_dtor(ErlNifEnv*, void* obj) {
    auto* w = static_cast<watch_record*>(obj);
    if (w->chain) enif_free(w->chain);
    if (w->store) enif_release_resource(w->store);
}

// While it lives, walks are not refused for want of steps: a hook walks
// again the path its write has just walked. The caller's own state (a
// batch's) comes back after.
class walk_again {
public:
    walk_again() : was_(yew_budget.judged) { yew_budget.judged = true; }
    walk_again(const walk_again&) = delete;
    walk_again& operator=(const walk_again&) = delete;
    ~walk_again() { yew_budget.judged = was_; }

private:
    bool was_;
};

// Fills p for keys from the start; false when a node is not there (or,
// for watch/3's own walk, the walk ran out of steps).
bool nodes_of(ErlNifEnv* env, yew_root* store, yew_cursor* cursor, const key_array& keys, watch_path& p) {
    node* n = store->top;
    p.push(n);
    if (cursor) {
        mutex_lock m(cursor->mutex);
        if (!cursor_valid(cursor)) return false;
        for (unsigned i = 0; i < cursor->chain.level(); i++) p.push(cursor->chain.at(i));
        n = cursor_current(cursor);
    }
    for (long i = 0; i < keys.size(); i++) {
        n = children_find(env, n, keys[i]);
        if (!n) return false;
        p.push(n);
    }
    return true;
}

bool nodes_again(ErlNifEnv* env, yew_root* store, yew_cursor* cursor, const key_array& keys, watch_path& p) {
    walk_again judged;
    return nodes_of(env, store, cursor, keys, p);
}

// The level of a path's last node (the top is level 0).
long deepest(const watch_path& p) { return static_cast<long>(p.size()) - 1; }

// The path from the node at level `from` down to the one at `to`, deepest
// key first, in env.
ERL_NIF_TERM relative_path(ErlNifEnv* env, const watch_path& p, long from, long to) {
    ERL_NIF_TERM list = enif_make_list(env, 0);
    for (long i = from + 1; i <= to; i++) list = enif_make_list_cell(env, copy_out(env, p[i]->key), list);
    return list;
}

// The open watches on the path's nodes, with the level of each.
struct watcher {
    watch_record* w;
    long level;
};
class watchers {
public:
    watchers(const watch_registry& reg, const watch_path& p) {
        for (long j = 0; j <= deepest(p); j++) {
            const watch_entry* e = reg.nodes.find(p[j]);
            if (!e) {
                if (j == 0) continue;  // nothing on the top; maybe below it
                break;                 // nothing on this node or below it
            }
            for (watch_record* w : e->on)
                if (w->load_state() == watch_state::open) add({w, j});
        }
    }
    bool empty() const { return n_ == 0; }
    // Tells each watcher above level m (or at it, with self) that hears of
    // changes that deep the event make(env, watcher) builds.
    template <typename Make>
    void tell(watch_outbox& out, long m, bool self, Make make) const {
        for (unsigned i = 0; i < n_; i++) {
            const watcher& x = i < INLINE ? inline_[i] : more_[i - INLINE];
            if (x.level > m || (x.level == m && !self) || m - x.level > x.w->depth) continue;
            watch_letter& l = out.letter_for(x.w);
            l.events = enif_make_list_cell(out.env(), make(out.env(), x), l.events);
        }
    }

private:
    // The first few inline: a write under one or two watches allocates
    // nothing here.
    void add(watcher x) {
        if (n_ < INLINE)
            inline_[n_] = x;
        else
            more_.push_back(x);
        n_++;
    }
    static constexpr unsigned INLINE = 8;
    watcher inline_[INLINE];
    unsigned n_ = 0;
    std::vector<watcher> more_;
};

// Options: values, {depth, N}, {pid, Pid}.
bool parse_options(ErlNifEnv* env, ERL_NIF_TERM list, long* depth, bool* values, ErlNifPid* pid) {
    ERL_NIF_TERM head;
    while (enif_get_list_cell(env, list, &head, &list)) {
        int arity;
        const ERL_NIF_TERM* e;
        if (head == atom_values) {
            *values = true;
            continue;
        }
        if (!enif_get_tuple(env, head, &arity, &e) || arity != 2) return false;
        ErlNifSInt64 n;
        if (e[0] == atom_depth && enif_get_int64(env, e[1], &n) && n >= 0)
            *depth = n;
        else if (e[0] != atom_pid || !enif_get_local_pid(env, e[1], pid))
            return false;
    }
    return enif_is_empty_list(env, list);
}

}  // namespace

thread_local watch_outbox* watch_outbox::current_ = nullptr;

watch_letter& watch_outbox::letter_for(watch_record* w) {
    for (unsigned i = 0; i < count_; i++)
        if (letters_[i].w == w) return letters_[i];
    if (count_ == capacity_) {
        unsigned cap = capacity_ * 2;
        auto* bigger = static_cast<watch_letter*>(enif_alloc(sizeof(watch_letter) * cap));
        for (unsigned i = 0; i < count_; i++) bigger[i] = letters_[i];
        if (letters_ != inline_) enif_free(letters_);
        letters_ = bigger;
        capacity_ = cap;
    }
    if (!post_) {
        post_ = w->store->watches->post;
        post_->holders.fetch_add(1, std::memory_order_relaxed);
        turn_ = post_->turns++;
    }
    // The term is made now: w may be reaped before the letter is sent.
    letters_[count_] = {w, enif_make_resource(env_, w), w->pid, enif_make_list(env_, 0), false};
    return letters_[count_++];
}

namespace {

// Sends each letter, built in envs[i] (no envs: in the caller's, and
// copied by the send): the events, then, for a watch that ended,
// {deleted, Ref}.
void send_letters(ErlNifEnv* caller, ErlNifEnv** envs, const watch_letter* letters, unsigned count) {
    for (unsigned i = 0; i < count; i++) {
        ErlNifEnv* env = envs ? envs[i] : nullptr;
        ErlNifEnv* in = env ? env : caller;
        const watch_letter& l = letters[i];
        ERL_NIF_TERM events;
        if (!enif_is_empty_list(in, l.events) && enif_make_reverse_list(in, l.events, &events)) {
            enif_send(caller, &l.pid, env, enif_make_tuple3(in, atom_yew_watch, l.ref, events));
            if (env) enif_clear_env(env);
        }
        if (l.ended) {
            // A cleared environment lost l.ref; the registry's reference,
            // which the letter holds, keeps w for a new one.
            ERL_NIF_TERM ref = env ? enif_make_resource(env, l.w) : l.ref;
            enif_send(caller, &l.pid, env, enif_make_tuple2(in, atom_deleted, ref));
            enif_release_resource(l.w);  // the registry's, taken over when the watch ended
        }
    }
}

void send_bundle(ErlNifEnv* caller, watch_bundle b) {
    send_letters(caller, b.envs, b.letters, b.count);
    for (unsigned i = 0; i < b.count; i++) enif_free_env(b.envs[i]);
    enif_free(b.envs);
    enif_free(b.letters);
}

}  // namespace

// After the store's lock is released. When this call's turn is next and
// nobody is sending, its letters go at once from the caller's environment;
// otherwise they are copied into a bundle to wait for their turn. Whoever
// sends goes on with the bundles whose turn has come.
void watch_outbox::send() {
    watch_post* post = post_;
    mutex_lock m(post->mutex);
    if (!post->sending && post->next == turn_) {
        post->sending = true;
        post->next++;
        m.release();
        send_letters(env_, nullptr, letters_, count_);
        m.acquire(post->mutex);
    } else {
        watch_bundle b{static_cast<ErlNifEnv**>(enif_alloc(sizeof(ErlNifEnv*) * count_)),
                       static_cast<watch_letter*>(enif_alloc(sizeof(watch_letter) * count_)), count_};
        for (unsigned i = 0; i < count_; i++) {
            b.envs[i] = enif_alloc_env();
            b.letters[i] = letters_[i];
            b.letters[i].events = enif_make_copy(b.envs[i], letters_[i].events);
            b.letters[i].ref = enif_make_copy(b.envs[i], letters_[i].ref);
        }
        post->waiting.emplace(turn_, b);
        if (post->sending) {
            m.release();
            if (letters_ != inline_) enif_free(letters_);
            post->release();
            return;
        }
        post->sending = true;
    }
    for (auto it = post->waiting.find(post->next); it != post->waiting.end(); it = post->waiting.find(post->next)) {
        watch_bundle b = it->second;
        post->waiting.erase(it);
        post->next++;
        m.release();
        send_bundle(env_, b);
        m.acquire(post->mutex);
    }
    post->sending = false;
    m.release();
    if (letters_ != inline_) enif_free(letters_);
    post->release();
}

void watch_written_keys(ErlNifEnv* env, yew_root* store, yew_cursor* cursor, const key_array& keys,
                        const watch_path* walked, long made, bool set) {
    watch_outbox* out = watch_outbox::current();
    if (!out) return;
    watch_path again;
    if (!walked) {
        if (!nodes_again(env, store, cursor, keys, again)) return;
        walked = &again;
    }
    const watch_path& p = *walked;
    watchers found(*store->watches, p);
    if (found.empty()) return;
    long k = deepest(p);
    for (long m = k - made + 1; m <= k; m++)
        found.tell(*out, m, false, [&](ErlNifEnv* e, const watcher& x) {
            return enif_make_tuple2(e, atom_insert, relative_path(e, p, x.level, m));
        });
    if (!set) return;
    found.tell(*out, k, true, [&](ErlNifEnv* e, const watcher& x) {
        ERL_NIF_TERM rel = relative_path(e, p, x.level, k);
        if (!x.w->values) return enif_make_tuple2(e, atom_set, rel);
        ERL_NIF_TERM v = p[deepest(p)]->value == YEW_NONE ? atom_undefined : copy_out(e, p[deepest(p)]->value);
        return enif_make_tuple3(e, atom_set, rel, enif_make_tuple2(e, atom_value, v));
    });
}

void watch_written_path(ErlNifEnv* env, yew_root* store, yew_cursor* cursor, ERL_NIF_TERM path, long made, bool set) {
    key_array keys;
    if (keys.read(env, path) == path_kind::proper) watch_written_keys(env, store, cursor, keys, nullptr, made, set);
}

void watch_deleting_keys(ErlNifEnv* env, yew_root* store, yew_cursor* cursor, const key_array& keys) {
    watch_path p;
    if (!nodes_again(env, store, cursor, keys, p)) return;
    long k = deepest(p);
    watch_list ending;
    if (k == 0) {
        // The whole tree goes: every watch ends.
        store->watches->nodes.each([&](const watch_entry& e) { ending.insert(ending.end(), e.on.begin(), e.on.end()); });
    } else {
        if (watch_outbox* out = watch_outbox::current()) {
            watchers found(*store->watches, p);
            found.tell(*out, k, false, [&](ErlNifEnv* e, const watcher& x) {
                return enif_make_tuple2(e, atom_delete, relative_path(e, p, x.level, k));
            });
        }
        if (const watch_entry* e = store->watches->nodes.find(p[deepest(p)])) ending = e->below;
    }
    // Each may be the registry's last watch, and the registry go with it.
    for (watch_record* w : ending) end_watch(env, store, w, nullptr);
}

void watch_changed_path(ErlNifEnv* env, yew_root* store, yew_cursor* cursor, ERL_NIF_TERM path, watch_change kind,
                        ERL_NIF_TERM detail) {
    watch_outbox* out = watch_outbox::current();
    key_array keys;
    watch_path p;
    if (!out || keys.read(env, path) != path_kind::proper || !nodes_again(env, store, cursor, keys, p)) return;
    watchers found(*store->watches, p);
    long k = deepest(p);
    found.tell(*out, k, kind != watch_change::move, [&](ErlNifEnv* e, const watcher& x) {
        ERL_NIF_TERM rel = relative_path(e, p, x.level, k);
        if (kind == watch_change::move) return enif_make_tuple2(e, atom_move, rel);
        return enif_make_tuple3(e, kind == watch_change::index ? atom_index : atom_sort_order, rel, detail);
    });
}

size_t watch_count(const yew_root* store) {
    return store->watches ? store->watches->live.load(std::memory_order_relaxed) : 0;
}

ERL_NIF_TERM watch_atom() { return atom_watches; }

bool watch_load(ErlNifEnv* env, ErlNifResourceFlags flags) {
    ErlNifResourceTypeInit init = {};
    init.dtor = watch_dtor;
    init.down = watch_down;
    watch_type = enif_open_resource_type_x(env, "watch", &init, flags, nullptr);
    atom_yew_watch = enif_make_atom(env, "yew_watch");
    atom_deleted = enif_make_atom(env, "deleted");
    atom_move = enif_make_atom(env, "move");
    atom_index = enif_make_atom(env, "index");
    atom_value = enif_make_atom(env, "value");
    atom_values = enif_make_atom(env, "values");
    atom_depth = enif_make_atom(env, "depth");
    atom_pid = enif_make_atom(env, "pid");
    atom_watches = enif_make_atom(env, "watches");
    return watch_type != nullptr;
}

// watch(Target, Path, Options): {ok, Ref} once the node is watched;
// not_found when it is not there.
YEW_NIF(nif_watch) {
    (void)argc;
    long depth = LONG_MAX;
    bool values = false;
    ErlNifPid pid;
    enif_self(env, &pid);
    if (!parse_options(env, argv[2], &depth, &values, &pid)) return enif_make_badarg(env);
    key_array keys;
    yew_root* store;
    yew_cursor* cursor;
    ERL_NIF_TERM failed;
    if (unresolved(env, read_target(env, argv[0], argv[1], keys, &store, &cursor), atom_badarg, &failed))
        return failed;
    release_after later;
    store_lock lock;
    if (!lock_store(lock, store, lock_mode::exclusive)) return continue_dirty(env);
    reap_down(store, later);
    watch_path p;
    if (!nodes_of(env, store, cursor, keys, p)) return work_budget_spent() ? continue_dirty(env) : atom_not_found;

    auto* w = static_cast<watch_record*>(enif_alloc_resource(watch_type, sizeof(watch_record)));
    __builtin_memset(static_cast<void*>(w), 0, sizeof(watch_record));
    w->level = deepest(p);
    w->chain = static_cast<node**>(enif_alloc(sizeof(node*) * p.size()));
    for (long i = 0; i <= w->level; i++) w->chain[i] = p[i];
    w->depth = depth;
    w->values = values;
    w->pid = pid;
    w->store = store;
    enif_keep_resource(store);
    if (!store->watches) store->watches = new watch_registry;
    watch_registry* reg = store->watches;
    std::atomic_ref<watch_registry*>(w->registry).store(reg, std::memory_order_release);
    reg->nodes.get(w->target()).on.push_back(w);
    for (long i = 1; i <= w->level; i++) reg->nodes.get(w->chain[i]).below.push_back(w);
    reg->held++;
    reg->live.fetch_add(1, std::memory_order_relaxed);
    // The resource's first reference is the registry's.
    ERL_NIF_TERM ref = enif_make_resource(env, w);
    if (enif_monitor_process(env, w, &pid, &w->monitor) != 0) {
        // The process is gone already: the watch ends at once.
        w->close(watch_state::ended);
        reg->live.fetch_sub(1, std::memory_order_relaxed);
        unlink_watch(store, w);
        later.add(w);
    }
    return enif_make_tuple2(env, atom_ok, ref);
}

// unwatch(Target, Ref): ok when the watch was open, not_found otherwise.
YEW_NIF(nif_unwatch) {
    (void)argc;
    yew_root* store = get_root(env, argv[0]);
    void* obj;
    if (!store || !enif_get_resource(env, argv[1], watch_type, &obj)) return enif_make_badarg(env);
    auto* w = static_cast<watch_record*>(obj);
    if (w->store != store) return atom_not_found;
    release_after later;
    store_lock lock;
    if (!lock_store(lock, store, lock_mode::exclusive)) return continue_dirty(env);
    reap_down(store, later);
    if (w->load_state() != watch_state::open) return atom_not_found;
    end_watch(env, store, w, &later);
    return atom_ok;
}
