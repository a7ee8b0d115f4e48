// Input that breaks a precondition of the entry points: every result NaN,
// caseData and every other argument untouched, the generator neither fetched
// nor written back; the chunked routines report status 1 and write nothing.
// The sanitizer build shows that nothing is read outside the arrays.
#include "importance_runs.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <functional>

namespace {

// Four cases; variables 0 and 1 numeric, variable 2 with 3 categories.
// Tree 0 splits x0, tree 1 splits x2 on the set {1, 3}, tree 2 splits x1.
ImportanceInput validInput(ForestKind kind) {
  ImportanceInput in;
  in.kind = kind;
  in.nCases = 4;
  in.nVars = 3;
  // Twelve values for 4 cases by 3 variables. Taken in threes, the last value of each three is 1,
  // 2, 3, 1, and all of these lie within variable 2's categories 1 to 3.
  in.caseData = ExactArray<double>{0, 0, 1, 1, 0, 2, 0, 1, 3, 1, 1, 1};
  in.classResponse = ExactArray<int>{1, 2, 2, 1};
  in.valueResponse = ExactArray<double>{1, 3, 3, 1};
  in.nCategories = ExactArray<int>{1, 1, 3};
  in.maxCategories = 3;
  // A stump has 3 nodes but each tree gets 4 slots, so a daughter numbered 4 still falls inside
  // the tree's block while naming no node of the tree. Split variables count from 1 here, so 3
  // means x2. Its split point 5.0 is a bit set: 5 = 1 + 4, bits 0 and 2, hence categories 1 and 3.
  setForest(
      in,
      {stump(1, 0.5, 1, 2, 1.0, 3.0), stump(3, 5.0, 1, 2, 1.0, 3.0), stump(2, 0.5, 2, 1, 3.0, 1.0)},
      4);
  // One run of 4 per tree, where 0 marks an out-of-bag case: tree 0 has four, trees 1 and 2 have
  // two each. The 3 is a case drawn more than once.
  in.inBag = ExactArray<int>{0, 0, 0, 0, 1, 0, 1, 0, 0, 1, 3, 0};
  // Flattens to groupMembers {0, 1, 2, 2} with sizes {1, 2, 1} and maxGroupSize 2. The breaches
  // below index into these arrays, so changing the groups means revisiting them.
  setGroups(in, {{0}, {1, 2}, {2}});
  return in;
}

// Flat index of a node's entry. Trees and slots count from 0 while daughters hold node numbers
// from 1, so node 2 of tree 0 is slot(in, 0, 1).
std::size_t slot(const ImportanceInput &in, int tree, int s) {
  return static_cast<std::size_t>(tree) * in.nodeCapacity + s;
}

// One way to spoil an input. It edits the input in place, so it needs a fresh validInput each time
// or the damage would add up across breaches.
struct Breach {
  const char *what;
  std::function<void(ImportanceInput &)> apply;
};

// Shared by the entry point and chunk tests and by both forest kinds, so a breach may rely only on
// what validInput sets for both. The size breaches pass the limit of int: 4 x 536870912 is exactly
// 2^31, one too many, and 3 trees of 2^30 slots go further.
const std::vector<Breach> &breaches() {
  static const std::vector<Breach> all = {
      {"member -1", [](ImportanceInput &in) { in.groupMembers[0] = -1; }},
      {"member equal to nVars", [](ImportanceInput &in) { in.groupMembers[2] = 3; }},
      {"member INT_MIN", [](ImportanceInput &in) { in.groupMembers[3] = INT_MIN; }},
      {"member repeated in a group",
       [](ImportanceInput &in) {
         // The group keeps its size of 2, and maxGroupSize stays 2, so the repeated member is the
         // only thing wrong.
         setGroups(in, {{0}, {1, 1}, {2}});
       }},
      {"group size above maxGroupSize", [](ImportanceInput &in) { in.maxGroupSize = 1; }},
      {"negative group size", [](ImportanceInput &in) { in.groupSizes[2] = -1; }},
      {"negative maxGroupSize",
       [](ImportanceInput &in) {
         // Emptying the groups first leaves no members and no size above 0 beside the negative
         // bound. setGroups sets maxGroupSize itself, so the -1 has to be written after it.
         setGroups(in, {{}, {}, {}});
         in.maxGroupSize = -1;
       }},
      {"negative nCases", [](ImportanceInput &in) { in.nCases = -1; }},
      {"negative nTrees", [](ImportanceInput &in) { in.nTrees = -1; }},
      {"negative nGroups", [](ImportanceInput &in) { in.nGroups = -1; }},
      {"nVars 0", [](ImportanceInput &in) { in.nVars = 0; }},
      {"negative nVars", [](ImportanceInput &in) { in.nVars = -3; }},
      {"negative nodeCapacity", [](ImportanceInput &in) { in.nodeCapacity = -4; }},
      {"treeNodeCount 0", [](ImportanceInput &in) { in.treeNodeCount[1] = 0; }},
      {"treeNodeCount above nodeCapacity", [](ImportanceInput &in) { in.treeNodeCount[2] = 5; }},
      {"split variable 0", [](ImportanceInput &in) { in.splitVar[slot(in, 1, 0)] = 0; }},
      {"split variable past nVars", [](ImportanceInput &in) { in.splitVar[slot(in, 2, 0)] = 4; }},
      {"daughter 0", [](ImportanceInput &in) { in.leftChild[slot(in, 2, 0)] = 0; }},
      {"daughter above treeSize", [](ImportanceInput &in) { in.rightChild[slot(in, 1, 0)] = 4; }},
      {"negative daughter", [](ImportanceInput &in) { in.rightChild[slot(in, 0, 0)] = -2; }},
      {"root its own daughter", [](ImportanceInput &in) { in.leftChild[slot(in, 2, 0)] = 1; }},
      {"cycle through a daughter",
       [](ImportanceInput &in) {
         // Turns the terminal node 2 into a split whose daughters, 3 and 1, are both within 1 to
         // 3, so a range check on daughters alone would accept it. A case sent left at the root
         // and right at node 2 would come back to the root for ever.
         const std::size_t node2 = slot(in, 0, 1);
         in.nodeStatus[node2] = 1;
         in.splitVar[node2] = 2;
         in.splitPoint[node2] = 0.5;
         in.leftChild[node2] = 3;
         in.rightChild[node2] = 1;
       }},
      {"nCategories entry 0", [](ImportanceInput &in) { in.nCategories[0] = 0; }},
      {"negative nCategories entry", [](ImportanceInput &in) { in.nCategories[1] = -3; }},
      {"categorical split with more categories than maxCategories",
       [](ImportanceInput &in) { in.maxCategories = 2; }},
      {"nCases x maxGroupSize beyond 2^31 - 1",
       [](ImportanceInput &in) { in.maxGroupSize = 536870912; }},
      {"nCases x nVars beyond 2^31 - 1",
       [](ImportanceInput &in) {
         // caseData keeps its 12 values: rejecting reads none of them.
         in.nCases = 65536;
         // 65536 x 32768 is 2^31, one more than an int holds. The arrays below are resized to
         // match the new counts, which leaves the product as the reason to reject.
         in.nVars = 32768;
         in.classResponse = ExactArray<int>(65536, 1);
         in.valueResponse = ExactArray<double>(65536, 1.0);
         in.inBag = ExactArray<int>(65536 * 3, 0);
         in.nCategories = ExactArray<int>(32768, 1);
       }},
      {"forest slots beyond 2^31 - 1", [](ImportanceInput &in) { in.nodeCapacity = 1 << 30; }},
  };
  return all;
}

// Accepts a NaN of any payload or sign, and is true for an empty array, which has no result to
// check.
bool allNaN(const ExactArray<double> &values) {
  for (double x : values)
    if (!std::isnan(x)) return false;
  return true;
}

// Guards the tests below: if the base input were itself rejected, each breach would appear to be
// caught whatever it changed.
TEST(Rejection, ValidBaseInputIsAccepted) {
  for (ForestKind kind : {ForestKind::Classification, ForestKind::Regression}) {
    const ImportanceInput in = validInput(kind);
    const Outcome out = runEntryPoint(in, Engine::Library);
    const Outcome literal = runEntryPoint(in, Engine::Literal);
    EXPECT_TRUE(out.importance.sameBits(literal.importance));
    // The bit comparison alone would also hold if both engines had returned the same NaN.
    EXPECT_FALSE(std::isnan(out.importance[0]));
    // Out-of-bag cases 4 + 2 + 2 over 3 groups make 24 draws.
    EXPECT_EQ(out.counts.draws, expectedDraws(in));
  }
}

TEST(Rejection, EntryPointsRejectBrokenPreconditions) {
  for (ForestKind kind : {ForestKind::Classification, ForestKind::Regression}) {
    for (const Breach &breach : breaches()) {
      SCOPED_TRACE(testing::Message()
                   << (kind == ForestKind::Classification ? "R_varImpGroup: "
                                                          : "R_varImpGroup_Reg: ")
                   << breach.what);
      ImportanceInput in = validInput(kind);
      breach.apply(in);
      const Outcome out = runEntryPoint(in, Engine::Library);
      EXPECT_TRUE(allNaN(out.importance));
      EXPECT_TRUE(out.caseData.sameBits(in.caseData));
      EXPECT_TRUE(out.otherInputsUntouched);
      EXPECT_EQ(out.counts.getState, 0);
      EXPECT_EQ(out.counts.putState, 0);
      EXPECT_EQ(out.counts.draws, 0);
    }
  }
}

// Runs one chunk over `count` trees from `first`, with outputs pre-filled,
// and expects status 1 with nothing written and the generator untouched.
void expectRejectedChunk(const ImportanceInput &original, int first, int count,
                         int treesWithOOB = 3) {
  ImportanceInput in = original;
  ChunkCall call;
  call.firstTree = first;
  call.treeCount = count;
  // A breach may set nGroups to -1, which would turn into a huge length if converted to
  // std::size_t directly.
  const std::size_t groups = in.nGroups > 0 ? in.nGroups : 0;
  // A value that is neither zero nor NaN, so clearing the running sums or marking them as failed
  // would both show up.
  call.importance = ExactArray<double>(groups, 7.5);
  call.treesWithOOB = treesWithOOB;
  // The ranges under test include counts of -1 and INT_MAX. Clamping to 0 to 16 keeps the block
  // small, at most 48 entries for 3 groups; that is enough because a rejected chunk must not write
  // to it.
  const std::size_t increases = groups * static_cast<std::size_t>(std::max(0, std::min(count, 16)));
  call.treeIncrease = ExactArray<double>(increases, importanceSentinel());
  // Clears the counts so that those read after the call belong to this chunk alone.
  scripted_rng::reset();
  callChunk(in, call);
  const scripted_rng::Counts counts = scripted_rng::counts();
  // ChunkCall starts status at -12345, so a 1 here can only have been written by the call.
  EXPECT_EQ(call.status, 1);
  EXPECT_TRUE(call.importance.sameBits(ExactArray<double>(groups, 7.5)));
  EXPECT_EQ(call.treesWithOOB, treesWithOOB);
  EXPECT_TRUE(call.treeIncrease.sameBits(ExactArray<double>(increases, importanceSentinel())));
  EXPECT_TRUE(in.sameAs(original));
  EXPECT_EQ(counts.getState + counts.putState + counts.draws, 0);
}

TEST(Rejection, ChunkedRoutinesReportStatusOneAndWriteNothing) {
  for (ForestKind kind : {ForestKind::Classification, ForestKind::Regression}) {
    for (const Breach &breach : breaches()) {
      SCOPED_TRACE(testing::Message()
                   << (kind == ForestKind::Classification ? "R_varImpGroupTrees: "
                                                          : "R_varImpGroupTrees_Reg: ")
                   << breach.what);
      ImportanceInput in = validInput(kind);
      breach.apply(in);
      // Asks for the whole forest, so the range is not what gets rejected. With nTrees at -1 the
      // range is empty, and the negative count itself must be caught.
      expectRejectedChunk(in, 0, std::max(in.nTrees, 0));
    }
  }
}

TEST(Rejection, ChunkedRoutinesRejectTreeRangesOutsideTheForest) {
  struct Range {
    int first, count;
  };
  for (ForestKind kind : {ForestKind::Classification, ForestKind::Regression}) {
    // The forest has 3 trees, so {2, 2} ends one past it and {3, 1} starts just past it. With
    // {INT_MAX, 2} and {1, INT_MAX} the sum of first and count does not fit an int, so a check
    // that added them as int would overflow.
    for (Range r : {Range{-1, 1}, Range{2, 2}, Range{3, 1}, Range{0, 4}, Range{0, -1},
                    Range{INT_MAX, 2}, Range{1, INT_MAX}, Range{INT_MIN, 3}}) {
      SCOPED_TRACE(testing::Message() << "firstTree " << r.first << " treeCount " << r.count);
      expectRejectedChunk(validInput(kind), r.first, r.count);
    }
  }
}

TEST(Rejection, ChunkedRoutinesRejectACarriedTreeCountThatCouldOverflow) {
  // validInput's three trees all have out-of-bag cases.
  for (ForestKind kind : {ForestKind::Classification, ForestKind::Regression}) {
    // Negative counts are refused, and so are those with no room for 3 more trees: INT_MAX - 2 + 3
    // is one past the largest int.
    for (int carried : {-1, INT_MIN, INT_MAX, INT_MAX - 2}) {
      SCOPED_TRACE(testing::Message() << "treesWithOOB " << carried);
      expectRejectedChunk(validInput(kind), 0, 3, carried);
    }
    // The other side of the boundary: INT_MAX - 3 leaves room for exactly three trees, so the
    // chunk must run and end at INT_MAX. This keeps the check from being stricter than needed.
    ImportanceInput in = validInput(kind);
    ChunkCall call;
    call.treeCount = 3;
    call.importance = ExactArray<double>(3, 0.0);
    call.treesWithOOB = INT_MAX - 3;
    // One entry for each of 3 trees and 3 groups, since this call does write its output.
    call.treeIncrease = ExactArray<double>(9);
    scripted_rng::reset();
    callChunk(in, call);
    EXPECT_EQ(call.status, 0);
    EXPECT_EQ(call.treesWithOOB, INT_MAX);
  }
}

}  // namespace
