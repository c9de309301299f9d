// The library's freeing thread: teardown work handed over by code that must
// not do it itself (a resource destructor on a normal scheduler). Jobs run
// in the order they were queued; unloading the library waits for them.
#pragma once

#include <erl_nif.h>

struct free_job {
    free_job* next;
    void (*run)(free_job* job);  // does the work and frees the job
};

// Load and upgrade start the thread (counted: both may run for one copy of
// the library), unload stops it once the last user is gone, after every
// queued job has run.
bool free_queue_start();
void free_queue_stop();

// Queues a job; false when the thread is not running (the caller then does
// the work itself).
bool free_queue_push(free_job* job);
