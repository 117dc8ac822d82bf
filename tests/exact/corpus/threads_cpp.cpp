// std::thread, std::async and futures, exceptions thrown in one thread and
// rethrown in another, thread_local objects with destructors, std::mutex and
// std::condition_variable, std::atomic under contention.
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <future>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Passes work, results and exceptions between threads, and joins or collects the threads of a
// stage before printing its result. The first two stages share work, which also touches a
// thread_local object whose destructor raises a shared counter. The later ones carry an exception
// through a future or an exception_ptr, feed a locked queue and set bits atomically.
std::atomic<int> destroyed{0};
struct PerThread {
    int uses = 0;
    ~PerThread() { destroyed.fetch_add(1); }
};
thread_local PerThread per_thread;

long work(int id) {
    long sum = 0;
    for (int i = 0; i < 100000; ++i) sum += (i % 7) * id;
    // The first use in a thread makes its own object, destroyed at thread exit; main never calls
    // work itself, so the count printed after four joins is 4.
    per_thread.uses++;
    return sum;
}

}  // namespace

int main() {
    std::vector<std::thread> threads;
    std::atomic<long> total{0};
    // id is copied because the loop changes it, while total can be a reference because the threads
    // are joined before it goes away.
    for (int id = 1; id <= 4; ++id) threads.emplace_back([id, &total] { total += work(id); });
    for (auto& thread : threads) thread.join();
    std::printf("threads summed %ld, thread_local destructors ran %d\n", total.load(), destroyed.load());

    std::vector<std::future<long>> futures;
    for (int id = 1; id <= 3; ++id) futures.push_back(std::async(std::launch::async, work, id));
    long from_futures = 0;
    for (auto& future : futures) from_futures += future.get();
    std::printf("futures summed %ld\n", from_futures);

    auto failing = std::async(std::launch::async, [] () -> int { throw std::runtime_error("thrown in a worker"); });
    try {
        failing.get();
        std::printf("no exception\n");
    } catch (const std::exception& error) {
        std::printf("caught in main: %s\n", error.what());
    }

    std::exception_ptr carried;
    std::thread carrier([&carried] {
        try {
            throw std::out_of_range(std::string("index ") + std::to_string(42));
        } catch (...) {
            // The pointer keeps the exception alive after the thread ends, and the join orders
            // this write before main reads it.
            carried = std::current_exception();
        }
    });
    carrier.join();
    try {
        std::rethrow_exception(carried);
    } catch (const std::out_of_range& error) {
        std::printf("rethrown: %s\n", error.what());
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> queue;
    bool done = false;
    long received = 0;
    std::thread consumer([&] {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            changed.wait(lock, [&] { return !queue.empty() || done; });
            while (!queue.empty()) {
                received += queue.back();
                queue.pop_back();
            }
            // Tested only after the queue is drained under the same lock, and done is set after
            // the last push, so all 1000 items are received: 500500.
            if (done) return;
        }
    });
    for (int i = 1; i <= 1000; ++i) {
        std::lock_guard<std::mutex> lock(mutex);
        queue.push_back(i);
        changed.notify_one();
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
    }
    changed.notify_one();
    consumer.join();
    std::printf("consumer received %ld\n", received);

    std::atomic<unsigned> bits{0};
    std::vector<std::thread> setters;
    for (int t = 0; t < 4; ++t) {
        setters.emplace_back([t, &bits] {
            // Each thread owns eight bits, t * 8 to t * 8 + 7, so the four fill all 32:
            // 0xffffffff.
            for (int i = 0; i < 8; ++i) bits.fetch_or(1u << (t * 8 + i));
        });
    }
    for (auto& thread : setters) thread.join();
    std::printf("fetch_or bits %#x\n", bits.load());
    return 0;
}
