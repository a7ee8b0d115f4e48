// One group_importance() call held across its chunks of trees: the views
// of its inputs, the groups, one worker's scratch per thread, the shared
// baselines of the trees in flight (tree_pool.h) and the running sums.
// Trees run in parallel on the threads of the package's shared team;
// the calling thread only waits, asks the host whether the user
// interrupted, and in "r" mode draws the partners of the next batch
// of trees from R's generator while the workers compute the current one.
// Nothing here touches R's API except GetRNGstate / unif_rand /
// PutRNGstate on the calling thread; per-tree increases are added to the
// sums in tree order, so the bits do not depend on the number of threads
// or on the chunks. Per-case loss differences, when kept, are added tree
// after tree in ascending order: a thread that finished a tree waits for
// the trees before it (measure_case_differences.h), and trees are then not
// cut into pieces of groups. The forest's out-of-bag predictions, when
// tallied, come from the baseline walks of the trees (oob_tally.h).
#ifndef QUORVANE_PREPARED_H
#define QUORVANE_PREPARED_H

#include "engine.h"
#include "measure_case_differences.h"
#include "oob_tally.h"
#include "parallel.h"
#include "scratch.h"
#include "shuffle.h"
#include "tree_pieces.h"
#include "tree_pool.h"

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
#include <string>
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
  // The number of the prepared forest's first tree in the forest it was
  // cut from: the keyed streams of a block of trees are those the whole
  // forest's trees take.
  std::uint64_t treeOffset = 0;
  int threads = 1;
  // A run that reaches this many seconds takes no further trees (at least
  // one, and in "r" mode whole batches) and reports how many it did; the
  // default lets it run through.
  double seconds = std::numeric_limits<double>::infinity();
};

enum RunStatus { kDone = 0, kInterrupted = 1, kOutOfMemory = 2, kFailed = 3 };

class PreparedCall {
 public:
  virtual ~PreparedCall() = default;
  virtual RunStatus run(const RunRequest &request, Host &host) = 0;
  const std::vector<double> &sums() const { return sums_; }
  int treesWithOOB() const { return treesWithOOB_; }
  // The trees the last run finished, from its first tree on.
  int treesDone() const { return treesDone_; }
  // What the last run that did not end ran short of or failed on.
  const std::string &failure() const { return failure_; }
  // The bytes asked for when the last run ran out of memory; NaN when not
  // known.
  double bytesAskedFor() const { return bytesAskedFor_; }
  // The draws of R's generator tree t takes in "r" mode.
  virtual Index drawsOf(int t) const = 0;
  // The per-case loss differences of the trees run so far, when the call
  // keeps them.
  const CaseDifferenceSums &caseSums() const { return caseSums_; }
  void clearCaseSums() { caseSums_.clear(); }
  // Tallies the out-of-bag predictions of the node outputs `leaves` in the
  // runs from here on, which must take every tree from the first on.
  virtual void tallyPredictions(const LeafOutputs &leaves) = 0;
  const OutOfBagTally &tally() const { return tally_; }

 protected:
  CaseDifferenceSums caseSums_;
  OutOfBagTally tally_;
  std::vector<double> sums_;
  int treesWithOOB_ = 0;
  int treesDone_ = 0;
  std::string failure_;
  double bytesAskedFor_ = std::numeric_limits<double>::quiet_NaN();
};

template <class Measure>
class PreparedCallOf : public PreparedCall {
 public:
  // treeIncrease: nTrees rows and nGroups * components columns, column
  // after column (R's layout); written tree by tree as trees finish.
  // keepCases: whether to keep the per-case loss differences, which the
  // measure must be able to form (CaseDifferences<Measure>::kHasCaseLoss).
  PreparedCallOf(Problem problem, const Measure &measure, double *treeIncrease,
                 bool keepCases = false)
      : problem_(std::move(problem)), measure_(CaseDifferences<Measure>(measure, keepCases)),
        treeIncrease_(treeIncrease), trees_(problem_, measure_) {
    sums_.assign(static_cast<std::size_t>(problem_.nGroups) * measure_.components(), 0.0);
    failure_.reserve(kFailureLength);
    if (keepCases) caseSums_.keep(problem_.nCases, problem_.nGroups, problem_.nTrees);
  }

  Index drawsOf(int t) const override { return problem_.drawsOf(t); }

  // The workers made so far do not note their leaves, and are made again.
  void tallyPredictions(const LeafOutputs &leaves) override {
    tally_.keep(leaves, problem_.nCases, problem_.nTrees, problem_.nodeCapacity);
    measure_.noteLeaves();
    slots_.clear();
    trees_.clear();
  }

  // Whatever a worker thread throws ends the run here, on the calling
  // thread, as a status: the host reports it; nothing is added to the sums.
  RunStatus run(const RunRequest &request, Host &host) override {
    treesDone_ = 0;
    failure_.clear();
    bytesAskedFor_ = std::numeric_limits<double>::quiet_NaN();
    RunStatus status;
    try {
      status = runTrees(request, host);
    } catch (const ScratchShortage &shortage) {
      bytesAskedFor_ = shortage.bytes();
      noteFailure(shortage.purpose());
      status = kOutOfMemory;
    } catch (const std::bad_alloc &) {
      noteFailure("the permutation scratch");
      status = kOutOfMemory;
    } catch (const std::exception &error) {
      noteFailure(error.what());
      status = kFailed;
    } catch (...) {
      noteFailure("an unknown exception");
      status = kFailed;
    }
    // The sums take the trees of a run only when every one of them was
    // computed.
    if (status == kDone) {
      addTrees(request.firstTree, treesDone_);
    } else {
      treesDone_ = 0;
    }
    return status;
  }

 private:
  // Worker scratch for tree increases: nGroups * components per worker.
  using Kept = BaselineLeaves<CaseDifferences<Measure>>;
  struct Slot {
    std::unique_ptr<Worker<Kept>> worker;
    std::vector<double> increase;
  };

  // What a failed run says is kept in room taken beforehand, so that
  // noting it cannot throw while memory is short.
  static constexpr std::size_t kFailureLength = 200;
  void noteFailure(const char *what) noexcept {
    std::size_t n = 0;
    while (what[n] != '\0' && n < kFailureLength) ++n;
    failure_.assign(what, n);
  }

  using Clock = std::chrono::steady_clock;

  // When a run has used its seconds; a billion seconds or more (Inf) run
  // through, and keep the end within the clock's range.
  class Deadline {
   public:
    static constexpr double kOpenSeconds = 1e9;
    explicit Deadline(double seconds)
        : open_(!(seconds < kOpenSeconds)),
          end_(open_ ? Clock::time_point::max()
                     : Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(seconds))) {}
    bool passed() const { return !open_ && Clock::now() >= end_; }
    bool passedBy(Clock::duration ahead) const { return !open_ && Clock::now() + ahead >= end_; }

   private:
    bool open_;
    Clock::time_point end_;
  };

  RunStatus runTrees(const RunRequest &request, Host &host) {
    // Trees are cut into pieces of groups, so even one tree keeps several
    // threads busy.
    const Index pieces = static_cast<Index>(request.treeCount) * std::max(1, problem_.nGroups);
    const int nThreads =
        static_cast<int>(std::max<Index>(1, std::min<Index>(request.threads, pieces)));
    nextCaseTree_ = request.firstTree;
    prepareTreeFlags(request.firstTree, request.treeCount);
    ParallelLoop loop([&host] { return host.interrupted(); }, &sharedTeam());
    const Deadline deadline(request.seconds);
    if (request.draws == Draws::keyed) return runKeyed(request, nThreads, loop, deadline);
    if (nThreads == 1) return runHostInline(request, loop, deadline);
    return runHostPipelined(request, nThreads, loop, deadline);
  }

  // Slot s, its scratch obtained at its first use by the thread that uses
  // it, so that the threads obtain theirs at once, while the calling thread
  // draws in "r" mode.
  Slot &readySlot(int s) {
    Slot &slot = slots_[static_cast<std::size_t>(s)];
    if (!slot.worker) {
      std::unique_ptr<Worker<Kept>> worker(new Worker<Kept>(problem_, measure_));
      worker->reserve();
      sizeScratch(slot.increase, sums_.size(), "the rises of a worker thread's tree");
      slot.worker = std::move(worker);
    }
    return slot;
  }

  int groupColumns() const { return static_cast<int>(sums_.size()); }

  // Writes the increases of a piece of a tree (or NaN, for a tree without
  // out-of-bag cases) into its row of the tree increase matrix; the piece
  // with the tree's first group records whether the tree has out-of-bag
  // cases.
  void storePiece(const TreePiece &piece, int nOOB, const double *increase) {
    const Index nTrees = problem_.nTrees;
    const int components = measure_.components();
    for (int c = piece.firstGroup * components; c < piece.endGroup * components; ++c) {
      treeIncrease_[piece.tree + nTrees * c] =
          nOOB > 0 ? increase[c] : std::numeric_limits<double>::quiet_NaN();
    }
    if (piece.firstGroup == 0) hasOOB_[piece.tree - requestFirst_] = nOOB > 0;
  }

  // The sums, in tree order, over the trees of a finished run.
  void addTrees(int first, int count) {
    const Index nTrees = problem_.nTrees;
    for (int t = first; t < first + count; ++t) {
      if (!hasOOB_[t - requestFirst_]) continue;
      ++treesWithOOB_;
      for (int c = 0; c < groupColumns(); ++c) sums_[c] = treeIncrease_[t + nTrees * c] + sums_[c];
    }
  }

  template <class Shuffle, class Stop>
  bool visitPiece(Slot &slot, const TreePiece &piece, Shuffle &shuffle, Stop stop) {
    const TreeBaseline<Kept> *tree = trees_.enter(piece.tree, stop);
    if (tree == nullptr) return false;
    const int nOOB = slot.worker->visitTreeGroups(*tree, piece.firstGroup, piece.endGroup, shuffle,
                                                  slot.increase.data(), stop);
    if (nOOB < 0) return false;
    // A tree whose error is undefined took its draws and counts for nothing.
    const bool counts = problem_.nGroups == 0 || measureTreeCounts(tree->measure());
    storePiece(piece, counts ? nOOB : 0, slot.increase.data());
    // Without groups no baseline is walked.
    if (tally_.kept() && piece.firstGroup == 0 && problem_.nGroups > 0) {
      const Kept &m = tree->measure();
      tally_.addTree(piece.tree, m.rows(), m.slots(), nOOB);
    }
    trees_.leave(tree);
    if (caseSums_.kept()) {
      return addCaseDifferences(piece.tree, counts && nOOB > 0, *slot.worker, stop);
    }
    return true;
  }

  // Adds tree t's per-case differences once every earlier tree of the run
  // has added its own; false when the run stopped meanwhile.
  template <class Stop>
  bool addCaseDifferences(int t, bool counts, const Worker<Kept> &worker, Stop stop) {
    std::unique_lock<std::mutex> lock(caseTurn_);
    while (nextCaseTree_ != t) {
      if (stop()) return false;
      caseTurnPassed_.wait_for(lock, std::chrono::milliseconds(1));
    }
    caseSums_.addTree(t, problem_.inBagColumn(t), counts, worker.measure().treeChanges());
    ++nextCaseTree_;
    lock.unlock();
    caseTurnPassed_.notify_all();
    return true;
  }

  // The pieces of trees first ... last - 1 for `threads` threads; whole
  // trees when per-case differences are kept, since a tree's differences
  // are formed by the one thread that walks all its groups.
  TreePieces piecesOf(int first, int last, int threads) const {
    if (caseSums_.kept()) return TreePieces(first, last, 1, problem_.nGroups, 1);
    // A shared tree is cut finer than into a piece a thread, so that its
    // last pieces end close together and its threads move on together.
    const int sharers = sharersOfTree(threads);
    return TreePieces(first, last, threads, problem_.nGroups, sharers == 1 ? 1 : 2 * sharers);
  }

  // Each tree in flight holds one shared baseline: a tree is shared by the
  // fewest threads that keep the baselines of the trees in flight within an
  // eighth of the case data (or the problem's unshared allowance, when that
  // is more), so that small trees stay whole, each thread on a tree of its
  // own, and the large trees of a large forest are shared by many threads
  // at a time.
  int sharersOfTree(int threads) const {
    const int most = std::max(1, std::min(threads, problem_.nGroups));
    const double perTree = 16.0 * problem_.maxTreeSize + 12.0 * problem_.maxOOB +
                           static_cast<double>(problem_.nCases) / 8.0;
    const double budget = std::max(static_cast<double>(problem_.nCases) * problem_.nVars,
                                   problem_.unsharedBaselineBytes);
    for (int sharers = 1; sharers < most; ++sharers) {
      if (treesInFlight(threads, sharers) * perTree <= budget) return sharers;
    }
    return most;
  }

  // The baselines needed so that threads sharing each tree `sharers` at a
  // time seldom wait for one: a round of trees and the next.
  static int treesInFlight(int threads, int sharers) {
    return std::min(threads, (threads + sharers - 1) / sharers + 1);
  }

  // The slots of `shares` shares and the pool of their trees.
  void prepareShares(int shares, const TreePieces &pieces) {
    if (static_cast<int>(slots_.size()) < shares) slots_.resize(static_cast<std::size_t>(shares));
    trees_.open(treesInFlight(shares, sharersOfTree(shares)), pieces);
  }

  void prepareTreeFlags(int first, int count) {
    sizeScratch(hasOOB_, static_cast<std::size_t>(count), "the flags of a run's trees");
    std::fill(hasOOB_.begin(), hasOOB_.end(), 0);
    requestFirst_ = first;
  }

  // The pieces of a run are handed out one at a time, in order. Once the
  // deadline has passed no share begins another tree, though the pieces of
  // trees begun are all taken, so the trees taken, all of which are
  // computed, are the first ones of the run: those before `refused`, the
  // first tree a share declined. Pieces are taken under a lock, so that no
  // piece of a declined tree is taken while another share declines it: the
  // pool may then read ahead any tree not yet taken (tree_pool.h).
  class PieceQueue {
   public:
    PieceQueue(const TreePieces &pieces, const Deadline &deadline)
        : pieces_(pieces), deadline_(deadline), refused_(pieces.last()) {}
    // The next piece to compute, or false when the run takes no more.
    bool take(TreePiece &piece) {
      std::lock_guard<std::mutex> lock(guard_);
      if (next_ >= pieces_.count()) return false;
      piece = pieces_.piece(next_);
      if (piece.tree >= refused_) return false;
      if (next_ > 0 && piece.firstGroup == 0 && deadline_.passed()) {
        refused_ = piece.tree;
        return false;
      }
      ++next_;
      return true;
    }
    // Once the shares are done.
    int treesTaken() const { return refused_ - pieces_.first(); }

   private:
    const TreePieces &pieces_;
    const Deadline &deadline_;
    std::mutex guard_;
    int next_ = 0;
    int refused_;
  };

  RunStatus runKeyed(const RunRequest &request, int nThreads, ParallelLoop &loop,
                     const Deadline &deadline) {
    const int first = request.firstTree, last = first + request.treeCount;
    const TreePieces pieces = piecesOf(first, last, nThreads);
    const int nShares = std::max(1, std::min(nThreads, pieces.count()));
    prepareShares(nShares, pieces);
    PieceQueue queue(pieces, deadline);
    const auto share = [&](int s, StopCheck stop) {
      KeyedPartners shuffle(request.key, request.treeOffset);
      Slot &slot = readySlot(s);
      for (TreePiece piece; !stop() && queue.take(piece);) {
        if (!visitPiece(slot, piece, shuffle, stop)) return;
      }
    };
    const bool finished = nShares == 1 ? loop.runHere(share)
                                       : loop.run(nShares, nShares, share, [] { return false; });
    if (!finished) return kInterrupted;
    treesDone_ = queue.treesTaken();
    return kDone;
  }

  RunStatus runHostInline(const RunRequest &request, ParallelLoop &loop, const Deadline &deadline) {
    const int first = request.firstTree, last = first + request.treeCount;
    int t = first;
    HostDraws draws;
    const TreePieces pieces = piecesOf(first, last, 1);
    prepareShares(1, pieces);
    bool finished = false;
    GetRNGstate();
    try {
      finished = loop.runHere([&](int, StopCheck stop) {
        for (; t < last && (t == first || !deadline.passed()); ++t) {
          if (stop() || !visitPiece(readySlot(0), pieces.piece(t - first), draws, stop)) return;
        }
      });
    } catch (...) {
      PutRNGstate();
      throw;
    }
    PutRNGstate();
    if (!finished) return kInterrupted;
    treesDone_ = t - first;
    return kDone;
  }

  // A batch of trees and the partners its trees take from R's generator.
  struct Batch {
    int first = 0;
    int count = 0;
    std::vector<Index> offset;  // where tree first + j's partners start
    std::vector<int> partners;
    // The draws themselves, in place of partners, for a conditional call
    // (see DrawnUniforms).
    std::vector<double> uniforms;
  };

  // The number of partners one batch holds: half a case matrix (two
  // batches are held at once), within 2^22 (16 MB) and the hard limit of
  // 2^24 (64 MB), which a batch may reach when it has fewer trees than
  // workers. Every batch costs the drawing thread a wait for the workers
  // and their wake-up; batches of at least 2^22 partners brought W1a's
  // "r" call from 1.2-1.5 to 1.0-1.2 times its serial draws on 4 to 15
  // threads, against 2^20.
  static constexpr Index kPartnerLimit = Index{1} << 24;
  Index partnerBudget() const {
    const Index cells = static_cast<Index>(problem_.nCases) * problem_.nVars / 2;
    return std::max<Index>(Index{1} << 22, std::min<Index>(cells, kPartnerLimit));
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
      const Index draws = problem_.drawsOf(t);
      const Index limit = batch.count < nWorkers ? std::max(budget, kPartnerLimit) : budget;
      if (batch.count > 0 && total + draws > limit) break;
      batch.offset.push_back(total);
      total += draws;
      ++batch.count;
    }
    batch.offset.push_back(total);
    if (problem_.conditional()) {
      sizeScratch(batch.uniforms, static_cast<std::size_t>(total),
                  "the draws taken ahead for a batch of trees");
    } else {
      sizeScratch(batch.partners, static_cast<std::size_t>(total),
                  "the partners drawn ahead for a batch of trees");
    }
  }

  // Draws the batch's partners in the order of the .C routines: tree by
  // tree, group by group, from the last block to the first.
  bool drawBatch(Batch &batch, StopCheck stop) {
    int *out = batch.partners.data();
    double *drawn = batch.uniforms.data();
    const bool conditional = problem_.conditional();
    for (int j = 0; j < batch.count; ++j) {
      if (stop()) return false;
      const Index draws = batch.offset[j + 1] - batch.offset[j];
      if (draws == 0) continue;
      if (conditional) {
        for (Index d = 0; d < draws; ++d) *drawn++ = unif_rand();
        continue;
      }
      const int nOOB = static_cast<int>(draws / problem_.nGroups);
      for (int g = 0; g < problem_.nGroups; ++g) {
        for (int r = nOOB; r >= 1; --r) *out++ = shufflePartner(r, unif_rand());
      }
    }
    return true;
  }

  // The workers compute one batch while this thread draws the next. Once
  // the deadline is near (the last batch's computing time away) no further
  // batch is drawn, and the run ends with the batch being computed.
  RunStatus runHostPipelined(const RunRequest &request, int nThreads, ParallelLoop &loop,
                             const Deadline &deadline) {
    const int last = request.firstTree + request.treeCount;
    const int nWorkers = nThreads - 1 > 0 ? nThreads - 1 : 1;
    Batch batches[2];
    RunStatus status = kDone;
    GetRNGstate();
    try {
      planBatch(batches[0], request.firstTree, last, nWorkers);
      if (!drawBatch(batches[0], loop.callingThreadStop())) status = kInterrupted;
      Clock::duration batchTime{0};
      for (int b = 0; status == kDone && batches[b % 2].count > 0; ++b) {
        Batch &current = batches[b % 2];
        Batch &coming = batches[(b + 1) % 2];
        const int comingFirst = current.first + current.count;
        if (deadline.passedBy(batchTime)) {
          planBatch(coming, comingFirst, comingFirst, nWorkers);
        } else {
          planBatch(coming, comingFirst, last, nWorkers);
        }
        const auto started = Clock::now();
        status = computeBatch(current, coming, nWorkers, loop);
        batchTime = Clock::now() - started;
        if (status == kDone) treesDone_ = current.first + current.count - request.firstTree;
      }
    } catch (...) {
      PutRNGstate();
      throw;
    }
    PutRNGstate();
    return status;
  }

  RunStatus computeBatch(const Batch &current, Batch &coming, int nWorkers, ParallelLoop &loop) {
    const int first = current.first, count = current.count;
    const TreePieces pieces = piecesOf(first, first + count, nWorkers);
    const int nShares = std::max(1, std::min(nWorkers, pieces.count()));
    prepareShares(nShares, pieces);
    std::atomic<int> next{0};
    const bool finished = loop.run(
        nShares, nShares,
        [&](int s, StopCheck stop) {
          if (problem_.conditional()) {
            DrawnUniforms shuffle{current.uniforms.data(), current.offset.data(), current.first};
            visitBatchPieces(s, next, pieces, shuffle, stop);
          } else {
            DrawnPartners shuffle{current.partners.data(), current.offset.data(), current.first};
            visitBatchPieces(s, next, pieces, shuffle, stop);
          }
        },
        [&] { return !drawBatch(coming, loop.callingThreadStop()); });
    return finished ? kDone : kInterrupted;
  }

  template <class Shuffle>
  void visitBatchPieces(int s, std::atomic<int> &next, const TreePieces &pieces, Shuffle &shuffle,
                        StopCheck stop) {
    Slot &slot = readySlot(s);
    for (int i = next++; i < pieces.count() && !stop(); i = next++) {
      const TreePiece piece = pieces.piece(i);
      if (!visitPiece(slot, piece, shuffle, stop)) return;
    }
  }

  Problem problem_;
  Kept measure_;
  double *treeIncrease_;
  // The shared baselines of the trees in flight.
  TreePool<Kept> trees_;
  // The next tree whose per-case differences are added, guarded by caseTurn_.
  std::mutex caseTurn_;
  std::condition_variable caseTurnPassed_;
  int nextCaseTree_ = 0;
  std::vector<Slot> slots_;
  std::vector<unsigned char> hasOOB_;
  int requestFirst_ = 0;
};

}  // namespace quorvane

#endif
