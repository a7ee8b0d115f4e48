// One group_importance() call held across its chunks of trees: the views
// of its inputs, the groups, one worker's scratch per thread and the
// running sums. Trees run in parallel on std::threads; the calling thread
// only waits, asks the host whether the user interrupted, and in "r" mode
// draws the partners of the next batch of trees from R's generator while
// the workers compute the current one. Nothing here touches R's API except
// GetRNGstate / unif_rand / PutRNGstate on the calling thread; per-tree
// increases are added to the sums in tree order, so the bits do not depend
// on the number of threads or on the chunks.
#ifndef QUORVANE_PREPARED_H
#define QUORVANE_PREPARED_H

#include "engine.h"
#include "shuffle.h"

#include <R_ext/Random.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace quorvane {

// What the calling thread may ask of its host between batches.
class Host {
 public:
  virtual ~Host() = default;
  // Whether the user asked to stop; called on the calling thread only.
  virtual bool interrupted() = 0;
};

enum class Draws { keyed, host };

struct RunRequest {
  int firstTree = 0;
  int treeCount = 0;
  Draws draws = Draws::keyed;
  std::uint64_t key = 0;
  int threads = 1;
};

enum RunStatus { kDone = 0, kInterrupted = 1, kOutOfMemory = 2, kNoThreads = 3 };

class PreparedCall {
 public:
  virtual ~PreparedCall() = default;
  virtual RunStatus run(const RunRequest &request, Host &host) = 0;
  virtual int components() const = 0;
  const std::vector<double> &sums() const { return sums_; }
  int treesWithOOB() const { return treesWithOOB_; }

 protected:
  std::vector<double> sums_;
  int treesWithOOB_ = 0;
};

// Runs work(i) for i = 0 ... n - 1 on n threads; meanwhile the calling
// thread runs meanwhile() and then waits for them, calling poll() about
// every 10 ms. Either returning true raises the stop flag the work reads.
// Returns false when the threads could not be started.
class Team {
 public:
  template <class Work, class Poll>
  bool run(int n, Work work, Poll poll) {
    return run(
        n, work, [] { return false; }, poll);
  }

  template <class Work, class Meanwhile, class Poll>
  bool run(int n, Work work, Meanwhile meanwhile, Poll poll) {
    running_ = n;
    std::vector<std::thread> threads;
    try {
      threads.reserve(static_cast<std::size_t>(n));
      for (int i = 0; i < n; ++i) threads.emplace_back([this, work, i] { work(i), finish(); });
    } catch (const std::exception &) {
      stop_ = true;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        running_ -= n - static_cast<int>(threads.size());
      }
      waitAll([] { return false; });
      for (std::thread &thread : threads) thread.join();
      return false;
    }
    if (meanwhile()) stop_ = true;
    waitAll(poll);
    for (std::thread &thread : threads) thread.join();
    return true;
  }

  std::atomic<bool> &stopFlag() { return stop_; }
  bool stopped() const { return stop_.load(); }

 private:
  template <class Poll>
  void waitAll(Poll poll) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (running_ > 0) {
      done_.wait_for(lock, std::chrono::milliseconds(10));
      if (running_ == 0) break;
      lock.unlock();
      if (!stop_.load() && poll()) stop_ = true;
      lock.lock();
    }
  }

  void finish() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (--running_ == 0) done_.notify_one();
  }

  std::mutex mutex_;
  std::condition_variable done_;
  int running_ = 0;
  std::atomic<bool> stop_{false};
};

// Asks the host at most every 20 ms, for work on the calling thread itself.
class PacedInterruptCheck {
 public:
  explicit PacedInterruptCheck(Host &host) : host_(host), last_(std::chrono::steady_clock::now()) {}
  bool operator()() {
    if (stopped_) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < std::chrono::milliseconds(20)) return false;
    last_ = now;
    stopped_ = host_.interrupted();
    return stopped_;
  }

 private:
  Host &host_;
  std::chrono::steady_clock::time_point last_;
  bool stopped_ = false;
};

template <class Measure>
class PreparedCallOf : public PreparedCall {
 public:
  // treeIncrease: nTrees rows and nGroups * components columns, column
  // after column (R's layout); written tree by tree as trees finish.
  PreparedCallOf(Problem problem, const Measure &measure, double *treeIncrease)
      : problem_(std::move(problem)), measure_(measure), treeIncrease_(treeIncrease) {
    sums_.assign(static_cast<std::size_t>(problem_.nGroups) * measure_.components(), 0.0);
  }

  const Problem &problem() const { return problem_; }
  int components() const override { return measure_.components(); }

  RunStatus run(const RunRequest &request, Host &host) override {
    const int nThreads = std::max(1, std::min(request.threads, request.treeCount));
    try {
      ensureWorkers(nThreads);
    } catch (const std::exception &) {
      return kOutOfMemory;
    }
    if (!prepareTreeFlags(request.firstTree, request.treeCount)) return kOutOfMemory;
    RunStatus status;
    if (request.draws == Draws::keyed) {
      status = runKeyed(request, nThreads, host);
    } else if (nThreads == 1) {
      status = runHostInline(request, host);
    } else {
      status = runHostPipelined(request, nThreads, host);
    }
    // The sums take a request's trees only when all of them were computed.
    if (status == kDone) addTrees(request.firstTree, request.treeCount);
    return status;
  }

 private:
  // Worker scratch for tree increases: nGroups * components per worker.
  struct Slot {
    std::unique_ptr<Worker<Measure>> worker;
    std::vector<double> increase;
  };

  void ensureWorkers(int n) {
    while (static_cast<int>(slots_.size()) < n) {
      Slot slot;
      slot.worker.reset(new Worker<Measure>(problem_, measure_));
      slot.worker->reserve();
      slot.increase.resize(sums_.size());
      slots_.push_back(std::move(slot));
    }
  }

  int groupColumns() const { return static_cast<int>(sums_.size()); }

  // Writes tree t's increases (or NaN, for a tree without out-of-bag
  // cases) into its row of the tree increase matrix.
  void storeTree(int t, int nOOB, const double *increase) {
    const Index nTrees = problem_.nTrees;
    for (int c = 0; c < groupColumns(); ++c) {
      treeIncrease_[t + nTrees * c] =
          nOOB > 0 ? increase[c] : std::numeric_limits<double>::quiet_NaN();
    }
    hasOOB_[t - requestFirst_] = nOOB > 0;
  }

  // The sums, in tree order, over the trees of a finished request.
  void addTrees(int first, int count) {
    const Index nTrees = problem_.nTrees;
    for (int t = first; t < first + count; ++t) {
      if (!hasOOB_[t - requestFirst_]) continue;
      ++treesWithOOB_;
      for (int c = 0; c < groupColumns(); ++c) sums_[c] = treeIncrease_[t + nTrees * c] + sums_[c];
    }
  }

  template <class Shuffle, class Stop>
  bool visit(Slot &slot, int t, Shuffle &shuffle, Stop stop) {
    const int nOOB = slot.worker->visitTree(t, shuffle, slot.increase.data(), stop);
    if (nOOB < 0) return false;
    // A tree whose error is undefined took its draws and counts for nothing.
    const bool counts = problem_.nGroups == 0 || slot.worker->treeCounts();
    storeTree(t, counts ? nOOB : 0, slot.increase.data());
    return true;
  }

  bool prepareTreeFlags(int first, int count) {
    try {
      hasOOB_.assign(static_cast<std::size_t>(count), 0);
    } catch (const std::exception &) {
      return false;
    }
    requestFirst_ = first;
    return true;
  }

  RunStatus runKeyed(const RunRequest &request, int nThreads, Host &host) {
    const int first = request.firstTree, count = request.treeCount;
    KeyedPartners keyed(request.key);
    if (nThreads == 1) {
      PacedInterruptCheck stop(host);
      for (int t = first; t < first + count; ++t) {
        if (stop() || !visit(slots_[0], t, keyed, [&stop] { return stop(); })) return kInterrupted;
      }
    } else {
      Team team;
      std::atomic<int> next{first};
      const bool started = team.run(
          nThreads,
          [&](int i) {
            KeyedPartners shuffle(request.key);
            const StopFlag stop{&team.stopFlag()};
            for (int t = next++; t < first + count && !stop(); t = next++) {
              if (!visit(slots_[i], t, shuffle, stop)) return;
            }
          },
          [&host] { return host.interrupted(); });
      if (!started) return kNoThreads;
      if (team.stopped()) return kInterrupted;
    }
    return kDone;
  }

  RunStatus runHostInline(const RunRequest &request, Host &host) {
    const int first = request.firstTree, count = request.treeCount;
    PacedInterruptCheck stop(host);
    HostDraws draws;
    GetRNGstate();
    for (int t = first; t < first + count; ++t) {
      if (stop() || !visit(slots_[0], t, draws, [&stop] { return stop(); })) {
        PutRNGstate();
        return kInterrupted;
      }
    }
    PutRNGstate();
    return kDone;
  }

  // A batch of trees and the partners its trees take from R's generator.
  struct Batch {
    int first = 0;
    int count = 0;
    std::vector<Index> offset;  // where tree first + j's partners start
    std::vector<int> partners;
  };

  // The number of partners one batch holds: half a case matrix (two
  // batches are held at once), within 2^20 and the hard limit of 2^24
  // (64 MB), which a batch may reach when it has fewer trees than workers.
  static constexpr Index kPartnerLimit = Index{1} << 24;
  Index partnerBudget() const {
    const Index cells = static_cast<Index>(problem_.nCases) * problem_.nVars / 2;
    return std::max<Index>(Index{1} << 20, std::min<Index>(cells, kPartnerLimit));
  }

  // Lays out the batch of trees from `first` on (at most `last`) whose
  // partners fit the budget, or the hard limit while the batch has fewer
  // trees than there are workers; at least one tree.
  void planBatch(Batch &batch, int first, int last, int nWorkers) {
    batch.first = first;
    batch.count = 0;
    batch.offset.clear();
    Index total = 0;
    const Index budget = partnerBudget();
    for (int t = first; t < last; ++t) {
      const Index draws = static_cast<Index>(problem_.outOfBagCount(t)) * problem_.nGroups;
      const Index limit = batch.count < nWorkers ? std::max(budget, kPartnerLimit) : budget;
      if (batch.count > 0 && total + draws > limit) break;
      batch.offset.push_back(total);
      total += draws;
      ++batch.count;
    }
    batch.offset.push_back(total);
    batch.partners.resize(static_cast<std::size_t>(total));
  }

  // Draws the batch's partners in the order of the .C routines: tree by
  // tree, group by group, from the last block to the first.
  bool drawBatch(Batch &batch, PacedInterruptCheck &stop) {
    int *out = batch.partners.data();
    for (int j = 0; j < batch.count; ++j) {
      if (stop()) return false;
      const Index draws = batch.offset[j + 1] - batch.offset[j];
      if (draws == 0) continue;
      const int nOOB = static_cast<int>(draws / problem_.nGroups);
      for (int g = 0; g < problem_.nGroups; ++g) {
        for (int r = nOOB; r >= 1; --r) *out++ = shufflePartner(r, unif_rand());
      }
    }
    return true;
  }

  RunStatus runHostPipelined(const RunRequest &request, int nThreads, Host &host) {
    const int last = request.firstTree + request.treeCount;
    const int nWorkers = nThreads - 1 > 0 ? nThreads - 1 : 1;
    Batch batches[2];
    PacedInterruptCheck stop(host);
    GetRNGstate();
    RunStatus status = kDone;
    try {
      planBatch(batches[0], request.firstTree, last, nWorkers);
      if (!drawBatch(batches[0], stop)) status = kInterrupted;
      for (int b = 0; status == kDone && batches[b % 2].count > 0; ++b) {
        Batch &current = batches[b % 2];
        Batch &coming = batches[(b + 1) % 2];
        const int comingFirst = current.first + current.count;
        planBatch(coming, comingFirst, last, nWorkers);
        status = computeBatch(current, coming, nWorkers, stop);
      }
    } catch (const std::exception &) {
      status = kOutOfMemory;
    }
    PutRNGstate();
    return status;
  }

  // The workers compute `current` while this thread draws `coming`, then
  // waits for them, asking for interrupts.
  RunStatus computeBatch(const Batch &current, Batch &coming, int nWorkers,
                         PacedInterruptCheck &stop) {
    const int first = current.first, count = current.count;
    Team team;
    std::atomic<int> next{first};
    const bool started = team.run(
        std::min(nWorkers, count),
        [&](int i) {
          const StopFlag flag{&team.stopFlag()};
          DrawnPartners shuffle{current.partners.data(), current.offset.data(), current.first};
          for (int t = next++; t < first + count && !flag(); t = next++) {
            if (!visit(slots_[i], t, shuffle, flag)) return;
          }
        },
        [&] { return !drawBatch(coming, stop); }, [&stop] { return stop(); });
    if (!started) return kNoThreads;
    if (team.stopped()) return kInterrupted;
    return kDone;
  }

  Problem problem_;
  Measure measure_;
  double *treeIncrease_;
  std::vector<Slot> slots_;
  std::vector<unsigned char> hasOOB_;
  int requestFirst_ = 0;
};

}  // namespace quorvane

#endif
