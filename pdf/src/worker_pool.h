// The module's blocking worker pool. Conversions never run on the script
// thread; these threads get stacks deep enough for the renderer's recursion.
#pragma once

#include <functional>

namespace lintaro {

// Queues a job; the pool starts its threads on first use.
void run_on_worker_pool(std::function<void()> job);

}  // namespace lintaro
