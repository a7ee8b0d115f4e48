/*
 * Runs a grouped importance computation in one call, in chunks or as a prepared call, and gathers
 * what each run leaves behind. One-shot and chunked runs work on a copy of the input; prepared
 * runs go from problemOf through preparedCallOf to runAllTrees and read the caller's arrays
 * through raw pointers, so the input has to outlive them. Each run resets the scripted generator
 * before its calls and reads the position after them, since an extra draw in between would change
 * the recorded outcome.
 */
#include "importance_runs.h"

#include "literal_engine.h"
#include "measures.h"

#include <R_ext/Random.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

namespace {

// A negative count would turn into a huge size_t, so -3 gives 0, just as 0 does.
std::size_t groupCount(const ImportanceInput &in) {
  return in.nGroups > 0 ? static_cast<std::size_t>(in.nGroups) : 0;
}

// The literal engine in the entry points' form: R's generator bracketed
// once, each sum divided by the number of trees with out-of-bag cases.
void callLiteral(ImportanceInput &in, double *importance) {
  std::vector<double> sums(groupCount(in), 0.0);
  int trees = 0;
  GetRNGstate();
  literalImportance(in, 0, in.nTrees, unif_rand, sums.data(), trees, nullptr);
  PutRNGstate();
  // When no tree has an out-of-bag case the count stays 0, and 0.0 / 0 leaves NaN for every group.
  for (std::size_t g = 0; g < sums.size(); ++g)
    importance[g] = sums[g] / static_cast<double>(trees);
}

// Passes a working copy of the input to the library or the literal engine;
// false when the library wrote to a count or the daughter pairs.
bool callWith(ImportanceInput &in, double *importance, Engine engine) {
  if (engine == Engine::Library) return callEntryPoint(in, importance);
  callLiteral(in, importance);
  return true;
}

}  // namespace

bool sameResults(const ExactArray<double> &a, const ExactArray<double> &b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (std::isnan(a[k]) && std::isnan(b[k])) continue;
    // Bytes are compared because == would call 0.0 and -0.0 equal; here they differ.
    if (std::memcmp(&a[k], &b[k], 8) != 0) return false;
  }
  return true;
}

double importanceSentinel() { return -12345.25; }

Outcome runEntryPoint(const ImportanceInput &input, Engine engine, std::uint64_t seed,
                      const std::vector<double> &draws, long skipDraws) {
  ImportanceInput work = input;
  Outcome out;
  out.importance = ExactArray<double>(groupCount(input), importanceSentinel());
  scripted_rng::reset(seed);
  scripted_rng::script(draws);
  for (long k = 0; k < skipDraws; ++k) unif_rand();
  const bool blocksUntouched = callWith(work, out.importance.data(), engine);
  out.rngAfter = scripted_rng::position();
  out.counts = scripted_rng::counts();
  out.caseData = work.caseData;
  out.otherInputsUntouched = blocksUntouched && work.sameAs(input, false);
  return out;
}

ChunkedOutcome runChunked(const ImportanceInput &input, const std::vector<int> &chunkSizes,
                          std::uint64_t seed) {
  ImportanceInput work = input;
  ChunkedOutcome out;
  const std::size_t groups = groupCount(input);
  ChunkCall call;
  // The sums start at zero, not at the sentinel, since each chunk adds to what the one before it
  // left.
  call.importance = ExactArray<double>(groups, 0.0);
  std::vector<double> increases;
  bool blocksUntouched = true;
  scripted_rng::reset(seed);
  for (int size : chunkSizes) {
    call.treeCount = size;
    // Each chunk gets a fresh array of its own size: with 4 groups, chunks of 2 and 3 trees get 8
    // and 12 entries. A negative size would wrap to a huge count, so it is taken as 0.
    call.treeIncrease = ExactArray<double>(groups * static_cast<std::size_t>(std::max(size, 0)),
                                           importanceSentinel());
    // A status the routine does not write keeps this value and shows up in statuses.
    call.status = -12345;
    // callChunk stands on the left of && so that it still runs after an earlier chunk has reported
    // a write.
    blocksUntouched = callChunk(work, call) && blocksUntouched;
    out.statuses.push_back(call.status);
    increases.insert(increases.end(), call.treeIncrease.begin(), call.treeIncrease.end());
    call.firstTree += size;
  }
  out.sums = call.importance;
  out.treesWithOOB = call.treesWithOOB;
  out.treeIncrease = ExactArray<double>(increases);
  out.rngAfter = scripted_rng::position();
  out.counts = scripted_rng::counts();
  out.caseData = work.caseData;
  out.otherInputsUntouched = blocksUntouched && work.sameAs(input, false);
  return out;
}

quorvane::Problem problemOf(const ImportanceInput &in) {
  quorvane::Problem p;
  p.nCases = in.nCases;
  p.nVars = in.nVars;
  p.nTrees = in.nTrees;
  p.rowMajorCases = in.caseData.data();
  p.left = in.leftChild.data();
  p.right = in.rightChild.data();
  p.childStride = 1;
  p.nodeStatus = in.nodeStatus.data();
  p.splitPoint = in.splitPoint.data();
  p.splitVar = in.splitVar.data();
  p.treeNodeCount = in.treeNodeCount.data();
  p.nCategories = in.nCategories.data();
  p.maxCategories = in.maxCategories;
  p.nGroups = in.nGroups;
  p.groupSizes = in.groupSizes.data();
  p.maxGroupSize = in.maxGroupSize;
  p.groupMembers = in.groupMembers.data();
  p.inBag = in.inBag.data();
  p.nodeCapacity = in.nodeCapacity;
  // An absent array is passed as null, since data() of an empty array need not be null.
  p.missingLeft = in.missingLeft.empty() ? nullptr : in.missingLeft.data();
  // The forests here are small: without the allowance their trees are
  // shared as large ones are, so that the pool is run by every test.
  p.unsharedBaselineBytes = 0;
  return p;
}

std::unique_ptr<quorvane::PreparedCall> preparedCallOf(const ImportanceInput &in,
                                                       quorvane::Problem problem,
                                                       std::vector<double> &increase,
                                                       bool keepCases) {
  // The returned call is given increase.data(), so the vector must not be resized or destroyed
  // while the call is in use.
  increase.assign(static_cast<std::size_t>(in.nTrees) * in.nGroups, -1.0);
  if (in.kind == ForestKind::Classification) {
    return std::make_unique<quorvane::PreparedCallOf<quorvane::Misclassification>>(
        std::move(problem),
        quorvane::Misclassification(in.classResponse.data(), in.nodeClass.data()), increase.data(),
        keepCases);
  }
  return std::make_unique<quorvane::PreparedCallOf<quorvane::SquaredError>>(
      std::move(problem), quorvane::SquaredError(in.valueResponse.data(), in.nodeValue.data()),
      increase.data(), keepCases);
}

bool runAllTrees(quorvane::PreparedCall &call, const ImportanceInput &in, quorvane::Draws draws,
                 int threads, int chunk, std::uint64_t seed) {
  scripted_rng::reset(seed);
  bool done = true;
  NoInterrupt host;
  // 7 trees in chunks of 3 run as 0-2, 3-5 and 6. chunk must be at least 1, or first would not
  // advance.
  for (int first = 0; first < in.nTrees; first += chunk) {
    quorvane::RunRequest request;
    request.firstTree = first;
    request.treeCount = std::min(chunk, in.nTrees - first);
    request.draws = draws;
    request.key = 0x0123456789abcdefULL;
    request.threads = threads;
    // run() comes before && so that the remaining chunks still run after one fails; the result is
    // true only if all of them finished.
    done = call.run(request, host) == quorvane::kDone && done;
  }
  return done;
}

PreparedRun runPreparedCall(const ImportanceInput &in, const int *conditioningSizes,
                            const int *conditioningMembers, quorvane::Draws draws, int threads,
                            int chunk, std::uint64_t seed) {
  quorvane::Problem p = problemOf(in);
  p.conditioningSizes = conditioningSizes;
  p.conditioningMembers = conditioningMembers;
  // The check has to come before p is moved into the call. It is an EXPECT because gtest's ASSERT
  // macros cannot be used in a function that returns a value.
  EXPECT_EQ(p.check(0, p.nTrees), quorvane::kOk);
  std::vector<double> increase;
  std::unique_ptr<quorvane::PreparedCall> call = preparedCallOf(in, std::move(p), increase);
  EXPECT_TRUE(runAllTrees(*call, in, draws, threads, chunk, seed));
  PreparedRun out;
  out.sums = ExactArray<double>(call->sums());
  out.treeIncrease = ExactArray<double>(increase);
  out.rngAfter = scripted_rng::position();
  return out;
}
