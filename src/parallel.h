// The one parallel loop of the package. A job is cut into shares; shares
// run on threads of their own while the calling thread, the only one that
// may speak to R, does its own part and then waits for them, asking its
// host about every 10 ms whether to stop. Every thread catches what its
// share throws: the first exception raises the stop flag, so that the
// other shares give up soon, and is thrown again on the calling thread
// once every thread has ended. Threads that cannot be started leave their
// shares to the calling thread, down to the calling thread alone. The
// threads are started for each job, or taken from a ThreadTeam that keeps
// them between jobs for as long as the team lives.
#ifndef QUORVANE_PARALLEL_H
#define QUORVANE_PARALLEL_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <algorithm>
#include <utility>
#include <vector>

namespace quorvane {

// Threads kept waiting between the jobs of one caller: job(k) runs on
// threads k = 0 ... n - 1 of the team, started once and reused, so that a
// call of many short jobs does not start threads for every one. One job
// at a time; the team's threads never touch R.
class ThreadTeam {
 public:
  ThreadTeam() = default;
  ThreadTeam(const ThreadTeam &) = delete;
  ThreadTeam &operator=(const ThreadTeam &) = delete;
  ~ThreadTeam() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    wake_.notify_all();
    for (std::thread &thread : threads_) thread.join();
  }

  // Starts threads until `wanted` are there, as far as the system lets;
  // returns how many of them a job can have.
  int reserve(int wanted) {
    std::lock_guard<std::mutex> lock(mutex_);
    while (static_cast<int>(threads_.size()) < wanted) {
      const int k = static_cast<int>(threads_.size());
      try {
        threads_.emplace_back([this, k, seen = generation_] { serve(k, seen); });
      } catch (...) {
        break;
      }
    }
    return std::min(wanted, static_cast<int>(threads_.size()));
  }

  // Hands job(k) to threads k = 0 ... n - 1 (n at most what reserve()
  // granted) and returns at once; the job must not throw.
  void launch(int n, std::function<void(int)> job) {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return busy_ == 0; });
    job_ = std::move(job);
    jobThreads_ = n;
    busy_ = n;
    ++generation_;
    lock.unlock();
    wake_.notify_all();
  }

  // Waits until every thread of the last job has left it.
  void settle() {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return busy_ == 0; });
  }

  // Whether the calling thread is one of some team's: a job it runs must
  // not wait for a team to be free.
  static bool onTeamThread() { return serving(); }

 private:
  static bool &serving() {
    thread_local bool serving = false;
    return serving;
  }

  void serve(int k, unsigned long seen) {
    serving() = true;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return quit_ || generation_ != seen; });
      if (quit_) return;
      seen = generation_;
      if (k >= jobThreads_) continue;
      lock.unlock();
      try {
        job_(k);
      } catch (...) {
        // The loop's jobs keep what they throw; nothing reaches here.
      }
      lock.lock();
      if (--busy_ == 0) idle_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_, idle_;
  std::vector<std::thread> threads_;
  std::function<void(int)> job_;
  int jobThreads_ = 0;
  int busy_ = 0;
  unsigned long generation_ = 0;
  bool quit_ = false;
};

// The team the package's calls share: started by the first call that asks
// for threads and kept, its threads waiting, until the library is
// unloaded, so that a call neither starts threads nor waits for new ones to
// be scheduled. A child made by fork(), which has none of the team's
// threads, gets a team of its own. For one calling thread at a time.
ThreadTeam &sharedTeam();
// Ends the shared team's threads (when the library is unloaded).
void endSharedTeam();

class ParallelLoop;

// What a share asks between its steps: whether to give up. On the calling
// thread it also asks the host, at most every 20 ms.
class StopCheck {
 public:
  StopCheck(ParallelLoop &loop, bool onCallingThread)
      : loop_(&loop), onCallingThread_(onCallingThread) {}
  bool operator()() const;

 private:
  ParallelLoop *loop_;
  bool onCallingThread_;
};

class ParallelLoop {
 public:
  // poll() answers whether the work should stop; it is called on the
  // calling thread only, and never again once it said yes.
  // The first question comes at the calling thread's first stop check.
  // With a team, the shares' threads are the team's, unless the loop runs
  // on a team's thread itself.
  explicit ParallelLoop(std::function<bool()> poll, ThreadTeam *team = nullptr)
      : poll_(std::move(poll)),
        lastPoll_(std::chrono::steady_clock::now() - std::chrono::milliseconds(20)), team_(team) {}

  // Runs share(s, stop) for s = 0 ... shares - 1: shares 0 ... threads - 1
  // on threads of their own, the others on the calling thread after
  // meanwhile(), which runs there first; meanwhile() returning true stops
  // the work. Returns false when the work was asked to stop, by the host
  // or by meanwhile(); throws the first exception any share, meanwhile() or
  // the host threw, after every thread has ended. May run again.
  template <class Share, class Meanwhile>
  bool run(int shares, int threads, Share share, Meanwhile meanwhile) {
    if (stopped()) return false;
    std::vector<std::thread> team;
    int started = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      running_ = 0;
    }
    const bool onTeam = team_ != nullptr && !ThreadTeam::onTeamThread();
    if (onTeam) {
      started = launchOnTeam(std::min(threads, shares), share);
    } else {
      started = startThreads(std::min(threads, shares), share, team);
    }
    guarded([&] {
      if (meanwhile()) requestStop();
    });
    for (int s = started; s < shares && !stop_.load(); ++s) {
      guarded([&] { share(s, StopCheck(*this, true)); });
    }
    waitForTeam();
    if (onTeam) team_->settle();
    for (std::thread &thread : team) thread.join();
    if (failure_) std::rethrow_exception(failure_);
    return !stopped();
  }

  // Runs share(0, stop) on the calling thread alone.
  template <class Share>
  bool runHere(Share share) {
    return run(1, 0, share, [] { return false; });
  }

  // A stop check for work on the calling thread outside run().
  StopCheck callingThreadStop() { return StopCheck(*this, true); }

  // Whether the host or meanwhile() asked the work to stop.
  bool stopped() const { return stopRequested_.load(); }

 private:
  friend class StopCheck;

  // Shares 0 ... wanted - 1 on the team's threads, each with a copy of the
  // share; returns how many the team took.
  template <class Share>
  int launchOnTeam(int wanted, const Share &share) {
    if (wanted <= 0) return 0;
    const int n = team_->reserve(wanted);
    if (n == 0) return 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      running_ = n;
    }
    team_->launch(n, [this, &share](int k) {
      guarded([&] {
        Share mine = share;
        mine(k, StopCheck(*this, false));
      });
      finish();
    });
    return n;
  }

  // Shares 0 ... wanted - 1 on threads started for them; returns how many
  // could be started.
  template <class Share>
  int startThreads(int wanted, const Share &share, std::vector<std::thread> &team) {
    int started = 0;
    try {
      team.reserve(static_cast<std::size_t>(wanted));
      for (; started < wanted; ++started) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          ++running_;
        }
        try {
          team.emplace_back([this, share, started]() mutable {
            guarded([&] { share(started, StopCheck(*this, false)); });
            finish();
          });
        } catch (...) {
          std::lock_guard<std::mutex> lock(mutex_);
          --running_;
          throw;
        }
      }
    } catch (...) {
      // The shares of the threads that did not start are the calling
      // thread's.
    }
    return started;
  }

  bool shouldStop(bool onCallingThread) {
    if (stop_.load(std::memory_order_relaxed)) return true;
    if (!onCallingThread) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now - lastPoll_ < std::chrono::milliseconds(20)) return false;
    lastPoll_ = now;
    pollHost();
    return stop_.load();
  }

  void pollHost() {
    guarded([this] {
      if (poll_()) requestStop();
    });
  }

  void requestStop() {
    stopRequested_ = true;
    stop_ = true;
  }

  // Runs f, keeping the first exception any thread throws.
  template <class F>
  void guarded(F f) {
    try {
      f();
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!failure_) failure_ = std::current_exception();
      stop_ = true;
    }
  }

  void finish() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (--running_ == 0) done_.notify_one();
  }

  void waitForTeam() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (running_ > 0) {
      done_.wait_for(lock, std::chrono::milliseconds(10));
      if (running_ == 0) break;
      lock.unlock();
      if (!stop_.load()) pollHost();
      lock.lock();
    }
  }

  std::function<bool()> poll_;
  std::chrono::steady_clock::time_point lastPoll_;
  std::mutex mutex_;
  std::condition_variable done_;
  int running_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> stopRequested_{false};
  std::exception_ptr failure_;
  ThreadTeam *team_;
};

inline bool StopCheck::operator()() const { return loop_->shouldStop(onCallingThread_); }

}  // namespace quorvane

#endif
