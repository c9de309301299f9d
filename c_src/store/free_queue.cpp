// The freeing thread and its queue.
#include "free_queue.h"

#include <atomic>

namespace {

struct queue_state {
    ErlNifMutex* mutex;
    ErlNifCond* cond;
    ErlNifTid thread;
    free_job* head;
    free_job* tail;
    unsigned users;
    bool running;
    bool stopping;
};
queue_state queue;  // guarded by queue.mutex once the thread runs

// Every push is also a release on this counter, and every take an acquire:
// the mutex already orders them, but it is the runtime's, whose memory the
// thread sanitizer cannot see, so a job's contents would look unordered.
std::atomic<uint64_t> pushes{0};

// Holds the queue's mutex for a scope.
struct queue_guard {
    queue_guard() { enif_mutex_lock(queue.mutex); }
    ~queue_guard() { enif_mutex_unlock(queue.mutex); }
    queue_guard(const queue_guard&) = delete;
    queue_guard& operator=(const queue_guard&) = delete;
};

// Waits for jobs and takes all of them; null when asked to stop and
// nothing is left.
free_job* take_jobs() {
    queue_guard g;
    while (!queue.head && !queue.stopping) enif_cond_wait(queue.cond, queue.mutex);
    free_job* jobs = queue.head;
    queue.head = queue.tail = nullptr;
    (void)pushes.load(std::memory_order_acquire);
    return jobs;
}

// Jobs run with the mutex released, so that a job may queue more (a store
// whose release drops the last reference to another store).
void* free_thread(void*) {
    while (free_job* job = take_jobs()) {
        while (job) {
            free_job* next = job->next;
            job->run(job);
            job = next;
        }
    }
    return nullptr;
}

}  // namespace

bool free_queue_start() {
    if (queue.users++) return queue.running;
    queue.mutex = enif_mutex_create(const_cast<char*>("yew_free_queue"));
    queue.cond = enif_cond_create(const_cast<char*>("yew_free_queue"));
    queue.head = queue.tail = nullptr;
    queue.stopping = false;
    queue.running = queue.mutex && queue.cond &&
                    enif_thread_create(const_cast<char*>("yew_free"), &queue.thread, free_thread, nullptr, nullptr) == 0;
    return queue.running;
}

void free_queue_stop() {
    if (!queue.users || --queue.users) return;
    if (queue.running) {
        {
            queue_guard g;
            queue.stopping = true;
            enif_cond_signal(queue.cond);
        }
        enif_thread_join(queue.thread, nullptr);
        queue.running = false;
    }
    if (queue.cond) enif_cond_destroy(queue.cond);
    if (queue.mutex) enif_mutex_destroy(queue.mutex);
    queue.cond = nullptr;
    queue.mutex = nullptr;
}

bool free_queue_push(free_job* job) {
    if (!queue.running) return false;
    job->next = nullptr;
    queue_guard g;
    if (queue.tail)
        queue.tail->next = job;
    else
        queue.head = job;
    queue.tail = job;
    pushes.fetch_add(1, std::memory_order_release);
    enif_cond_signal(queue.cond);
    return true;
}
