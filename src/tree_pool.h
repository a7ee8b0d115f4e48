// The baselines of the trees a run has in flight, shared by the threads
// that compute pieces of them. A bounded number of entries is recycled:
// an entry takes a tree when the first piece of the tree comes, and is
// free again once the tree's last piece is done. The first thread to come
// reads the tree; every thread that holds a piece of it then walks chunks
// of its out-of-bag cases until none is left, and the thread that walked
// the last chunk finishes the baseline. A thread that would otherwise
// wait for the others to finish reading or walking its tree works ahead
// instead: it walks a chunk of a later tree, or reads the first tree of
// the run no thread has taken yet into a free entry.
//
// A thread waits only for work that another thread has begun and is
// carrying on with (a tree being read or walked, an entry to be freed by
// the pieces in flight), so the pool cannot deadlock as long as pieces are
// taken in order and no piece of a tree is taken after a tree the run
// declined: a tree read ahead is the first one no thread has taken, so
// while a thread waits for an entry for its own tree, every tree read
// ahead is one before it or that one, and an entry held by a declined tree
// is held only once every tree the run computes has one. Waits give up
// when the run is asked to stop, leaving entries that the next open()
// frees.
#ifndef QUORVANE_TREE_POOL_H
#define QUORVANE_TREE_POOL_H

#include "engine.h"
#include "tree_pieces.h"

#include <algorithm>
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

  // Frees every entry and lets the coming run, of these pieces, use `size`
  // of them; the baselines made in earlier runs are kept. Not while a run
  // is going.
  void open(int size, const TreePieces &pieces) {
    if (entries_.size() < static_cast<std::size_t>(size))
      entries_.resize(static_cast<std::size_t>(size));
    size_ = size;
    for (Entry &entry : entries_) entry.stage = Stage::kFree;
    pieces_ = pieces;
    taken_.assign(static_cast<std::size_t>(std::max(0, pieces.last() - pieces.first())), 0);
    firstUntaken_ = pieces.first();
  }

  // Drops the baselines, which are made anew from the measure.
  void clear() { entries_.clear(); }

  // The finished baseline of `tree`, one of the run's; null when stop()
  // turned true meanwhile. Each call that returns a baseline is followed by
  // leave() once the piece is done.
  template <class Stop>
  const TreeBaseline<Measure> *enter(int tree, Stop stop) {
    std::unique_lock<std::mutex> lock(mutex_);
    Entry *entry = entryOf(tree);
    while (entry == nullptr) {
      entry = claimFree(tree);
      if (entry != nullptr) {
        read(*entry, lock);
      } else if (!walkAnyChunk(lock) && !waitUnlessStopped(lock, stop)) {
        return nullptr;
      } else {
        entry = entryOf(tree);
      }
    }
    while (entry->stage != Stage::kReady) {
      if (entry->stage == Stage::kWalking && entry->nextChunk < entry->chunks) {
        walkChunk(*entry, lock);
      } else if (!workAhead(lock) && !waitUnlessStopped(lock, stop)) {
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

  Entry *claimFree(int tree) {
    for (int e = 0; e < size_; ++e) {
      Entry &entry = entries_[static_cast<std::size_t>(e)];
      if (entry.stage != Stage::kFree) continue;
      entry.stage = Stage::kReading;
      entry.tree = tree;
      entry.piecesLeft = pieces_.piecesOfTree(tree);
      noteTaken(tree);
      return &entry;
    }
    return nullptr;
  }

  void noteTaken(int tree) {
    taken_[static_cast<std::size_t>(tree - pieces_.first())] = 1;
    while (firstUntaken_ < pieces_.last() &&
           taken_[static_cast<std::size_t>(firstUntaken_ - pieces_.first())] != 0) {
      ++firstUntaken_;
    }
  }

  // Walks a chunk of any tree whose chunks are still being handed out, or
  // else reads the first tree not yet taken when an entry is free; false
  // when there is neither.
  bool workAhead(std::unique_lock<std::mutex> &lock) {
    if (walkAnyChunk(lock)) return true;
    if (firstUntaken_ >= pieces_.last()) return false;
    Entry *entry = claimFree(firstUntaken_);
    if (entry == nullptr) return false;
    read(*entry, lock);
    return true;
  }

  bool walkAnyChunk(std::unique_lock<std::mutex> &lock) {
    for (int e = 0; e < size_; ++e) {
      Entry &entry = entries_[static_cast<std::size_t>(e)];
      if (entry.stage == Stage::kWalking && entry.nextChunk < entry.chunks) {
        walkChunk(entry, lock);
        return true;
      }
    }
    return false;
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
  TreePieces pieces_{0, 0, 1, 0, 1};
  // taken_[t - first]: whether the run's tree t has had an entry;
  // firstUntaken_ the first tree that has not.
  std::vector<unsigned char> taken_;
  int firstUntaken_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
};

}  // namespace quorvane

#endif
