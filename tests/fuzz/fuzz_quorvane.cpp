// libFuzzer target over the nine routines that Quorvane.h exports.
//
// Input layout: byte 0 picks the routine (mod 9, or QV_FUZZ_ROUTINE=0..8
// forces one), byte 1 is the Mode (decode_input.h), bytes 2-5 seed the
// stand-in generator, and the rest is read by the routine's decoder; reads
// past the end give 0, so every prefix of an input is an input.
//
// Every array argument, scalar counts of the pointer interfaces included, is
// its own heap block of exactly the length that the argument tables give for
// the declared counts, so AddressSanitizer catches any read or write past it.
// Counts stay small unless the Mode asks for hostile ones. A hostile count
// that would make an array larger than kMaxElements is kept only where the
// counts by themselves oblige the routine to return before reading it (a
// negative count, nVars < 1, a size product beyond 2^31 - 1, a chunk outside
// the forest; for the permutations, a run outside the case matrix or a
// negative tree index): such an array is then passed as a block of length 0.
// Anywhere else a huge count is cut down to a small one, because a routine
// may legitimately read everything it implies; nGroups always is, since a
// rejected call writes NaN to all nGroups importance entries.
//
// Checked on every call, and a violation aborts:
// - the RNG bracket: GetRNGstate and PutRNGstate called equally often, at
//   most once per entry call, never nested, no draw outside a bracket; the
//   predictors and zeroInt draw nothing, the permutations open no bracket;
// - no input array changes: caseData and every read-only argument come back
//   bit for bit;
// - a rejected entry call (no bracket opened, status != 0 in the chunked
//   form) took no draw and left every importance entry NaN (chunked form:
//   wrote nothing at all);
// - input that breaks a named precondition is rejected, and input that
//   breaks none is accepted, taking exactly nGroups draws per out-of-bag
//   case of every tree;
// - the results, running sums and tree increases are those of a literal
//   engine (tests/support/literal_engine.h) that permutes the cells and walks every out-of-bag
//   case again, bit for bit (any NaN matching any NaN), from the draws the
//   library took;
// - the chunked form agrees with the entry point bit for bit, running sums
//   and draws included, over any split of the trees into chunks;
// - the predictors write what an independent walk gives, leaving the case
//   at which a walk leaves the tree and every later case untouched, and
//   write nothing for a tree they refuse;
// - the permutations move exactly what the block shuffle, replayed from the
//   logged draws, moves, and nothing when their counts disagree.
#include "Quorvane.h"
#include "byte_source.h"
#include "decode_input.h"
#include "entry_calls.h"
#include "exact_array.h"
#include "host_rng.h"
#include "literal_engine.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

using fuzz::EntryInput;
using fuzz::Mode;

namespace {

enum Routine {
  kVarImpGroup,
  kVarImpGroupReg,
  kPredictClassTree,
  kPredictRegTree,
  kZeroInt,
  kPermuteByIndexes,
  kPermuteOOBgroup,
  kVarImpGroupTrees,
  kVarImpGroupTreesReg,
  kRoutines
};

const char *const kRoutineNames[kRoutines] = {"R_varImpGroup",
                                              "R_varImpGroup_Reg",
                                              "predictClassTree",
                                              "predictRegTree",
                                              "zeroInt",
                                              "permuteOOBgroupByIndexes",
                                              "permuteOOBgroup",
                                              "R_varImpGroupTrees",
                                              "R_varImpGroupTrees_Reg"};

int forcedRoutine = -1;
const char *currentRoutine = "";

void expect(bool condition, const char *what) {
  if (condition) return;
  std::fprintf(stderr, "\n*** invariant broken in %s: %s\n", currentRoutine, what);
  std::abort();
}

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Computed results agree bit for bit, except that any NaN matches any NaN:
// which operand's payload an IEEE operation passes on is the compiler's
// choice of operand order, not the library's.
bool sameResult(double a, double b) { return sameBits(a, b) || (std::isnan(a) && std::isnan(b)); }

bool sameResults(const ExactArray<double> &a, const ExactArray<double> &b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k)
    if (!sameResult(a[k], b[k])) return false;
  return true;
}

// Copies of the arguments a call must leave as they were.
class Snapshot {
 public:
  template <class T>
  void add(const ExactArray<T> &a) {
    const auto *bytes = reinterpret_cast<const unsigned char *>(a.data());
    entries_.push_back({bytes, std::vector<unsigned char>(bytes, bytes + a.size() * sizeof(T))});
  }
  bool unchanged() const {
    for (const Entry &e : entries_) {
      if (!e.copy.empty() && std::memcmp(e.data, e.copy.data(), e.copy.size()) != 0) return false;
    }
    return true;
  }

 private:
  struct Entry {
    const unsigned char *data;
    std::vector<unsigned char> copy;
  };
  std::vector<Entry> entries_;
};

void addForestInputs(Snapshot &s, const EntryInput &x) {
  s.add(x.caseData);
  s.add(x.classResponse);
  s.add(x.valueResponse);
  s.add(x.leftChild);
  s.add(x.rightChild);
  s.add(x.nodeStatus);
  s.add(x.splitPoint);
  s.add(x.splitVar);
  s.add(x.nodeClass);
  s.add(x.nodeValue);
  s.add(x.treeNodeCount);
  s.add(x.nCategories);
  s.add(x.groupSizes);
  s.add(x.groupMembers);
  s.add(x.inBag);
}

// The entry point of the input's kind on the input's arguments (see
// entry_calls.h), which must leave the counts and daughter pairs alone.
void callEntryPointOn(EntryInput &x, double *importance) {
  expect(callEntryPoint(x, importance), "a count argument or the daughter pairs were written");
}

// One chunk over trees firstTree ... firstTree + treeCount - 1, the sums
// carried in and out of `sums`; returns the status.
int callChunkOn(EntryInput &x, ExactArray<double> &sums, int firstTree, int treeCount,
                int &treesWithOOB, ExactArray<double> &treeIncrease) {
  ChunkCall call;
  call.firstTree = firstTree;
  call.treeCount = treeCount;
  call.importance = sums;
  call.treesWithOOB = treesWithOOB;
  call.treeIncrease = treeIncrease;
  call.status = -99;
  expect(callChunk(x, call), "a count argument or the daughter pairs were written");
  sums = call.importance;
  treesWithOOB = call.treesWithOOB;
  treeIncrease = call.treeIncrease;
  return call.status;
}

bool verbose() {
  static const bool on = std::getenv("QV_FUZZ_VERBOSE") != nullptr;
  return on;
}

template <class T>
void dumpArray(const char *name, const ExactArray<T> &a) {
  std::fprintf(stderr, "  %s[%zu] =", name, a.size());
  for (std::size_t k = 0; k < a.size() && k < 400; ++k) {
    if constexpr (std::is_same_v<T, double>) {
      std::fprintf(stderr, " %.17g", a[k]);
    } else {
      std::fprintf(stderr, " %d", a[k]);
    }
  }
  std::fprintf(stderr, "%s\n", a.size() > 400 ? " ..." : "");
}

void dumpEntryInput(const EntryInput &x) {
  std::fprintf(stderr,
               "%s: nCases %d nVars %d nTrees %d nodeCapacity %d maxCategories %d nGroups %d "
               "maxGroupSize %d firstTree %d treeCount %d treesWithOOB %d countsBreakLimits %d\n",
               currentRoutine, x.nCases, x.nVars, x.nTrees, x.nodeCapacity, x.maxCategories,
               x.nGroups, x.maxGroupSize, x.firstTree, x.treeCount, x.treesWithOOB,
               int(x.countsBreakLimits));
  dumpArray("caseData", x.caseData);
  dumpArray("classResponse", x.classResponse);
  dumpArray("valueResponse", x.valueResponse);
  dumpArray("leftChild", x.leftChild);
  dumpArray("rightChild", x.rightChild);
  dumpArray("nodeStatus", x.nodeStatus);
  dumpArray("splitPoint", x.splitPoint);
  dumpArray("splitVar", x.splitVar);
  dumpArray("nodeClass", x.nodeClass);
  dumpArray("nodeValue", x.nodeValue);
  dumpArray("treeNodeCount", x.treeNodeCount);
  dumpArray("nCategories", x.nCategories);
  dumpArray("groupSizes", x.groupSizes);
  dumpArray("groupMembers", x.groupMembers);
  dumpArray("inBag", x.inBag);
  dumpArray("importance", x.importance);
}

// ---------------------------------------------------------------- entry points

bool allDrawsLogged(const host_rng::Usage &used) {
  return static_cast<std::size_t>(used.draws) == host_rng::drawLog().size();
}

void checkVerdict(const fuzz::Verdict &verdict, bool accepted) {
  if (verdict.mustReject) expect(!accepted, "accepted input that breaks a precondition");
  if (!verdict.mustReject && !verdict.mayReject)
    expect(accepted, "rejected input that breaks no precondition");
}

void fuzzEntryPoint(ByteSource &in, const Mode &mode, std::uint64_t seed, bool regression) {
  EntryInput x;
  x.kind = regression ? ForestKind::Regression : ForestKind::Classification;
  fuzz::decodeEntryInput(in, mode, x);
  if (verbose()) dumpEntryInput(x);
  const fuzz::Verdict verdict = fuzz::judgeEntryInput(x, 0, std::max(x.nTrees, 0));
  Snapshot inputs;
  addForestInputs(inputs, x);

  host_rng::reset(seed, x.extremeDraws);
  callEntryPointOn(x, x.importance.data());
  const host_rng::Usage used = host_rng::usage();

  expect(used.getState == used.putState && used.getState <= 1,
         "GetRNGstate / PutRNGstate unbalanced or called more than once");
  expect(inputs.unchanged(), "an input array (caseData or a read-only argument) changed");
  const bool accepted = used.getState == 1;
  if (!accepted) {
    expect(used.draws == 0, "a rejected call drew");
    for (std::size_t g = 0; g < x.importance.size(); ++g)
      expect(std::isnan(x.importance[g]),
             "a rejected call left an importance entry that is not NaN");
  }
  checkVerdict(verdict, accepted);
  if (!accepted) return;
  expect(used.draws == expectedDraws(x, 0, x.nTrees),
         "draws differ from nGroups per out-of-bag case of every tree");
  if (!allDrawsLogged(used)) return;
  ExactArray<double> sums(x.nGroups);
  int treesWithOOB = 0;
  literalImportance(x, 0, x.nTrees, drawsFrom(host_rng::drawLog()), sums.data(), treesWithOOB,
                    nullptr);
  for (int g = 0; g < x.nGroups; ++g)
    expect(sameResult(sums[g] / static_cast<double>(treesWithOOB), x.importance[g]),
           "importance differs from the literal engine's");
}

// The chunked form over any split of the trees gives the entry point's
// results and draws, bit for bit.
void checkChunksAgree(ByteSource &in, EntryInput &x, std::uint64_t seed) {
  ExactArray<double> whole(x.nGroups);
  host_rng::reset(seed, x.extremeDraws);
  callEntryPointOn(x, whole.data());
  const long wholeDraws = host_rng::usage().draws;
  expect(host_rng::usage().getState == 1, "rejected input that breaks no precondition");

  ExactArray<double> sums(x.nGroups);
  int treesWithOOB = 0;
  host_rng::reset(seed, x.extremeDraws);
  int first = 0, emptyChunksLeft = 2;
  do {
    int count = in.below(x.nTrees - first + 1);
    if (count == 0 && first < x.nTrees && emptyChunksLeft-- <= 0) count = x.nTrees - first;
    ExactArray<double> increase(fuzz::lengthOf(x.nGroups, count));
    const int status = callChunkOn(x, sums, first, count, treesWithOOB, increase);
    expect(status == 0, "a chunk of a valid forest was rejected");
    first += count;
  } while (first < x.nTrees);
  expect(host_rng::usage().draws == wholeDraws, "chunks drew differently from the entry point");
  for (int g = 0; g < x.nGroups; ++g) {
    expect(sameResult(sums[g] / static_cast<double>(treesWithOOB), whole[g]),
           "chunked sums / treesWithOOB differ from the entry point's result");
  }
}

void fuzzChunked(ByteSource &in, const Mode &mode, std::uint64_t seed, bool regression) {
  EntryInput x;
  x.kind = regression ? ForestKind::Regression : ForestKind::Classification;
  x.chunked = true;
  fuzz::decodeEntryInput(in, mode, x);
  if (verbose()) dumpEntryInput(x);
  const fuzz::Verdict verdict = fuzz::judgeEntryInput(x, x.firstTree, x.treeCount);
  Snapshot inputs;
  addForestInputs(inputs, x);
  const ExactArray<double> sumsBefore(x.importance), increaseBefore(x.treeIncrease);
  int treesWithOOB = x.treesWithOOB;

  host_rng::reset(seed, x.extremeDraws);
  const int status =
      callChunkOn(x, x.importance, x.firstTree, x.treeCount, treesWithOOB, x.treeIncrease);
  const host_rng::Usage used = host_rng::usage();

  expect(status == 0 || status == 1 || status == 2, "status outside 0, 1, 2");
  expect(used.getState == used.putState && used.getState <= 1,
         "GetRNGstate / PutRNGstate unbalanced or called more than once");
  expect(inputs.unchanged(), "an input array (caseData or a read-only argument) changed");
  checkVerdict(verdict, status == 0);
  if (status != 0) {
    expect(used.getState == 0 && used.draws == 0, "a rejected chunk touched the generator");
    expect(x.importance.sameBits(sumsBefore) && x.treeIncrease.sameBits(increaseBefore) &&
               treesWithOOB == x.treesWithOOB,
           "a rejected chunk wrote a result");
    return;
  }
  expect(used.getState == 1, "an accepted chunk did not bracket its draws");
  expect(used.draws == expectedDraws(x, x.firstTree, x.treeCount),
         "draws differ from nGroups per out-of-bag case of every tree");
  if (allDrawsLogged(used)) {
    ExactArray<double> sums(sumsBefore), increase(x.treeIncrease.size());
    int visited = x.treesWithOOB;
    literalImportance(x, x.firstTree, x.treeCount, drawsFrom(host_rng::drawLog()), sums.data(),
                      visited, increase.data());
    expect(treesWithOOB == visited, "treesWithOOB differs from the literal engine's");
    expect(sameResults(x.importance, sums), "running sums differ from the literal engine's");
    expect(sameResults(x.treeIncrease, increase),
           "tree increases differ from the literal engine's");
  }

  if (x.countsBreakLimits) return;
  x.chunked = false;
  const fuzz::Verdict whole = fuzz::judgeEntryInput(x, 0, x.nTrees);
  x.chunked = true;
  if (!whole.mustReject && !whole.mayReject) checkChunksAgree(in, x, seed ^ 0x9e3779b97f4a7c15ULL);
}

// ---------------------------------------------------------------- predictors

void fuzzPredictor(ByteSource &in, const Mode &mode, bool regression) {
  EntryInput x;
  x.kind = regression ? ForestKind::Regression : ForestKind::Classification;
  int treeSize = 0;
  fuzz::decodePredictorInput(in, mode, x, treeSize);
  if (verbose()) dumpEntryInput(x);
  // A classification predictor takes the daughters interleaved, as one block.
  ExactArray<int> childPairs = x.pairedChildren();
  Snapshot inputs;
  addForestInputs(inputs, x);
  inputs.add(childPairs);

  const std::int64_t n = fuzz::lengthOf(x.nCases);
  ExactArray<int> predictedClass(n), terminalNode(n);
  ExactArray<double> predictedValue(n);
  for (std::int64_t i = 0; i < n; ++i) {
    predictedClass[i] = 0x7a7a0000 + static_cast<int>(i);
    terminalNode[i] = INT32_MIN + static_cast<int>(i);
    predictedValue[i] = ByteSource::bitsToDouble(0x7ff0dead00000000ULL + i);
  }
  const ExactArray<int> classBefore(predictedClass), nodeBefore(terminalNode);
  const ExactArray<double> valueBefore(predictedValue);

  host_rng::reset(1, false);
  if (regression) {
    predictRegTree(x.caseData.data(), x.nCases, x.nVars, x.leftChild.data(), x.rightChild.data(),
                   x.nodeStatus.data(), predictedValue.data(), x.splitPoint.data(),
                   x.nodeValue.data(), x.splitVar.data(), treeSize, x.nCategories.data(),
                   x.maxCategories, terminalNode.data());
  } else {
    predictClassTree(x.caseData.data(), x.nCases, x.nVars, childPairs.data(), x.nodeStatus.data(),
                     x.splitPoint.data(), x.splitVar.data(), x.nodeClass.data(), treeSize,
                     x.nCategories.data(), x.reservedCount, predictedClass.data(),
                     terminalNode.data(), x.maxCategories);
  }
  const host_rng::Usage used = host_rng::usage();
  expect(used.getState == 0 && used.putState == 0 && used.draws == 0,
         "a predictor used the generator");
  expect(inputs.unchanged(), "a predictor changed one of its inputs");
  if (regression) {
    expect(predictedClass.sameBits(classBefore), "predictRegTree wrote a class");
  } else {
    expect(predictedValue.sameBits(valueBefore), "predictClassTree wrote a value");
  }

  const auto untouched = [&](std::int64_t i) {
    return terminalNode[i] == nodeBefore[i] &&
           (regression ? sameBits(predictedValue[i], valueBefore[i])
                       : predictedClass[i] == classBefore[i]);
  };
  // The predictors take no memory; they refuse only a tree without nodes
  // and category rows (treeSize x maxCategories) beyond 32-bit sizes.
  const std::int64_t categoryEntries = std::int64_t(std::max(treeSize, 0)) * x.maxCategories;
  const bool refused = treeSize < 1 || (x.maxCategories > 1 && !fuzz::fitsInt(categoryEntries));
  bool nothingWritten = true;
  for (std::int64_t i = 0; i < n; ++i) nothingWritten = nothingWritten && untouched(i);
  if (refused) {
    expect(nothingWritten, "a refused tree wrote an output");
    return;
  }

  const TreeArrays tree = x.tree(0);
  const VariableInfo vars = x.variables();
  bool ended = false;
  for (std::int64_t i = 0; i < n; ++i) {
    const double *row = x.nVars > 0 ? x.caseData.data() + i * x.nVars : x.caseData.data();
    const int slot = ended ? -1 : literalWalk(tree, treeSize, vars, row);
    ended = slot < 0;
    if (ended) {
      expect(untouched(i), "a case at or after a walk that left the tree got an output");
      continue;
    }
    expect(terminalNode[i] == slot + 1, "terminal node differs from the literal walk");
    if (regression) {
      expect(sameBits(predictedValue[i], tree.nodeValue[slot]),
             "predicted value differs from the node's");
    } else {
      expect(predictedClass[i] == tree.nodeClass[slot], "predicted class differs from the node's");
    }
  }
}

// ---------------------------------------------------------------- zeroInt

void fuzzZeroInt(ByteSource &in, const Mode &mode) {
  int count = in.count(64, mode.hostileCounts);
  if (count > 4096) count &= 63;
  ExactArray<int> values(fuzz::lengthOf(count));
  for (std::size_t k = 0; k < values.size(); ++k) values[k] = 0x5a5a5a5a;
  host_rng::reset(1, false);
  zeroInt(values.data(), count);
  const host_rng::Usage used = host_rng::usage();
  expect(used.getState == 0 && used.draws == 0, "zeroInt used the generator");
  for (std::size_t k = 0; k < values.size(); ++k) expect(values[k] == 0, "zeroInt left a value");
}

// ---------------------------------------------------------------- permutations

int nudged(int v, int d) {
  return static_cast<int>(std::clamp<std::int64_t>(std::int64_t(v) + d, INT32_MIN, INT32_MAX));
}

double distinctValue(ByteSource &in, std::int64_t cell) {
  const std::uint8_t b = in.byte();
  return b < 24 ? in.irregular(b) : static_cast<double>(cell) + 1.0;
}

void fuzzPermuteByIndexes(ByteSource &in, const Mode &mode, std::uint64_t seed) {
  const bool hostile = mode.hostileCounts;
  int nCases = in.count(48, hostile);
  int nVars = hostile ? in.count(10, true) : 1 + in.below(10);
  if (fuzz::lengthOf(nCases, nVars) > fuzz::kMaxElements) {
    if (nCases > 4096) nCases &= 63;
    if (nVars > 4096) nVars &= 63;
  }
  const std::int64_t nCells = fuzz::lengthOf(nCases, nVars);
  ExactArray<double> caseData(nCells);
  ExactArray<int> cellMask(nCells);
  for (std::int64_t c = 0; c < nCells; ++c) caseData[c] = distinctValue(in, c);

  int groupSize, nOOB;
  if (mode.rawForest) {
    static constexpr int kMask[8] = {0, 0, 0, 0, 1, 1, 2, -1};
    for (std::int64_t c = 0; c < nCells; ++c) cellMask[c] = kMask[in.byte() % 8];
    groupSize = in.count(10, hostile);
    nOOB = in.count(48, hostile);
  } else {
    // A group of distinct variables marked in every out-of-bag case.
    const int groupVars = nCells > 0 ? nVars : 0;
    std::vector<int> order;
    for (int v = 0; v < groupVars; ++v) order.push_back(v);
    const int size = groupVars > 0 ? in.upTo(groupVars + 1) : 0;
    std::vector<char> member(static_cast<std::size_t>(groupVars), 0);
    for (int m = 0; m < size; ++m) {
      std::swap(order[m], order[m + in.upTo(groupVars - m)]);
      member[order[m]] = 1;
    }
    int outOfBag = 0;
    for (int i = 0; i < nCases && groupVars > 0; ++i) {
      const bool oob = in.byte() < 128;
      outOfBag += oob;
      for (int v = 0; v < nVars; ++v) {
        int &mark = cellMask[std::int64_t(i) * nVars + v];
        mark = oob && member[v] ? 1 : 0;
        if (mark == 0 && in.below(16) == 0) mark = in.below(2) == 0 ? 2 : -1;  // not marked
      }
    }
    groupSize = hostile ? in.count(10, true) : size;
    nOOB = hostile ? in.count(48, true) : outOfBag;
  }
  for (int m = 0; m < mode.mutations; ++m) {
    switch (in.below(3)) {
      case 0:
        if (nCells > 0) cellMask[in.upTo(nCells)] = in.intIn(-1, 2, true);
        break;
      case 1: nOOB = nudged(nOOB, in.below(3) - 1); break;
      default: groupSize = nudged(groupSize, in.below(3) - 1); break;
    }
  }

  std::int64_t marked = 0;
  for (std::int64_t c = 0; c < nCells; ++c) marked += cellMask[c] == 1;
  const auto consistent = [&] {
    const std::int64_t capacity = std::int64_t(nCases) * groupSize;
    if (marked > std::max<std::int64_t>(capacity, 0)) return false;
    if (groupSize > 0 && nOOB > nCases) return false;
    return marked >= std::int64_t(nOOB) * groupSize;
  };
  // Valid counts may ask for up to 2^31 draws; keep the run short.
  if (consistent() && nOOB > (1 << 16)) nOOB &= 0xffff;
  const bool shuffles = consistent();

  if (verbose()) {
    std::fprintf(stderr, "%s: nCases %d nVars %d groupSize %d nOOB %d marked %lld\n",
                 currentRoutine, nCases, nVars, groupSize, nOOB, static_cast<long long>(marked));
    dumpArray("caseData", caseData);
    dumpArray("cellMask", cellMask);
  }
  const ExactArray<double> before(caseData);
  const ExactArray<int> maskBefore(cellMask);
  host_rng::reset(seed, mode.extremeDraws);
  host_rng::openCallerBracket();
  permuteOOBgroupByIndexes(caseData.data(), nCases, nVars, groupSize, cellMask.data(), nOOB);
  expect(host_rng::bracketOpen(), "the permutation closed its caller's bracket");
  host_rng::closeCallerBracket();
  const host_rng::Usage used = host_rng::usage();
  expect(used.getState == 0 && used.putState == 0, "the permutation opened or closed a bracket");
  expect(cellMask.sameBits(maskBefore), "the cell mask changed");

  if (!shuffles) {
    expect(used.draws == 0, "counts that disagree with the mask still drew");
    expect(caseData.sameBits(before), "counts that disagree with the mask still moved values");
    return;
  }
  expect(used.draws == std::max(nOOB, 0), "draws differ from nOOB");
  std::vector<double> blocks;
  for (std::int64_t c = 0; c < nCells; ++c)
    if (cellMask[c] == 1) blocks.push_back(before[c]);
  replayBlockShuffle(blocks, nOOB, groupSize, drawsFrom(host_rng::drawLog()));
  ExactArray<double> expected(before);
  std::size_t next = 0;
  for (std::int64_t c = 0; c < nCells; ++c)
    if (cellMask[c] == 1) expected[c] = blocks[next++];
  expect(caseData.sameBits(expected), "cells differ from the replayed block shuffle");
}

void fuzzPermuteOOBgroup(ByteSource &in, const Mode &mode, std::uint64_t seed) {
  const bool hostile = mode.hostileCounts;
  int nCases = in.count(48, hostile);
  int nVars = hostile ? in.count(10, true) : 1 + in.below(10);
  int firstVar = hostile ? in.intIn(0, std::max(nVars, 0), true) : in.below(nVars + 1);
  const int room =
      static_cast<int>(std::clamp<std::int64_t>(std::int64_t(nVars) - firstVar, 0, 255));
  int groupSize = hostile ? in.intIn(0, room, true) : in.below(room + 1);
  int treeIndex = in.count(3, hostile);

  const auto guardFails = [&] {
    return firstVar < 0 || treeIndex < 0 || std::int64_t(firstVar) + groupSize > nVars;
  };
  const auto inBagLength = [&] {
    return treeIndex >= 0 ? fuzz::lengthOf(std::int64_t(treeIndex) + 1, nCases) : 0;
  };
  if (!guardFails() && nCases > 0 &&
      (fuzz::lengthOf(nCases, nVars) > fuzz::kMaxElements || inBagLength() > fuzz::kMaxElements)) {
    if (nCases > 4096) nCases &= 63;
    if (nVars > 4096) nVars &= 63;
    if (treeIndex > 4096) treeIndex &= 7;
  }
  const bool nothingToDo = guardFails() || nCases <= 0;
  const auto budgeted = [&](std::int64_t length) {
    return nothingToDo && length > fuzz::kMaxElements ? 0 : length;
  };
  ExactArray<double> caseData(budgeted(fuzz::lengthOf(nCases, nVars)));
  ExactArray<int> inBag(budgeted(inBagLength()));
  for (std::size_t c = 0; c < caseData.size(); ++c) caseData[c] = distinctValue(in, c);
  static constexpr int kInBag[6] = {1, 2, 3, -1, INT32_MIN, 7};
  for (std::size_t k = 0; k < inBag.size(); ++k) {
    const std::uint8_t b = in.byte();
    inBag[k] = b < 96 ? 0 : kInBag[b % 6];
  }
  const std::int64_t column = std::int64_t(std::max(treeIndex, 0)) * std::max(nCases, 0);
  for (int m = 0; m < mode.mutations && !nothingToDo; ++m) {
    const int value = in.below(2);  // the whole column out of bag, or in bag
    for (int j = 0; j < nCases; ++j) inBag[column + j] = value;
  }

  if (verbose()) {
    std::fprintf(stderr, "%s: nCases %d nVars %d firstVar %d groupSize %d treeIndex %d\n",
                 currentRoutine, nCases, nVars, firstVar, groupSize, treeIndex);
    dumpArray("caseData", caseData);
    dumpArray("inBag", inBag);
  }
  const ExactArray<double> before(caseData);
  const ExactArray<int> inBagBefore(inBag);
  host_rng::reset(seed, mode.extremeDraws);
  host_rng::openCallerBracket();
  permuteOOBgroup(caseData.data(), nCases, nVars, firstVar, groupSize, treeIndex, inBag.data());
  expect(host_rng::bracketOpen(), "the permutation closed its caller's bracket");
  host_rng::closeCallerBracket();
  const host_rng::Usage used = host_rng::usage();
  expect(used.getState == 0 && used.putState == 0, "the permutation opened or closed a bracket");
  expect(inBag.sameBits(inBagBefore), "the in-bag matrix changed");

  if (nothingToDo) {
    expect(used.draws == 0, "a run outside the case matrix, or no case, still drew");
    expect(caseData.sameBits(before), "a run outside the case matrix, or no case, moved values");
    return;
  }
  std::vector<int> outOfBag;
  for (int j = 0; j < nCases; ++j)
    if (inBag[column + j] == 0) outOfBag.push_back(j);
  const int count = static_cast<int>(outOfBag.size());
  if (groupSize < 0) {
    // Either refused or one draw per out-of-bag case; nothing can move.
    expect(used.draws == 0 || used.draws == count, "draws differ from the out-of-bag count");
    expect(caseData.sameBits(before), "a negative group size moved values");
    return;
  }
  expect(used.draws == count, "draws differ from the out-of-bag count");
  std::vector<double> blocks;
  for (int j : outOfBag)
    for (int k = 0; k < groupSize; ++k)
      blocks.push_back(before[std::int64_t(j) * nVars + firstVar + k]);
  replayBlockShuffle(blocks, count, groupSize, drawsFrom(host_rng::drawLog()));
  ExactArray<double> expected(before);
  std::size_t next = 0;
  for (int j : outOfBag)
    for (int k = 0; k < groupSize; ++k)
      expected[std::int64_t(j) * nVars + firstVar + k] = blocks[next++];
  expect(caseData.sameBits(expected), "cells differ from the replayed block shuffle");
}

}  // namespace

// Huge requests return null instead of ending the process, so that the
// library's handling of a failed allocation is exercised.
extern "C" const char *__asan_default_options() {
  return "allocator_may_return_null=1:max_allocation_size_mb=32:detect_leaks=1";
}

extern "C" const char *__ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (const char *forced = std::getenv("QV_FUZZ_ROUTINE")) {
    forcedRoutine = std::atoi(forced);
    if (forcedRoutine < 0 || forcedRoutine >= kRoutines) {
      std::fprintf(stderr, "QV_FUZZ_ROUTINE must be 0 ... %d\n", kRoutines - 1);
      std::exit(2);
    }
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  ByteSource in(data, size);
  int routine = in.byte() % kRoutines;
  if (forcedRoutine >= 0) routine = forcedRoutine;
  const Mode mode = Mode::fromByte(in.byte());
  const std::uint64_t seed = in.word();
  currentRoutine = kRoutineNames[routine];
  switch (routine) {
    case kVarImpGroup: fuzzEntryPoint(in, mode, seed, false); break;
    case kVarImpGroupReg: fuzzEntryPoint(in, mode, seed, true); break;
    case kPredictClassTree: fuzzPredictor(in, mode, false); break;
    case kPredictRegTree: fuzzPredictor(in, mode, true); break;
    case kZeroInt: fuzzZeroInt(in, mode); break;
    case kPermuteByIndexes: fuzzPermuteByIndexes(in, mode, seed); break;
    case kPermuteOOBgroup: fuzzPermuteOOBgroup(in, mode, seed); break;
    case kVarImpGroupTrees: fuzzChunked(in, mode, seed, false); break;
    default: fuzzChunked(in, mode, seed, true); break;
  }
  return 0;
}
