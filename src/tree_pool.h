// The baselines of the trees a run has in flight, shared by the threads
// that compute pieces of them. A bounded number of entries is recycled:
// an entry takes a tree when the first piece of the tree comes, and is
// free again once the tree's last piece is done. The first thread to come
// reads the tree; every thread that holds a piece of it then walks chunks
// of its out-of-bag cases until none is left, and the thread that walked
// the last chunk finishes the baseline while the others wait for it.
//
// A thread waits only for work that another thread has begun and is
// carrying on with (a tree being read or walked, an entry to be freed by
// the pieces in flight), so the pool cannot deadlock as long as pieces are
// taken in order; waits give up when the run is asked to stop, leaving
// entries that the next open() frees.
#ifndef QUORVANE_TREE_POOL_H
#define QUORVANE_TREE_POOL_H

#include "engine.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace quorvane {

template <class Measure>
class TreePool {
 public:
  TreePool(const Problem &problem, const Measure &measure) : problem_(problem), measure_(measure) {}
  TreePool(const TreePool &) = delete;
  TreePool &operator=(const TreePool &) = delete;

  // Frees every entry and lets the coming run use `size` of them; the
  // baselines made in earlier runs are kept. Not while a run is going.
  void open(int size) {
    if (entries_.size() < static_cast<std::size_t>(size))
      entries_.resize(static_cast<std::size_t>(size));
    size_ = size;
    for (Entry &entry : entries_) entry.stage = Stage::kFree;
  }

  // Drops the baselines, which are made anew from the measure.
  void clear() { entries_.clear(); }

  // The finished baseline of `tree`, which has `pieces` pieces in the run;
  // null when stop() turned true meanwhile. Each call that returns a
  // baseline is followed by leave() once the piece is done.
  template <class Stop>
  const TreeBaseline<Measure> *enter(int tree, int pieces, Stop stop) {
    std::unique_lock<std::mutex> lock(mutex_);
    Entry *entry = entryOf(tree);
    while (entry == nullptr) {
      entry = claimFree(tree, pieces);
      if (entry != nullptr) {
        read(*entry, lock);
      } else {
        if (!waitUnlessStopped(lock, stop)) return nullptr;
        entry = entryOf(tree);
      }
    }
    while (entry->stage != Stage::kReady) {
      if (entry->stage == Stage::kWalking && entry->nextChunk < entry->chunks) {
        walkChunk(*entry, lock);
      } else if (!waitUnlessStopped(lock, stop)) {
        return nullptr;
      }
    }
    return entry->baseline.get();
  }

  void leave(const TreeBaseline<Measure> *baseline) {
    std::lock_guard<std::mutex> lock(mutex_);
    Entry *entry = entryOf(baseline->tree());
    if (--entry->piecesLeft > 0) return;
    entry->stage = Stage::kFree;
    changed_.notify_all();
  }

 private:
  enum class Stage { kFree, kReading, kWalking, kReady };
  struct Entry {
    std::unique_ptr<TreeBaseline<Measure>> baseline;
    Stage stage = Stage::kFree;
    int tree = -1;
    int piecesLeft = 0;
    int chunks = 0;
    int nextChunk = 0;
    int chunksWalked = 0;
  };

  Entry *entryOf(int tree) {
    for (int e = 0; e < size_; ++e) {
      Entry &entry = entries_[static_cast<std::size_t>(e)];
      if (entry.stage != Stage::kFree && entry.tree == tree) return &entry;
    }
    return nullptr;
  }

  Entry *claimFree(int tree, int pieces) {
    for (int e = 0; e < size_; ++e) {
      Entry &entry = entries_[static_cast<std::size_t>(e)];
      if (entry.stage != Stage::kFree) continue;
      entry.stage = Stage::kReading;
      entry.tree = tree;
      entry.piecesLeft = pieces;
      return &entry;
    }
    return nullptr;
  }

  // Reads the entry's tree without the lock, the baseline obtained at its
  // first use by the thread that uses it; what it throws ends the run. Only
  // the thread that claimed the entry writes its baseline, under the lock.
  void read(Entry &entry, std::unique_lock<std::mutex> &lock) {
    TreeBaseline<Measure> *baseline = entry.baseline.get();
    lock.unlock();
    if (baseline == nullptr) {
      std::unique_ptr<TreeBaseline<Measure>> made(new TreeBaseline<Measure>(problem_, measure_));
      made->reserve();
      baseline = made.get();
      lock.lock();
      entry.baseline = std::move(made);
      lock.unlock();
    }
    const int chunks = baseline->begin(entry.tree);
    if (chunks == 0) baseline->finish();
    lock.lock();
    entry.chunks = chunks;
    entry.nextChunk = 0;
    entry.chunksWalked = 0;
    entry.stage = chunks == 0 ? Stage::kReady : Stage::kWalking;
    changed_.notify_all();
  }

  void walkChunk(Entry &entry, std::unique_lock<std::mutex> &lock) {
    const int c = entry.nextChunk++;
    lock.unlock();
    entry.baseline->walkChunk(c);
    lock.lock();
    if (++entry.chunksWalked < entry.chunks) return;
    lock.unlock();
    entry.baseline->finish();
    lock.lock();
    entry.stage = Stage::kReady;
    changed_.notify_all();
  }

  // Waits for a change, at most a millisecond; false when stop() says to
  // give up, which is asked without the lock.
  template <class Stop>
  bool waitUnlessStopped(std::unique_lock<std::mutex> &lock, Stop stop) {
    changed_.wait_for(lock, std::chrono::milliseconds(1));
    lock.unlock();
    const bool stopped = stop();
    lock.lock();
    return !stopped;
  }

  const Problem &problem_;
  const Measure &measure_;
  std::vector<Entry> entries_;
  int size_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
};

}  // namespace quorvane

#endif
