/* POSIX threads under contention: a mutex-protected counter, a condition
 * variable hand-off, C11 atomics (fetch-add, compare-exchange loops), a
 * lock-free multi-producer queue, thread-local storage, join values,
 * barriers, a detached thread and pthread_once. Every result is exact. */
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Runs thread stages one after another and prints totals that do not depend on how the threads
   interleave. Main joins a stage's threads before it prints their totals and starts the next
   stage, which lets stages share the mutex and the thread handles; the detached thread reports
   through an atomic flag instead. The queue's cells must be numbered before its producers and
   consumers start. */
enum { kThreads = 4, kRounds = 20000 };

static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
static long locked_counter;
static atomic_long atomic_counter;
static atomic_long cas_counter;
static _Thread_local long thread_local_sum;

static void *hammer(void *argument) {
    long id = (long)(intptr_t)argument;
    for (int i = 0; i < kRounds; ++i) {
        pthread_mutex_lock(&mutex);
        locked_counter += 1;
        pthread_mutex_unlock(&mutex);
        atomic_fetch_add(&atomic_counter, 2);
        /* A failed exchange stores the current value in expected, so the retry adds 3 to a fresh
           value and no update is lost. Four threads times 20000 rounds give 240000. */
        long expected = atomic_load(&cas_counter);
        while (!atomic_compare_exchange_weak(&cas_counter, &expected, expected + 3)) {
        }
        thread_local_sum += id;
    }
    /* The sum belongs to this thread alone, so id times 20000 divided by 20000 returns id, and the
       joined results add up to 1 + 2 + 3 + 4 = 10. */
    return (void *)(intptr_t)(thread_local_sum / kRounds);
}

/* Bounded multi-producer multi-consumer ring (Vyukov's sequence numbers). */
enum { kQueueSize = 256, kItemsPerProducer = 20000 };
/* The sequence tells what the cell is ready for at position p: p means free for a push, p + 1
   means filled and ready for a pop, and p + 256 means free for the next lap. */
struct Cell {
    atomic_size_t sequence;
    long value;
};
static struct Cell cells[kQueueSize];
static atomic_size_t enqueue_at, dequeue_at;

static int push(long value) {
    size_t position = atomic_load_explicit(&enqueue_at, memory_order_relaxed);
    for (;;) {
        struct Cell *cell = &cells[position % kQueueSize];
        size_t sequence = atomic_load_explicit(&cell->sequence, memory_order_acquire);
        /* Negative means the cell still holds the previous lap's item, so the ring is full: at
           position 256 with cell 0 filled but not popped, 1 - 256 = -255. Positive means another
           producer has taken the position. */
        intptr_t difference = (intptr_t)sequence - (intptr_t)position;
        if (difference == 0) {
            if (atomic_compare_exchange_weak_explicit(&enqueue_at, &position, position + 1, memory_order_relaxed,
                                                      memory_order_relaxed)) {
                cell->value = value;
                /* Release order makes the value visible to the consumer whose acquire load sees
                   this sequence, so the value must be written first. */
                atomic_store_explicit(&cell->sequence, position + 1, memory_order_release);
                return 1;
            }
        } else if (difference < 0) {
            return 0;
        } else {
            position = atomic_load_explicit(&enqueue_at, memory_order_relaxed);
        }
    }
}

static int pop(long *value) {
    size_t position = atomic_load_explicit(&dequeue_at, memory_order_relaxed);
    for (;;) {
        struct Cell *cell = &cells[position % kQueueSize];
        size_t sequence = atomic_load_explicit(&cell->sequence, memory_order_acquire);
        /* In a fresh ring, position 0 sees sequence 0 and gets -1, which is empty; after a push
           stores 1 it gets 0. A position claimed but not yet published also counts as empty. */
        intptr_t difference = (intptr_t)sequence - (intptr_t)(position + 1);
        if (difference == 0) {
            if (atomic_compare_exchange_weak_explicit(&dequeue_at, &position, position + 1, memory_order_relaxed,
                                                      memory_order_relaxed)) {
                *value = cell->value;
                /* Frees the cell for the push one lap later, position 256 after position 0; it
                   must follow the read of the value, or a producer could overwrite it. */
                atomic_store_explicit(&cell->sequence, position + kQueueSize, memory_order_release);
                return 1;
            }
        } else if (difference < 0) {
            return 0;
        } else {
            position = atomic_load_explicit(&dequeue_at, memory_order_relaxed);
        }
    }
}

static atomic_long consumed_sum, consumed_count;

static void *producer(void *argument) {
    long base = (long)(intptr_t)argument * 1000000;
    for (long i = 0; i < kItemsPerProducer; ++i) {
        while (!push(base + i)) sched_yield();
    }
    return NULL;
}

static void *consumer(void *argument) {
    (void)argument;
    long value;
    /* The shared count lets a consumer stop when the other took the last item; an empty queue
       alone may just mean that the producers are behind. */
    while (atomic_load(&consumed_count) < 2 * kItemsPerProducer) {
        if (pop(&value)) {
            atomic_fetch_add(&consumed_sum, value);
            atomic_fetch_add(&consumed_count, 1);
        } else {
            sched_yield();
        }
    }
    return NULL;
}

static pthread_cond_t ready = PTHREAD_COND_INITIALIZER;
static int turn;
static long handoffs;

/* The threads alternate strictly: each waits until turn equals its own number, then hands it to
   the other. The wait is a loop since it may wake without cause. Thread 0 goes first, and 2 x 2000
   rounds give 4000. */
static void *ping_pong(void *argument) {
    int me = (int)(intptr_t)argument;
    for (int i = 0; i < 2000; ++i) {
        pthread_mutex_lock(&mutex);
        while (turn != me) pthread_cond_wait(&ready, &mutex);
        handoffs++;
        turn = 1 - me;
        pthread_cond_broadcast(&ready);
        pthread_mutex_unlock(&mutex);
    }
    return NULL;
}

static pthread_once_t once = PTHREAD_ONCE_INIT;
static atomic_int once_runs;
static void run_once(void) { atomic_fetch_add(&once_runs, 1); }
static pthread_barrier_t barrier;
static atomic_int serial_threads;

static void *at_barrier(void *argument) {
    (void)argument;
    pthread_once(&once, run_once);
    /* Just one of the four released threads gets the serial value, so the counter ends at 1. */
    if (pthread_barrier_wait(&barrier) == PTHREAD_BARRIER_SERIAL_THREAD) atomic_fetch_add(&serial_threads, 1);
    return NULL;
}

static atomic_int detached_done;
static void *detached(void *argument) {
    (void)argument;
    atomic_store(&detached_done, 1);
    return NULL;
}

int main(void) {
    pthread_t threads[kThreads];
    for (long i = 0; i < kThreads; ++i) pthread_create(&threads[i], NULL, hammer, (void *)(intptr_t)(i + 1));
    long joined = 0;
    for (int i = 0; i < kThreads; ++i) {
        void *result;
        pthread_join(threads[i], &result);
        joined += (long)(intptr_t)result;
    }
    printf("mutex counter %ld, atomic counter %ld, cas counter %ld, thread ids summed %ld\n", locked_counter,
           atomic_load(&atomic_counter), atomic_load(&cas_counter), joined);

    for (size_t i = 0; i < kQueueSize; ++i) atomic_store(&cells[i].sequence, i);
    pthread_t producers[2], consumers[2];
    for (long i = 0; i < 2; ++i) pthread_create(&producers[i], NULL, producer, (void *)(intptr_t)(i + 1));
    for (long i = 0; i < 2; ++i) pthread_create(&consumers[i], NULL, consumer, NULL);
    for (int i = 0; i < 2; ++i) pthread_join(producers[i], NULL);
    for (int i = 0; i < 2; ++i) pthread_join(consumers[i], NULL);
    long expected = 0;
    for (long p = 1; p <= 2; ++p)
        for (long i = 0; i < kItemsPerProducer; ++i) expected += p * 1000000 + i;
    printf("queue moved %ld items, sum matches %d\n", atomic_load(&consumed_count),
           atomic_load(&consumed_sum) == expected);

    pthread_t pair[2];
    for (long i = 0; i < 2; ++i) pthread_create(&pair[i], NULL, ping_pong, (void *)(intptr_t)i);
    for (int i = 0; i < 2; ++i) pthread_join(pair[i], NULL);
    printf("condition variable hand-offs %ld\n", handoffs);

    pthread_barrier_init(&barrier, NULL, kThreads);
    for (int i = 0; i < kThreads; ++i) pthread_create(&threads[i], NULL, at_barrier, NULL);
    for (int i = 0; i < kThreads; ++i) pthread_join(threads[i], NULL);
    printf("pthread_once ran %d time, one serial thread: %d\n", atomic_load(&once_runs), atomic_load(&serial_threads));

    pthread_t loose;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    /* A detached thread cannot be joined, so main waits on the flag; returning earlier would end
       the process, perhaps before the thread ran. */
    pthread_create(&loose, &attributes, detached, NULL);
    while (!atomic_load(&detached_done)) sched_yield();
    printf("detached thread ran\n");
    return 0;
}
