// SPDX-License-Identifier: MIT
// Work on several threads at once, its results taken in the order of the
// work: the first job is handed on as soon as it is done, whatever finished
// before it.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "cli/tpdecode.h"

namespace {

struct Pool {
    std::size_t Count;
    void (*Work)(std::size_t, void*);
    void* Context;
    std::mutex Lock;
    std::condition_variable Changed;
    std::size_t Next;  // the first job not begun
    std::vector<bool> Done;
    bool Stopped;  // no job is begun any more
};

void Worker(Pool& pool)
{
    for (;;) {
        std::size_t job = 0;
        {
            std::lock_guard<std::mutex> lock(pool.Lock);
            if (pool.Stopped || pool.Next == pool.Count)
                return;
            job = pool.Next++;
        }
        pool.Work(job, pool.Context);
        std::lock_guard<std::mutex> lock(pool.Lock);
        pool.Done[job] = true;
        pool.Changed.notify_all();
    }
}

}  // namespace

unsigned DefaultJobs()
{
    return std::max(1u, std::thread::hardware_concurrency());
}

void RunInOrder(std::size_t count, unsigned jobs, void (*work)(std::size_t, void*), bool (*done)(std::size_t, void*),
                void* context)
{
    Pool pool{count, work, context, {}, {}, 0, std::vector<bool>(count, false), false};
    std::vector<std::thread> workers;
    const std::size_t threads = std::min<std::size_t>(std::max(1u, jobs), count);
    for (std::size_t i = 0; i < threads; ++i)
        workers.emplace_back(Worker, std::ref(pool));
    for (std::size_t job = 0; job < count; ++job) {
        {
            std::unique_lock<std::mutex> lock(pool.Lock);
            pool.Changed.wait(lock, [&] { return pool.Done[job]; });
        }
        if (!done(job, context)) {
            std::lock_guard<std::mutex> lock(pool.Lock);
            pool.Stopped = true;
            break;
        }
    }
    // Jobs begun are finished: their threads hold the context.
    for (std::thread& worker : workers)
        worker.join();
}
