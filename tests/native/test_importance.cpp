// Entry points on a forest small enough to work by hand: exact results,
// draws and generator bracket, and the edge cases of groups and trees.
#include "importance_runs.h"
#include "random_input.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>

namespace {

// Each test builds an input from the hand forest or from a seed, changes the part under study, and
// passes it to runEntryPoint, with scripted draws where exact values are expected. The returned
// Outcome holds the results, the case data after the call, the generator state and call counts,
// which expectCleanCall checks against the untouched input. Draws are taken tree by tree and,
// within a tree, group by group, one per out-of-bag case, so a script must follow that order and
// length.
const ForestKind kKinds[] = {ForestKind::Classification, ForestKind::Regression};

const char *kindName(ForestKind kind) {
  return kind == ForestKind::Classification ? "classification" : "regression";
}

// Four cases, two variables: x0 = 0, 1, 0, 1 and x1 = 0, 0, 1, 1. Tree 0
// splits x0 (left class 1 / value 1, right class 2 / value 3) with every case
// out of bag; tree 1 has every case in bag; tree 2 splits x1 (left class 2 /
// value 3, right class 1 / value 1) with cases 0 and 3 out of bag.
//
// Classification, responses 1, 2, 2, 2. Tree 0: baseline error 1/4; the
// draws 0.8, 0.7, 0.1, 0.5 swap x0 of cases 0 and 1, error 3/4, increase
// 0.5. Tree 2: baseline error 1; the draws 0.2, 0.9 swap x1 of cases 0 and 3,
// error 0, increase -1. Results 0.5 / 2 and -1 / 2.
//
// Regression, responses 1, 3, 3, 3. Tree 0: baseline 4/4, permuted 12/4,
// increase 2. Tree 2: baseline 8/2, permuted 0, increase -4. Results 1, -2.
ImportanceInput handForest(ForestKind kind) {
  ImportanceInput in;
  in.kind = kind;
  in.nCases = 4;
  in.nVars = 2;
  // Values lie case by case: x0 and x1 of case i are at i * 2 and i * 2 + 1.
  in.caseData = ExactArray<double>{0, 0, 1, 0, 0, 1, 1, 1};
  // Both response arrays are filled whichever kind is asked for, so one builder serves
  // classification and regression.
  in.classResponse = ExactArray<int>{1, 2, 2, 2};
  in.valueResponse = ExactArray<double>{1, 3, 3, 3};
  in.nCategories = ExactArray<int>{1, 1};
  in.maxCategories = 1;
  in.reservedCount = 5;
  // Split variables are numbered from 1 here, so stump(1, ...) splits x0, while setGroups below
  // counts from 0. The last argument is the room for nodes per tree: node 2 of tree 2 has its
  // value at 2 * 4 + 1.
  setForest(
      in,
      {stump(1, 0.5, 1, 2, 1.0, 3.0), stump(2, 0.5, 1, 2, 1.0, 3.0), stump(2, 0.5, 2, 1, 3.0, 1.0)},
      4);
  // Four counts per tree, where 0 means out of bag and any positive count in bag. Tree 0 has four
  // out-of-bag cases, tree 1 none, tree 2 cases 0 and 3.
  in.inBag = ExactArray<int>{0, 0, 0, 0, 1, 2, 1, 3, 0, 1, 3, 0};
  setGroups(in, {{0}, {1}});
  return in;
}

const std::vector<double> kTree0Group0 = {0.8, 0.7, 0.1, 0.5};
const std::vector<double> kTree2Group1 = {0.2, 0.9};

std::vector<double> concat(std::initializer_list<std::vector<double>> parts) {
  std::vector<double> all;
  for (const auto &p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Order is tree 0 with groups 0 and 1, then tree 2 with groups 0 and 1: 4 + 4 + 2 + 2 = 12 draws.
// The second and third parts permute a variable the tree does not split on, so they are used up
// without changing a result. The two constants it reads must stay defined above it, since objects
// in a file are initialized in order of definition.
const std::vector<double> kHandDraws =
    concat({kTree0Group0, {0.3, 0.3, 0.3, 0.3}, {0.2, 0.9}, kTree2Group1});

// The divisor is 2, not 3, because tree 1 has no out-of-bag case. These values are exact in
// binary, which lets the tests compare bits instead of using a tolerance.
ExactArray<double> handResults(ForestKind kind) {
  return kind == ForestKind::Classification ? ExactArray<double>{0.25, -0.5}
                                            : ExactArray<double>{1.0, -2.0};
}

// The generator state must be fetched once and put back once even when the expected number of
// draws is 0. Case data is compared by bits because == would accept 0.0 for -0.0 and would fail on
// a NaN that was restored correctly.
void expectCleanCall(const Outcome &out, const ImportanceInput &in, long draws) {
  EXPECT_EQ(out.counts.draws, draws);
  EXPECT_EQ(out.counts.getState, 1);
  EXPECT_EQ(out.counts.putState, 1);
  EXPECT_EQ(out.counts.drawsOutsideBracket, 0);
  EXPECT_EQ(out.counts.unbalancedPuts, 0);
  EXPECT_TRUE(out.caseData.sameBits(in.caseData)) << "caseData not restored bit for bit";
  EXPECT_TRUE(out.otherInputsUntouched);
}

// R's NA counts as NaN here, whatever its payload. An empty array gives true.
bool allNaN(const ExactArray<double> &values) {
  for (double x : values)
    if (!std::isnan(x)) return false;
  return true;
}

TEST(EntryPoints, HandWorkedForestToTheValue) {
  for (ForestKind kind : kKinds) {
    for (Engine engine : {Engine::Library, Engine::Literal}) {
      SCOPED_TRACE(testing::Message()
                   << kindName(kind) << (engine == Engine::Literal ? " literal" : ""));
      const ImportanceInput in = handForest(kind);
      const Outcome out = runEntryPoint(in, engine, 1, kHandDraws);
      EXPECT_TRUE(out.importance.sameBits(handResults(kind)))
          << out.importance[0] << " " << out.importance[1];
      expectCleanCall(out, in, 12);
      // A leftover value would mean that fewer draws were taken than the script holds.
      EXPECT_EQ(out.rngAfter.scriptLeft, 0u);
    }
  }
}

TEST(EntryPoints, OneGroupIsComputedLikeAnyOther) {
  for (ForestKind kind : kKinds) {
    SCOPED_TRACE(kindName(kind));
    ImportanceInput in = handForest(kind);
    setGroups(in, {{0}});
    // With only group 0 the script shrinks to four draws for tree 0 and two for tree 2. Tree 2
    // does not split x0, so it adds 0 but still counts in the divisor: 0.5 / 2 = 0.25 for
    // classification.
    const Outcome out = runEntryPoint(in, Engine::Library, 1, concat({kTree0Group0, {0.5, 0.5}}));
    EXPECT_TRUE(out.importance.sameBits(ExactArray<double>{handResults(kind)[0]}));
    expectCleanCall(out, in, 6);
  }
}

// The hand forest with its in-bag-only tree moved to position `at`.
ImportanceInput withInBagTreeAt(ForestKind kind, int at) {
  ImportanceInput in = handForest(kind);
  // Maps each new position to the old tree. In all three orders tree 0 stays ahead of tree 2, so
  // kHandDraws still fits without reordering.
  const std::vector<int> order = at == 0   ? std::vector<int>{1, 0, 2}
                                 : at == 1 ? std::vector<int>{0, 1, 2}
                                           : std::vector<int>{0, 2, 1};
  std::vector<TreeSpec> trees = {stump(1, 0.5, 1, 2, 1.0, 3.0), stump(2, 0.5, 1, 2, 1.0, 3.0),
                                 stump(2, 0.5, 2, 1, 3.0, 1.0)};
  // A copy is needed because the loop below overwrites in.inBag in place; with at = 0, tree 0's
  // row would be replaced before it was read for position 1.
  const ExactArray<int> inBag = in.inBag;
  setForest(in, {trees[order[0]], trees[order[1]], trees[order[2]]}, 4);
  for (int t = 0; t < 3; ++t)
    for (int i = 0; i < 4; ++i) in.inBag[t * 4 + i] = inBag[order[t] * 4 + i];
  return in;
}

TEST(EntryPoints, TreeWithoutOutOfBagCasesIsSkippedWherever) {
  for (ForestKind kind : kKinds) {
    for (int at : {0, 1, 2}) {
      SCOPED_TRACE(testing::Message() << kindName(kind) << " in-bag tree at " << at);
      const ImportanceInput in = withInBagTreeAt(kind, at);
      // The in-bag tree takes no draws; if it took any, the trees after it would get the wrong
      // part of the script.
      const Outcome out = runEntryPoint(in, Engine::Library, 1, kHandDraws);
      EXPECT_TRUE(out.importance.sameBits(handResults(kind)));
      expectCleanCall(out, in, 12);
    }
  }
}

// With no tree to average over the result is NaN rather than 0, which would read as a variable
// without effect.
TEST(EntryPoints, NoTreeWithOutOfBagCasesGivesNaN) {
  for (ForestKind kind : kKinds) {
    ImportanceInput noTrees = handForest(kind);
    setForest(noTrees, {}, 4);
    noTrees.inBag = ExactArray<int>();
    ImportanceInput allInBag = handForest(kind);
    // Zeros become 1 and other counts stay, so the trees remain but none has an out-of-bag case.
    for (int &b : allInBag.inBag) b = b == 0 ? 1 : b;
    ImportanceInput noCases = handForest(kind);
    // The arrays sized by cases are emptied along with the count, while the three trees stay in
    // place.
    noCases.nCases = 0;
    noCases.caseData = ExactArray<double>();
    noCases.classResponse = ExactArray<int>();
    noCases.valueResponse = ExactArray<double>();
    noCases.inBag = ExactArray<int>();
    const std::pair<const char *, ImportanceInput *> inputs[] = {
        {"nTrees 0", &noTrees}, {"every case in bag", &allInBag}, {"nCases 0", &noCases}};
    for (const auto &[what, in] : inputs) {
      SCOPED_TRACE(testing::Message() << kindName(kind) << " " << what);
      const Outcome out = runEntryPoint(*in, Engine::Library);
      EXPECT_TRUE(allNaN(out.importance));
      expectCleanCall(out, *in, 0);
    }
  }
}

TEST(EntryPoints, NoGroupsTakesNoDrawAndWritesNothing) {
  for (ForestKind kind : kKinds) {
    SCOPED_TRACE(kindName(kind));
    ImportanceInput in = handForest(kind);
    // The forest still has out-of-bag cases, so it is the missing groups alone that bring the
    // draws to 0.
    setGroups(in, {});
    const Outcome out = runEntryPoint(in, Engine::Library);
    EXPECT_EQ(out.importance.size(), 0u);
    expectCleanCall(out, in, 0);
  }
}

TEST(EntryPoints, GroupWithoutMembersTakesItsDrawsAndGivesZero) {
  for (ForestKind kind : kKinds) {
    SCOPED_TRACE(kindName(kind));
    ImportanceInput in = handForest(kind);
    // Empty groups stand before and after a real one, so skipping their draws would shift the
    // values meant for group {0} in tree 0.
    setGroups(in, {{}, {0}, {}});
    const std::vector<double> any4 = {0.1, 0.2, 0.3, 0.4}, any2 = {0.6, 0.7};
    const Outcome out =
        runEntryPoint(in, Engine::Library, 1, concat({any4, kTree0Group0, any4, any2, any2, any2}));
    EXPECT_TRUE(out.importance.sameBits(ExactArray<double>{0.0, handResults(kind)[0], 0.0}));
    expectCleanCall(out, in, 18);
  }
}

TEST(EntryPoints, TreeWithOneOutOfBagCaseAddsExactlyZero) {
  for (ForestKind kind : kKinds) {
    SCOPED_TRACE(kindName(kind));
    ImportanceInput in = handForest(kind);
    // Case 2 is the only one out of bag in tree 0, and case 3 in tree 2. A single case can only
    // trade values with itself, so permuted and baseline errors agree. One draw is still taken for
    // each tree and group, 2 * 2 = 4.
    in.inBag = ExactArray<int>{1, 1, 0, 1, 1, 1, 1, 1, 2, 2, 2, 0};
    const Outcome out = runEntryPoint(in, Engine::Library, 1, {0.0, 0.0, 0.0, 0.0});
    EXPECT_TRUE(out.importance.sameBits(ExactArray<double>{0.0, 0.0}));
    expectCleanCall(out, in, 4);
  }
}

TEST(EntryPoints, RegressionNaNReachesEveryGroup) {
  // Case 3 is out of bag in trees 0 and 2; NaN in its response, or in the
  // value of the node it reaches, makes every result NaN, a group without
  // members and a tree with one out-of-bag case included.
  struct Variant {
    // Label for the failure trace.
    const char *what;
    // True puts the NaN in the response of case 3, false in a leaf of tree 2.
    bool nanResponse;
    std::vector<int> inBag;
  };
  const Variant variants[] = {
      {"NaN response", true, {0, 0, 0, 0, 1, 1, 1, 1, 0, 1, 3, 0}},
      {"NaN response, one out-of-bag case", true, {1, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1, 1}},
      {"NaN node value", false, {0, 0, 0, 0, 1, 1, 1, 1, 0, 1, 3, 0}},
  };
  for (const Variant &v : variants) {
    SCOPED_TRACE(v.what);
    ImportanceInput in = handForest(ForestKind::Regression);
    setGroups(in, {{}, {0}, {1}});
    in.inBag = ExactArray<int>(v.inBag);
    // A NaN response spoils the baseline error of any tree where case 3 is out of bag, and through
    // the sum over trees the result of each group. In the leaf variant, cases 0 and 3 both have x1
    // = 0, so exchanging them still leads both to the NaN leaf.
    if (v.nanResponse)
      in.valueResponse[3] = naReal();
    else
      in.nodeValue[2 * 4 + 1] = nanWithPayload(3);     // tree 2, node 2: x1 <= 0.5
    if (!v.nanResponse) in.caseData[3 * 2 + 1] = 0.0;  // case 3 now reaches it
    const Outcome out = runEntryPoint(in, Engine::Library);
    EXPECT_TRUE(allNaN(out.importance));
    expectCleanCall(out, in, expectedDraws(in));
  }
  // A NaN response of a case in bag in every tree changes nothing.
  ImportanceInput in = handForest(ForestKind::Regression);
  // Case 3 now has a positive count in all three trees; tree 0 keeps cases 0 to 2 out of bag and
  // tree 2 only case 0.
  in.inBag = ExactArray<int>{0, 0, 0, 1, 1, 1, 1, 1, 0, 1, 3, 1};
  const Outcome clean = runEntryPoint(in, Engine::Library);
  in.valueResponse[3] = naReal();
  const Outcome withNaN = runEntryPoint(in, Engine::Library);
  // Without this check the comparison below could pass on two results that are both NaN
  // throughout.
  EXPECT_FALSE(allNaN(clean.importance));
  EXPECT_TRUE(withNaN.importance.sameBits(clean.importance));
}

TEST(EntryPoints, CaseDataComesBackBitForBit) {
  // NaN payloads, R's NA and -0.0 in permuted variables, overlapping groups.
  for (ForestKind kind : kKinds) {
    SCOPED_TRACE(kindName(kind));
    ImportanceInput in = handForest(kind);
    in.caseData = ExactArray<double>{
        -0.0, naReal(), 1, nanWithPayload(0xBEEF, true), nanWithPayload(1), 1, 1, -0.0};
    // Both variables are permuted by several groups, alone and together, so data left unrestored
    // by one group would feed into the next.
    setGroups(in, {{0, 1}, {1}, {1, 0}, {0}});
    const Outcome out = runEntryPoint(in, Engine::Library);
    expectCleanCall(out, in, expectedDraws(in));
    // The hand-worked values do not hold for this data, so the other engine's results on the same
    // input serve as reference.
    EXPECT_TRUE(out.importance.sameBits(runEntryPoint(in, Engine::Literal).importance));
  }
}

TEST(EntryPoints, MemberOrderWithinAGroupDoesNotMatter) {
  for (std::uint64_t seed = 1; seed <= 60; ++seed) {
    // Odd seeds give regression and even seeds classification, 30 of each.
    const ForestKind kind = kKinds[seed % 2];
    const ImportanceInput in = randomInput(seed, kind, false);
    SCOPED_TRACE(testing::Message() << "seed " << seed << ": " << in.describe());
    ImportanceInput reversed = in;
    // Members of all groups lie end to end, so offset is the start of group g. With sizes 2 and 3,
    // the ranges reversed are [0, 2) and [2, 5).
    std::size_t offset = 0;
    for (int g = 0; g < in.nGroups; ++g) {
      std::reverse(reversed.groupMembers.begin() + offset,
                   reversed.groupMembers.begin() + offset + in.groupSizes[g]);
      offset += in.groupSizes[g];
    }
    const Outcome a = runEntryPoint(in, Engine::Library, seed);
    const Outcome b = runEntryPoint(reversed, Engine::Library, seed);
    ASSERT_TRUE(a.importance.sameBits(b.importance));
    // Equal generator states afterwards show that member order does not alter the use of draws
    // either.
    ASSERT_EQ(a.rngAfter, b.rngAfter);
  }
}

TEST(EntryPoints, ReservedCountIsNotRead) {
  for (std::uint64_t seed = 1; seed <= 30; ++seed) {
    ImportanceInput in = randomInput(seed, ForestKind::Classification, false);
    // Taken before the loop with the count the input came with; afterwards only reservedCount
    // changes, and the seed stays the same, so a difference can come only from that field.
    const Outcome reference = runEntryPoint(in, Engine::Library, seed);
    for (int reserved : {0, -1, INT_MIN, INT_MAX}) {
      in.reservedCount = reserved;
      const Outcome out = runEntryPoint(in, Engine::Library, seed);
      ASSERT_TRUE(out.importance.sameBits(reference.importance)) << "seed " << seed;
      ASSERT_EQ(out.rngAfter, reference.rngAfter);
    }
  }
}

}  // namespace
