// The thread loop of the forest conversion: trees handed out one at a
// time to a few threads, the calling thread among them, with a barrier that
// keeps every exception inside the loop and an interrupt poll on the calling
// thread. No R here; the caller supplies the poll.
#ifndef QUORVANE_TREE_LOOP_H
#define QUORVANE_TREE_LOOP_H

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvane {

struct LoopResult {
  enum Status { kDone, kInterrupted, kFailed } status = kDone;
  std::exception_ptr error;  // the first exception a thread raised, when kFailed
};

// Runs work(t, w) for every tree t < nTrees on up to `threads` threads, w
// being the thread's number (0: the calling thread). What each call writes
// must depend on its tree only, so that the results do not depend on the
// number of threads. Fewer threads run when some cannot be started. The
// calling thread asks interrupted() after its first tree and then at most
// every 20 ms; a true answer, or an exception on any thread, stops the
// others after their current tree.
template <class Work, class Poll>
LoopResult forEachTree(int nTrees, int threads, Work work, Poll interrupted) {
  std::atomic<int> nextTree{0};
  std::atomic<bool> stop{false};
  std::mutex failure;
  LoopResult result;
  auto fail = [&](std::exception_ptr error) {
    std::lock_guard<std::mutex> lock(failure);
    if (!result.error) result.error = error;
    stop = true;
  };
  auto worker = [&](int w) {
    try {
      for (int t = nextTree.fetch_add(1); t < nTrees && !stop; t = nextTree.fetch_add(1)) {
        work(t, w);
      }
    } catch (...) {
      fail(std::current_exception());
    }
  };
  std::vector<std::thread> pool;
  try {
    pool.reserve(static_cast<std::size_t>(std::max(0, threads - 1)));
    for (int w = 1; w < threads; ++w) pool.emplace_back(worker, w);
  } catch (...) {
  }
  const auto pace = std::chrono::milliseconds(20);
  auto last = std::chrono::steady_clock::now() - pace;
  try {
    for (int t = nextTree.fetch_add(1); t < nTrees && !stop; t = nextTree.fetch_add(1)) {
      work(t, 0);
      const auto now = std::chrono::steady_clock::now();
      if (now - last >= pace) {
        last = now;
        if (interrupted()) {
          result.status = LoopResult::kInterrupted;
          stop = true;
        }
      }
    }
  } catch (...) {
    fail(std::current_exception());
  }
  for (std::thread &thread : pool) thread.join();
  if (result.error) result.status = LoopResult::kFailed;
  return result;
}

}  // namespace quorvane

#endif
