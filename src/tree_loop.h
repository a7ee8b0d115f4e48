// The trees of the forest conversion handed out one at a time to the
// shares of the package's parallel loop (parallel.h) on its shared team,
// its exceptions and interrupts reported as a result. No R here; the
// caller supplies the poll.
#ifndef QUORVANE_TREE_LOOP_H
#define QUORVANE_TREE_LOOP_H

#include "parallel.h"

#include <algorithm>
#include <atomic>
#include <exception>

namespace quorvane {

struct LoopResult {
  enum Status { kDone, kInterrupted, kFailed } status = kDone;
  std::exception_ptr error;  // the first exception a thread raised, when kFailed
};

// Runs work(t, w) for every tree t < nTrees on up to `threads` threads of
// the package's parallel loop, w being the number of the share that runs it
// (below `threads`; shares never run at once on one number, so w can pick
// per-thread scratch). What each call writes must depend on its tree only,
// so that the results do not depend on the number of threads. Fewer threads
// run when some cannot be started. The calling thread asks interrupted() at
// most every 20 ms; a true answer, or an exception on any thread, stops the
// others after their current tree.
template <class Work, class Poll>
LoopResult forEachTree(int nTrees, int threads, Work work, Poll interrupted) {
  std::atomic<int> nextTree{0};
  ParallelLoop loop([&interrupted] { return interrupted(); }, &sharedTeam());
  const int shares = std::max(1, std::min(threads, nTrees));
  LoopResult result;
  try {
    const bool done = loop.run(
        shares, shares - 1,
        [&](int w, const StopCheck &stop) {
          // Asked before each tree, so that the calling thread asks the host
          // at least once even when the others took every tree.
          for (int t; !stop() && (t = nextTree++) < nTrees;) work(t, w);
        },
        [] { return false; });
    if (!done) result.status = LoopResult::kInterrupted;
  } catch (...) {
    result.status = LoopResult::kFailed;
    result.error = std::current_exception();
  }
  return result;
}

// Runs work(begin, end, w) over items 0 ... nItems - 1 cut into blocks of
// `block` consecutive items, the blocks handed out as forEachTree() hands
// out trees; nothing asks to stop. Small jobs of one block stay on the
// calling thread.
template <class Work>
LoopResult forEachBlock(int nItems, int block, int threads, Work work) {
  const int size = std::max(1, block);
  const int nBlocks = nItems / size + (nItems % size != 0);
  return forEachTree(
      nBlocks, threads,
      [&](int b, int w) {
        const int begin = b * size;
        work(begin, begin + std::min(size, nItems - begin), w);
      },
      [] { return false; });
}

}  // namespace quorvane

#endif
