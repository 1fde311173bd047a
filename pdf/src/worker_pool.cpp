/*
 * Runs queued jobs on a fixed set of threads that share one mutex-guarded deque. The first call to
 * run_on_worker_pool starts the threads; each waits for a job, takes it from the front and runs it
 * after releasing the lock.
 */
#include "worker_pool.h"

#include <windows.h>

#include <condition_variable>
#include <deque>
#include <mutex>

namespace lintaro {
namespace {

constexpr int kWorkers = 4;
constexpr SIZE_T kWorkerStack = 256u << 20;  // reserved, committed only as used

struct Pool {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::function<void()>> jobs;
};

Pool& pool() {
  // Never destroyed: worker threads may outlive static destruction.
  static Pool* p = new Pool;
  return *p;
}

DWORD WINAPI worker_main(void*) {
  Pool& p = pool();
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(p.mutex);
      // The predicate is tested under the lock, so a job queued before the wait began is not
      // missed.
      p.ready.wait(lock, [&] { return !p.jobs.empty(); });
      job = std::move(p.jobs.front());
      p.jobs.pop_front();
    }
    job();
  }
}

void start_workers() {
  for (int i = 0; i < kWorkers; i++) {
    HANDLE h = CreateThread(nullptr, kWorkerStack, worker_main, nullptr, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (h) CloseHandle(h);
  }
}

}  // namespace

void run_on_worker_pool(std::function<void()> job) {
  static std::once_flag started;
  std::call_once(started, start_workers);
  Pool& p = pool();
  {
    std::lock_guard lock(p.mutex);
    p.jobs.push_back(std::move(job));
  }
  p.ready.notify_one();
}

}  // namespace lintaro
