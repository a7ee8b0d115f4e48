#include "importance_runs.h"

#include "Quorvane.h"
#include "literal_importance.h"

#include <R_ext/Random.h>

#include <cmath>
#include <cstring>

namespace {

using EntryPoint = void (*)(double *, double *, int *, int *, int *, int *, int *, int *, double *,
                            int *, int *, int *, int *, int *, int *, int *, int *, int *, int *,
                            int *, int *);
using EntryPointReg = void (*)(double *, double *, double *, int *, int *, int *, int *, int *,
                               int *, double *, int *, double *, int *, int *, int *, int *, int *,
                               int *, int *, int *, int *);

// Passes a working copy of the input to one of the 21-pointer routines.
void callWith(ImportanceInput &in, double *importance, Engine engine) {
  if (in.kind == ForestKind::Classification) {
    ExactArray<int> pairs = in.pairedChildren();
    EntryPoint f = engine == Engine::Library ? R_varImpGroup : literalVarImpGroup;
    f(importance, in.caseData.data(), in.classResponse.data(), &in.nCases, &in.nVars, &in.nTrees,
      pairs.data(), in.nodeStatus.data(), in.splitPoint.data(), in.splitVar.data(),
      in.nodeClass.data(), in.treeNodeCount.data(), in.nCategories.data(), &in.maxCategories,
      &in.reservedCount, &in.nGroups, in.groupSizes.data(), &in.maxGroupSize,
      in.groupMembers.data(), in.inBag.data(), &in.nodeCapacity);
  } else {
    EntryPointReg f = engine == Engine::Library ? R_varImpGroup_Reg : literalVarImpGroupReg;
    f(importance, in.caseData.data(), in.valueResponse.data(), &in.nCases, &in.nVars, &in.nTrees,
      in.leftChild.data(), in.rightChild.data(), in.nodeStatus.data(), in.splitPoint.data(),
      in.splitVar.data(), in.nodeValue.data(), in.treeNodeCount.data(), in.nCategories.data(),
      &in.maxCategories, &in.nGroups, in.groupSizes.data(), &in.maxGroupSize,
      in.groupMembers.data(), in.inBag.data(), &in.nodeCapacity);
  }
}

std::size_t groupCount(const ImportanceInput &in) {
  return in.nGroups > 0 ? static_cast<std::size_t>(in.nGroups) : 0;
}

}  // namespace

bool sameResults(const ExactArray<double> &a, const ExactArray<double> &b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (std::isnan(a[k]) && std::isnan(b[k])) continue;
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
  callWith(work, out.importance.data(), engine);
  out.rngAfter = scripted_rng::position();
  out.counts = scripted_rng::counts();
  out.caseData = work.caseData;
  out.otherInputsUntouched = work.sameAs(input, false);
  return out;
}

void callChunk(ImportanceInput &in, ChunkCall &c) {
  if (in.kind == ForestKind::Classification) {
    ExactArray<int> pairs = in.pairedChildren();
    R_varImpGroupTrees(c.importance.data(), in.caseData.data(), in.classResponse.data(), &in.nCases,
                       &in.nVars, &in.nTrees, pairs.data(), in.nodeStatus.data(),
                       in.splitPoint.data(), in.splitVar.data(), in.nodeClass.data(),
                       in.treeNodeCount.data(), in.nCategories.data(), &in.maxCategories,
                       &in.reservedCount, &in.nGroups, in.groupSizes.data(), &in.maxGroupSize,
                       in.groupMembers.data(), in.inBag.data(), &in.nodeCapacity, &c.firstTree,
                       &c.treeCount, &c.treesWithOOB, c.treeIncrease.data(), &c.status);
  } else {
    R_varImpGroupTrees_Reg(
        c.importance.data(), in.caseData.data(), in.valueResponse.data(), &in.nCases, &in.nVars,
        &in.nTrees, in.leftChild.data(), in.rightChild.data(), in.nodeStatus.data(),
        in.splitPoint.data(), in.splitVar.data(), in.nodeValue.data(), in.treeNodeCount.data(),
        in.nCategories.data(), &in.maxCategories, &in.nGroups, in.groupSizes.data(),
        &in.maxGroupSize, in.groupMembers.data(), in.inBag.data(), &in.nodeCapacity, &c.firstTree,
        &c.treeCount, &c.treesWithOOB, c.treeIncrease.data(), &c.status);
  }
}

ChunkedOutcome runChunked(const ImportanceInput &input, const std::vector<int> &chunkSizes,
                          std::uint64_t seed) {
  ImportanceInput work = input;
  ChunkedOutcome out;
  const std::size_t groups = groupCount(input);
  ChunkCall call;
  call.importance = ExactArray<double>(groups, 0.0);
  std::vector<double> increases;
  scripted_rng::reset(seed);
  for (int size : chunkSizes) {
    call.treeCount = size;
    call.treeIncrease = ExactArray<double>(groups * static_cast<std::size_t>(std::max(size, 0)),
                                           importanceSentinel());
    call.status = -12345;
    callChunk(work, call);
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
  out.otherInputsUntouched = work.sameAs(input, false);
  return out;
}
