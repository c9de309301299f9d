// A store's list of cursors: linking, unlinking, the dead cursors left by
// destructors that found the lock busy, and the edits every cursor's chain
// takes when the tree changes under it. Calls nothing above it, so that
// whoever takes the store's lock can tidy the list.
#include <atomic>

#include "cursor.h"

void link_cursor(yew_root* store, yew_cursor* c) {
    c->next = store->cursors;
    c->root = store;
    store->cursors = c;
}

void unlink_cursor(yew_root* store, yew_cursor* c) {
    for (yew_cursor** link = &store->cursors; *link; link = &(*link)->next)
        if (*link == c) {
            *link = c->next;
            break;
        }
    enif_free(c);
}

void mark_cursor_dead(yew_root* store, yew_cursor* c) {
    std::atomic_ref<uint8_t>(c->dead).store(1, std::memory_order_release);
    std::atomic_ref<yew_cursor*> head(store->dead_cursors);
    yew_cursor* first = head.load(std::memory_order_relaxed);
    do c->dead_next = first;
    while (!head.compare_exchange_weak(first, c, std::memory_order_release, std::memory_order_relaxed));
}

bool cursor_dead(const yew_cursor* c) {
    return std::atomic_ref<const uint8_t>(c->dead).load(std::memory_order_acquire);
}

void reap_dead_cursors(yew_root* store) {
    std::atomic_ref<yew_cursor*> head(store->dead_cursors);
    if (!head.load(std::memory_order_relaxed)) return;
    for (yew_cursor* c = head.exchange(nullptr, std::memory_order_acquire); c;) {
        yew_cursor* next = c->dead_next;
        unlink_cursor(store, c);
        c = next;
    }
}

void free_linked_cursors(yew_root* store) {
    // Taken with an acquire: the cursors that pushed themselves dead did so
    // with a release before they let go of the store, which the runtime's
    // reference count orders but a race detector cannot see.
    (void)std::atomic_ref<yew_cursor*>(store->dead_cursors).exchange(nullptr, std::memory_order_acquire);
    for (yew_cursor* c = store->cursors; c;) {
        yew_cursor* next = c->next;
        enif_free(c);
        c = next;
    }
    store->cursors = nullptr;
}

void invalidate_cursors(yew_cursor* first) {
    for (yew_cursor* c = first; c; c = c->next) {
        mutex_lock m(c->mutex);
        c->chain.invalidate();
    }
}

void cut_cursors(yew_root* store, const node* child) {
    for (yew_cursor* c = store->cursors; c; c = c->next) {
        mutex_lock m(c->mutex);
        c->chain.cut_at(child);
    }
}
