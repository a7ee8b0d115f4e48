// The one parallel loop of the package. A job is cut into shares; shares
// run on threads of their own while the calling thread, the only one that
// may speak to R, does its own part and then waits for them, asking its
// host about every 10 ms whether to stop. Every thread catches what its
// share throws: the first exception raises the stop flag, so that the
// other shares give up soon, and is thrown again on the calling thread
// once every thread has ended. Threads that cannot be started leave their
// shares to the calling thread, down to the calling thread alone.
#ifndef QUORVANE_PARALLEL_H
#define QUORVANE_PARALLEL_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace quorvane {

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
  explicit ParallelLoop(std::function<bool()> poll)
      : poll_(std::move(poll)),
        lastPoll_(std::chrono::steady_clock::now() - std::chrono::milliseconds(20)) {}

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
    try {
      team.reserve(static_cast<std::size_t>(threads));
      for (; started < threads && started < shares; ++started) {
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
    guarded([&] {
      if (meanwhile()) requestStop();
    });
    for (int s = started; s < shares && !stop_.load(); ++s) {
      guarded([&] { share(s, StopCheck(*this, true)); });
    }
    waitForTeam();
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
};

inline bool StopCheck::operator()() const { return loop_->shouldStop(onCallingThread_); }

}  // namespace quorvane

#endif
