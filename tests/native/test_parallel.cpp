// The parallel loop: what a share throws on any thread stops the others and
// reaches the calling thread once all have ended; shares without a thread
// of their own run on the calling thread; the host's answer stops the
// work; a team of threads serves the jobs of its loops, and a loop run on
// a team's thread starts threads of its own. And the shortage of scratch
// memory that names its bytes.
#include "parallel.h"
#include "scratch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using quorvane::ParallelLoop;
using quorvane::StopCheck;

bool neverStop() { return false; }

// Spins until told to stop: a loop whose stop flag never rose would hang
// the test, not pass it.
void spinUntilStopped(const StopCheck &stop) {
  while (!stop()) std::this_thread::yield();
}

TEST(ParallelLoop, AnExceptionOnAnyThreadStopsTheOthersAndReachesTheCaller) {
  for (int threads : {1, 4}) {
    for (int thrower = 0; thrower < threads; ++thrower) {
      SCOPED_TRACE(testing::Message() << threads << " threads, share " << thrower << " throws");
      ParallelLoop loop(neverStop);
      std::atomic<int> ended{0};
      try {
        loop.run(
            threads, threads,
            [&](int s, StopCheck stop) {
              if (s == thrower) throw std::runtime_error("share broke");
              spinUntilStopped(stop);
              ++ended;
            },
            [] { return false; });
        FAIL() << "the exception did not reach the calling thread";
      } catch (const std::runtime_error &error) {
        EXPECT_EQ(std::string(error.what()), "share broke");
      }
      EXPECT_EQ(ended.load(), threads - 1);
      EXPECT_FALSE(loop.stopped());
    }
  }
}

TEST(ParallelLoop, OnlyTheFirstOfSeveralExceptionsIsKept) {
  ParallelLoop loop(neverStop);
  std::atomic<int> thrown{0};
  EXPECT_THROW(loop.run(
                   4, 4,
                   [&](int, StopCheck) {
                     ++thrown;
                     throw std::bad_alloc();
                   },
                   [] { return false; }),
               std::bad_alloc);
  EXPECT_EQ(thrown.load(), 4);
}

TEST(ParallelLoop, SharesWithoutAThreadRunOnTheCallingThreadAfterMeanwhile) {
  const std::thread::id caller = std::this_thread::get_id();
  for (int threads : {0, 1, 2}) {
    ParallelLoop loop(neverStop);
    std::vector<std::thread::id> ranOn(3);
    bool meanwhileFirst = false;
    std::atomic<bool> meanwhileDone{false};
    ASSERT_TRUE(loop.run(
        3, threads,
        [&](int s, StopCheck) {
          ranOn[s] = std::this_thread::get_id();
          if (s >= threads) meanwhileFirst = meanwhileDone.load();
        },
        [&] {
          meanwhileDone = true;
          return false;
        }));
    for (int s = 0; s < 3; ++s) {
      EXPECT_EQ(ranOn[s] == caller, s >= threads) << threads << " threads, share " << s;
    }
    EXPECT_TRUE(meanwhileFirst);
  }
}

TEST(ParallelLoop, TheHostStopsTheWorkOnThreadsAndOnTheCallingThread) {
  for (int threads : {0, 3}) {
    int polls = 0;
    ParallelLoop loop([&polls] { return ++polls == 2; });
    EXPECT_FALSE(loop.run(
        3, threads, [](int, StopCheck stop) { spinUntilStopped(stop); }, [] { return false; }));
    EXPECT_TRUE(loop.stopped());
    EXPECT_EQ(polls, 2);
    // A stopped loop runs nothing more.
    bool ran = false;
    EXPECT_FALSE(loop.runHere([&ran](int, StopCheck) { ran = true; }));
    EXPECT_FALSE(ran);
  }
}

TEST(ParallelLoop, WhatTheCallingThreadThrowsWaitsForTheTeam) {
  ParallelLoop loop(neverStop);
  std::atomic<int> ended{0};
  EXPECT_THROW(loop.run(
                   2, 2,
                   [&](int, StopCheck stop) {
                     spinUntilStopped(stop);
                     ++ended;
                   },
                   []() -> bool { throw std::logic_error("meanwhile broke"); }),
               std::logic_error);
  EXPECT_EQ(ended.load(), 2);
}

TEST(ThreadTeam, ItsThreadsServeEveryJobOfItsLoopsAndStayAfterAFailure) {
  const std::thread::id caller = std::this_thread::get_id();
  quorvane::ThreadTeam team;
  // Jobs of one loop and of successive loops, wider and narrower than the
  // team was, one of them failing on a team thread. Share 0 of every job
  // with a thread runs on the team's first thread, which counts its jobs.
  const std::vector<int> widths = {3, 1, 4, 2, 4, 0, 3};
  int jobsOnThreads = 0, servedByFirst = 0;
  for (std::size_t j = 0; j < widths.size(); ++j) {
    const int threads = widths[j];
    SCOPED_TRACE(testing::Message() << "job " << j << " on " << threads << " threads");
    ParallelLoop loop(neverStop, &team);
    std::vector<std::thread::id> ranOn(5);
    std::vector<int> runs(5, 0);
    const bool fails = j == 4;
    const auto share = [&](int s, StopCheck) {
      static thread_local int served = 0;
      ranOn[s] = std::this_thread::get_id();
      ++runs[s];
      if (s == 0 && ranOn[s] != caller) servedByFirst = ++served;
      if (fails && s == 1) throw std::runtime_error("share broke");
    };
    const int repeats = fails ? 1 : 2;
    for (int r = 0; r < repeats; ++r) {
      if (threads > 0) ++jobsOnThreads;
      if (fails) {
        EXPECT_THROW(loop.run(5, threads, share, [] { return false; }), std::runtime_error);
      } else {
        ASSERT_TRUE(loop.run(5, threads, share, [] { return false; }));
      }
    }
    if (fails) continue;
    for (int s = 0; s < 5; ++s) {
      EXPECT_EQ(runs[s], 2) << "share " << s;
      EXPECT_EQ(ranOn[s] == caller, s >= threads) << "share " << s;
    }
  }
  EXPECT_EQ(servedByFirst, jobsOnThreads);
}

// A loop on the shared team whose shares run loops on the shared team
// themselves: the inner loops, on the team's threads, start threads of
// their own rather than wait for the team to be free, and every share of
// every inner loop runs once.
TEST(ThreadTeam, ALoopRunOnATeamThreadDoesNotWaitForTheTeam) {
  ParallelLoop outer(neverStop, &quorvane::sharedTeam());
  std::vector<std::atomic<int>> innerRuns(4 * 3);
  ASSERT_TRUE(outer.run(
      4, 3,
      [&](int s, StopCheck) {
        ParallelLoop inner(neverStop, &quorvane::sharedTeam());
        inner.run(
            3, 2, [&](int t, StopCheck) { ++innerRuns[static_cast<std::size_t>(3 * s + t)]; },
            [] { return false; });
      },
      [] { return false; }));
  for (const std::atomic<int> &runs : innerRuns) EXPECT_EQ(runs.load(), 1);
}

TEST(ScratchShortage, NamesTheBytesAskedFor) {
  std::vector<double> v;
  try {
    quorvane::sizeScratch(v, v.max_size() + 1, "a test");
    FAIL() << "no shortage";
  } catch (const quorvane::ScratchShortage &shortage) {
    EXPECT_EQ(shortage.bytes(), (static_cast<double>(v.max_size()) + 1) * sizeof(double));
    EXPECT_EQ(std::string(shortage.purpose()), "a test");
  }
}

}  // namespace
