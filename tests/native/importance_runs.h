// Runs one ImportanceInput through the library's entry points, the literal
// engine or the chunked routines, on a copy of the input and from a freshly
// seeded scripted generator, and captures everything observable.
#ifndef QUORVANE_IMPORTANCE_RUNS_H
#define QUORVANE_IMPORTANCE_RUNS_H

#include "entry_calls.h"
#include "importance_input.h"
#include "engine.h"
#include "prepared.h"
#include "scripted_rng.h"

#include <cstdint>
#include <vector>

enum class Engine { Library, Literal };

// The engine's view of an input's arrays (case after case), unchecked.
quorvane::Problem problemOf(const ImportanceInput &in);

// Hosts that never and that always report an interrupt.
class NoInterrupt : public quorvane::Host {
 public:
  bool interrupted() override { return false; }
};

class AlwaysInterrupt : public quorvane::Host {
 public:
  bool interrupted() override { return true; }
};

// Results equal bit for bit, except that any NaN matches any NaN: when both
// operands of an addition are NaN, neither IEEE 754 nor C++ fixes which
// payload survives, and compilers commute the operands. A single NaN
// operand still reaches the result, so NaN-ness itself is exact.
bool sameResults(const ExactArray<double> &a, const ExactArray<double> &b);

// What importance holds before a call, so that unwritten entries show.
double importanceSentinel();

struct Outcome {
  ExactArray<double> importance;
  ExactArray<double> caseData;  // after the call
  bool otherInputsUntouched = false;
  scripted_rng::Position rngAfter{};
  scripted_rng::Counts counts;
};

// Scripted draws, if any, are queued before the call after a reset(seed);
// then `skipDraws` draws are taken, as earlier trees of a larger forest
// would have taken them (they count in the outcome's counts).
Outcome runEntryPoint(const ImportanceInput &input, Engine engine, std::uint64_t seed = 1,
                      const std::vector<double> &draws = {}, long skipDraws = 0);

// The prepared call behind group_importance() over consecutive chunks of
// `chunk` trees from a freshly seeded scripted generator, each group
// conditioned on conditioningSizes[g] of conditioningMembers (both null: the
// plain permutation). treeIncrease holds nGroups columns of nTrees.
struct PreparedRun {
  ExactArray<double> sums, treeIncrease;
  scripted_rng::Position rngAfter{};
};
PreparedRun runPreparedCall(const ImportanceInput &in, const int *conditioningSizes,
                            const int *conditioningMembers, quorvane::Draws draws, int threads,
                            int chunk, std::uint64_t seed);

struct ChunkedOutcome {
  ExactArray<double> sums;  // importance after the last chunk
  int treesWithOOB = 0;
  ExactArray<double> treeIncrease;  // nGroups per tree, all chunks in order
  std::vector<int> statuses;
  ExactArray<double> caseData;
  bool otherInputsUntouched = false;
  scripted_rng::Position rngAfter{};
  scripted_rng::Counts counts;
};

// Runs trees in consecutive chunks of the given sizes (which should add up
// to nTrees), carrying importance and treesWithOOB from chunk to chunk.
ChunkedOutcome runChunked(const ImportanceInput &input, const std::vector<int> &chunkSizes,
                          std::uint64_t seed = 1);

#endif
