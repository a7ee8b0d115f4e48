// Tree predictors: the routing rules of numeric and categorical splits, the
// category table, irregular trees, and agreement with a plain reference walk
// on random trees.
#include "Quorvane.h"
#include "importance_input.h"
#include "literal_engine.h"
#include "random_input.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int kUnwritten = -77;
const double kUnwrittenValue = -77.5;

struct Walks {
  std::vector<int> classNode, regNode;  // terminal node numbers
  std::vector<int> classes;
  ExactArray<double> values;
};

// Runs the cases down `tree` with both predictors; outputs start as
// kUnwritten so that cases a walk leaves alone show.
Walks walkBoth(const TreeSpec &tree, const std::vector<double> &data, int nVars,
               const std::vector<int> &nCategories, int maxCategories,
               std::optional<int> givenTreeSize = std::nullopt, int reservedCount = 0) {
  const int nCases = static_cast<int>(data.size()) / nVars;
  const int treeSize = givenTreeSize.value_or(static_cast<int>(tree.status.size()));
  ExactArray<double> caseData(data);
  ExactArray<int> status(tree.status), left(tree.left), right(tree.right), splitVar(tree.splitVar),
      nodeClass(tree.nodeClass), nCat(nCategories);
  ExactArray<double> splitPoint(tree.splitPoint), nodeValue(tree.nodeValue);
  ExactArray<int> pairs(2 * tree.left.size());
  for (std::size_t s = 0; s < tree.left.size(); ++s) {
    pairs[2 * s] = tree.left[s];
    pairs[2 * s + 1] = tree.right[s];
  }
  ExactArray<int> classes(nCases, kUnwritten), classNode(nCases, kUnwritten),
      regNode(nCases, kUnwritten);
  ExactArray<double> values(nCases, kUnwrittenValue);
  predictClassTree(caseData.data(), nCases, nVars, pairs.data(), status.data(), splitPoint.data(),
                   splitVar.data(), nodeClass.data(), treeSize, nCat.data(), reservedCount,
                   classes.data(), classNode.data(), maxCategories);
  predictRegTree(caseData.data(), nCases, nVars, left.data(), right.data(), status.data(),
                 values.data(), splitPoint.data(), nodeValue.data(), splitVar.data(), treeSize,
                 nCat.data(), maxCategories, regNode.data());
  EXPECT_TRUE(caseData.sameBits(ExactArray<double>(data))) << "predictors wrote caseData";
  return Walks{classNode.toVector(), regNode.toVector(), classes.toVector(), values};
}

// Both predictors end every case in `expected` (kUnwritten: left alone) and
// copy that node's output.
void expectNodes(const Walks &walks, const TreeSpec &tree, const std::vector<int> &expected) {
  EXPECT_EQ(walks.classNode, expected) << "predictClassTree terminal nodes";
  EXPECT_EQ(walks.regNode, expected) << "predictRegTree terminal nodes";
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (expected[i] == kUnwritten) {
      EXPECT_EQ(walks.classes[i], kUnwritten) << "case " << i;
      EXPECT_EQ(walks.values[i], kUnwrittenValue) << "case " << i;
      continue;
    }
    EXPECT_EQ(walks.classes[i], tree.nodeClass[expected[i] - 1]) << "case " << i;
    EXPECT_EQ(std::memcmp(&walks.values[i], &tree.nodeValue[expected[i] - 1], 8), 0)
        << "case " << i;
  }
}

// Node 1 splits on variable `var`; nodes 2 (left) and 3 (right) are terminal.
TreeSpec splitOn(int var, double splitPoint) { return stump(var, splitPoint, 11, 12, 1.5, 2.5); }

// Root: variable 1 <= 0.5 goes to node 2 (terminal), else node 3; node 3
// splits variable 2 (3 categories) with packed set 5 into nodes 4 and 5.
TreeSpec categoricalExampleTree() {
  TreeSpec tree;
  tree.status = {1, -1, 1, -1, -1};
  tree.left = {2, 0, 4, 0, 0};
  tree.right = {3, 0, 5, 0, 0};
  tree.splitVar = {1, 0, 2, 0, 0};
  tree.splitPoint = {0.5, 0.0, 5.0, 0.0, 0.0};
  tree.nodeClass = {0, 7, 0, 1, 2};
  tree.nodeValue = {0.0, 7.5, 0.0, 1.5, 2.5};
  return tree;
}

TEST(Predictors, CategoryTableExampleRoutesCodesByTheirBits) {
  // Row 2 of the table reads 1, 0, 1, 0: codes 1 and 3 go left, 2 right; a
  // value is truncated to its code (3.6 acts as 3).
  const TreeSpec tree = categoricalExampleTree();
  const Walks walks = walkBoth(tree, {1, 3.0, 1, 3.6, 1, 2.0, 1, 1.0, 0, 2.0}, 2, {1, 3}, 4);
  expectNodes(walks, tree, {4, 4, 5, 4, 2});
}

struct SplitCase {
  const char *what;
  int categories;  // of the split variable
  double splitPoint;
  double value;
  bool goesLeft;
};

TEST(Predictors, SplitRulesForNumericAndCategoricalVariables) {
  const double na = naReal();
  const SplitCase cases[] = {
      {"value equal to threshold", 1, 0.5, 0.5, true},
      {"value above threshold", 1, 0.5, 0.5000000001, false},
      {"NaN value", 1, 0.5, kNaN, false},
      {"R's NA value", 1, 0.5, na, false},
      {"NaN threshold", 1, kNaN, 0.0, false},
      {"-0.0 against 0.0", 1, 0.0, -0.0, true},
      {"-inf against -inf", 1, -kInf, -kInf, true},
      {"inf against finite", 1, 1e300, kInf, false},
      {"set 5, code 1", 3, 5.0, 1.0, true},
      {"set 5, code 2", 3, 5.0, 2.0, false},
      {"set 5, code 3", 3, 5.0, 3.0, true},
      {"set 5, code 2.7 acts as 2", 3, 5.0, 2.7, false},
      {"set 6, code 2.7 acts as 2", 3, 6.0, 2.7, true},
      {"set 5.9 acts as 5, code 1", 3, 5.9, 1.0, true},
      {"set 5.9 acts as 5, code 2", 3, 5.9, 2.0, false},
      {"set 0, code 1", 3, 0.0, 1.0, false},
      {"set 0, code 3", 3, 0.0, 3.0, false},
      // Codes that truncate outside 1 ... maxCategories (4) go right.
      {"code 0", 3, 15.0, 0.0, false},
      {"code 0.5", 3, 15.0, 0.5, false},
      {"code -1", 3, 15.0, -1.0, false},
      {"code NaN", 3, 15.0, kNaN, false},
      {"code NA", 3, 15.0, na, false},
      {"code 5 above maxCategories", 3, 15.0, 5.0, false},
      {"code 1e10", 3, 15.0, 1e10, false},
      {"code inf", 3, 15.0, kInf, false},
      {"code -inf", 3, 15.0, -kInf, false},
      // A code above the variable's categories but within the table.
      {"code 4 with bit 3 set", 3, 15.0, 4.0, true},
      {"code 4.99 with bit 3 set", 3, 15.0, 4.99, true},
      {"code 4 with bit 3 clear", 3, 7.0, 4.0, false},
      // Sets that are not whole numbers in 0 ... 2^32 - 1 read as empty.
      {"set -1", 3, -1.0, 1.0, false},
      {"set NaN", 3, kNaN, 1.0, false},
      {"set 2^32", 3, 4294967296.0, 1.0, false},
      {"set 1e30", 3, 1e30, 1.0, false},
      {"set inf", 3, kInf, 1.0, false},
      {"set 2^32 - 1, code 1", 3, 4294967295.0, 1.0, true},
      {"set 2^32 - 1, code 4", 3, 4294967295.0, 4.0, true},
  };
  for (const SplitCase &c : cases) {
    SCOPED_TRACE(c.what);
    const TreeSpec tree = splitOn(1, c.splitPoint);
    expectNodes(walkBoth(tree, {c.value}, 1, {c.categories}, 4), tree, {c.goesLeft ? 2 : 3});
  }
}

TEST(Predictors, SplitsOnVariablesWithoutCategoriesSendEveryValueRight) {
  // The packed set 1 would send code 1 left; it has no category to send
  // when the variable's count is below 1 or maxCategories is 1 or less.
  struct Case {
    int categories, maxCategories;
  };
  for (const Case c : {Case{0, 4}, Case{-2, 4}, Case{INT_MIN, 4}, Case{3, 1}, Case{3, 0}}) {
    SCOPED_TRACE(testing::Message()
                 << c.categories << " categories, maxCategories " << c.maxCategories);
    const TreeSpec tree = splitOn(1, 1.0);
    expectNodes(walkBoth(tree, {1.0, 1.5}, 1, {c.categories}, c.maxCategories), tree, {3, 3});
  }
}

TEST(Predictors, CategoriesPast32NeverGoLeft) {
  // 40 categories: only codes 1 ... 32 have a bit in the packed set.
  const TreeSpec tree = splitOn(1, 4294967295.0);
  expectNodes(walkBoth(tree, {1, 32, 33, 40}, 1, {40}, 40), tree, {2, 2, 3, 3});
}

TEST(Predictors, SetBitsAtOrAboveMaxCategoriesStayOutOfOtherRows) {
  // maxCategories 3. Slot 0 has every bit set; if its bits 3 ... 5 spilled
  // into row 1 (slot 2's row is row 2; slot 1 is terminal), or slot 5's past
  // the end of the table, codes would go left at slot 2, whose set is empty.
  TreeSpec tree;
  tree.status = {1, -1, 1, -1, -1, 1};
  tree.left = {3, 0, 4, 0, 0, 1};
  tree.right = {2, 0, 5, 0, 0, 1};
  tree.splitVar = {1, 0, 1, 0, 0, 1};
  tree.splitPoint = {4294967295.0, 0.0, 0.0, 0.0, 0.0, 4294967295.0};
  tree.nodeClass = {0, 2, 0, 4, 5, 0};
  tree.nodeValue = {0.0, 2.0, 0.0, 4.0, 5.0, 0.0};
  expectNodes(walkBoth(tree, {1, 2, 3, 4}, 1, {3}, 3), tree, {5, 5, 5, 2});
  // Row 1 of a terminal slot and unreachable slots: slot 1 as a split on a
  // categorical variable with an all-bits set must not leak into slot 2.
  tree.status[1] = 1;
  tree.splitVar[1] = 1;
  tree.splitPoint[1] = 4294967295.0;
  expectNodes(walkBoth(tree, {1, 2, 3}, 1, {3}, 3), tree, {5, 5, 5});
}

TEST(Predictors, UnreachableSlotsWithBadSplitVariablesAreHarmless) {
  TreeSpec tree = splitOn(1, 2.0);
  for (int bad : {0, -5, 2, 99, INT_MIN, INT_MAX}) {
    tree.status.push_back(1);
    tree.left.push_back(-3);
    tree.right.push_back(INT_MAX);
    tree.splitVar.push_back(bad);
    tree.splitPoint.push_back(4294967295.0);
    tree.nodeClass.push_back(0);
    tree.nodeValue.push_back(0.0);
  }
  expectNodes(walkBoth(tree, {1, 2, 3}, 1, {3}, 3), tree, {3, 2, 3});
}

TEST(Predictors, RootTerminalGivesEveryCaseNodeOne) {
  TreeSpec tree;
  tree.status = {-1};
  tree.left = {INT_MIN};
  tree.right = {99};
  tree.splitVar = {-4};
  tree.splitPoint = {kNaN};
  tree.nodeClass = {3};
  tree.nodeValue = {-0.0};
  expectNodes(walkBoth(tree, {kNaN, 1e300, -1, 0}, 1, {1}, 1), tree, {1, 1, 1, 1});
}

TEST(Predictors, NodeValuesReachPredictionsBitForBit) {
  for (double value : {-0.0, kInf, -kInf, naReal(), nanWithPayload(12345, true)}) {
    TreeSpec tree = splitOn(1, 0.0);
    tree.nodeValue[1] = value;
    tree.nodeValue[2] = -value;
    expectNodes(walkBoth(tree, {-1, 1}, 1, {1}, 1), tree, {2, 3});
  }
}

TEST(Predictors, IrregularDaughtersAndVariablesEndTheWalk) {
  // Cases go left, right, left; an irregular right side stops at case 1.
  struct Breach {
    const char *what;
    int rightDaughter;
    int splitVar;
    std::vector<int> expected;
  };
  const Breach breaches[] = {
      {"daughter 0", 0, 1, {2, kUnwritten, kUnwritten}},
      {"daughter above treeSize", 4, 1, {2, kUnwritten, kUnwritten}},
      {"daughter INT_MAX", INT_MAX, 1, {2, kUnwritten, kUnwritten}},
      {"negative daughter", -1, 1, {2, kUnwritten, kUnwritten}},
      {"cycle back to the root", 1, 1, {2, kUnwritten, kUnwritten}},
      {"split variable 0", 3, 0, {kUnwritten, kUnwritten, kUnwritten}},
      {"split variable past nVars", 3, 2, {kUnwritten, kUnwritten, kUnwritten}},
      {"split variable INT_MIN", 3, INT_MIN, {kUnwritten, kUnwritten, kUnwritten}},
  };
  for (const Breach &b : breaches) {
    SCOPED_TRACE(b.what);
    TreeSpec tree = splitOn(1, 0.5);
    tree.right[0] = b.rightDaughter;
    tree.splitVar[0] = b.splitVar;
    expectNodes(walkBoth(tree, {0, 1, 0}, 1, {1}, 1), tree, b.expected);
  }
}

TEST(Predictors, LongerCycleEndsTheWalk) {
  // Node 3 splits again and sends right-going cases back to node 1.
  TreeSpec tree;
  tree.status = {1, -1, 1, -1};
  tree.left = {2, 0, 4, 0};
  tree.right = {3, 0, 1, 0};
  tree.splitVar = {1, 0, 1, 0};
  tree.splitPoint = {0.5, 0.0, 1.5, 0.0};
  tree.nodeClass = {0, 2, 0, 4};
  tree.nodeValue = {0.0, 2.0, 0.0, 4.0};
  expectNodes(walkBoth(tree, {0, 1, 2, 0}, 1, {1}, 1), tree, {2, 4, kUnwritten, kUnwritten});
}

TEST(Predictors, TreeSizeBelowOneWritesNothing) {
  const TreeSpec tree = splitOn(1, 0.5);
  for (int treeSize : {0, -1, INT_MIN}) {
    SCOPED_TRACE(treeSize);
    expectNodes(walkBoth(tree, {0, 1}, 1, {3}, 3, treeSize), tree, {kUnwritten, kUnwritten});
  }
}

TEST(Predictors, NoCasesWritesNothing) {
  const TreeSpec tree = categoricalExampleTree();
  expectNodes(walkBoth(tree, {}, 2, {1, 3}, 4), tree, {});
  // A negative count walks no case either; the outputs have no room.
  ExactArray<double> caseData(0);
  ExactArray<int> status(tree.status), left(tree.left), right(tree.right), splitVar(tree.splitVar),
      nodeClass(tree.nodeClass), nCategories{1, 3}, pairs{2, 3, 0, 0, 4, 5, 0, 0, 0, 0}, outInt(0),
      outNode(0);
  ExactArray<double> splitPoint(tree.splitPoint), nodeValue(tree.nodeValue), outValue(0);
  predictClassTree(caseData.data(), -3, 2, pairs.data(), status.data(), splitPoint.data(),
                   splitVar.data(), nodeClass.data(), 5, nCategories.data(), 0, outInt.data(),
                   outNode.data(), 4);
  predictRegTree(caseData.data(), -3, 2, left.data(), right.data(), status.data(), outValue.data(),
                 splitPoint.data(), nodeValue.data(), splitVar.data(), 5, nCategories.data(), 4,
                 outNode.data());
}

TEST(Predictors, MaxCategoriesOneOrLessAndReservedCountDoNotMatter) {
  const TreeSpec tree = splitOn(2, 0.5);
  const std::vector<double> data = {0, 0, 0, 1, 1, kNaN};
  for (int maxCategories : {1, 0, -3, 5}) {
    for (int reserved : {0, -1, INT_MAX}) {
      SCOPED_TRACE(testing::Message() << maxCategories << " " << reserved);
      expectNodes(walkBoth(tree, data, 2, {1, 1}, maxCategories, std::nullopt, reserved), tree,
                  {2, 3, 3});
    }
  }
}

TEST(ZeroInt, ClearsExactlyCountEntries) {
  ExactArray<int> values{5, 6, 7, 8};
  zeroInt(values.data(), 0);
  EXPECT_EQ(values.toVector(), (std::vector<int>{5, 6, 7, 8}));
  zeroInt(values.data(), 3);
  EXPECT_EQ(values.toVector(), (std::vector<int>{0, 0, 0, 8}));
}

TEST(Predictors, AgreeWithReferenceWalkOnRandomTrees) {
  int walked = 0;
  for (std::uint64_t seed = 1; seed <= 200; ++seed) {
    ImportanceInput in = randomInput(seed, ForestKind::Regression, seed % 2 == 0);
    SCOPED_TRACE(testing::Message() << "seed " << seed << ": " << in.describe());
    const ExactArray<int> pairs = in.pairedChildren();
    for (int t = 0; t < in.nTrees; ++t) {
      const std::size_t o = static_cast<std::size_t>(t) * in.nodeCapacity;
      ExactArray<int> classes(in.nCases, kUnwritten), classNode(in.nCases, kUnwritten),
          regNode(in.nCases, kUnwritten);
      ExactArray<double> values(in.nCases, kUnwrittenValue);
      ImportanceInput work = in;
      ExactArray<int> workPairs = pairs;
      predictClassTree(work.caseData.data(), in.nCases, in.nVars, workPairs.data() + 2 * o,
                       work.nodeStatus.data() + o, work.splitPoint.data() + o,
                       work.splitVar.data() + o, work.nodeClass.data() + o, in.treeNodeCount[t],
                       work.nCategories.data(), in.reservedCount, classes.data(), classNode.data(),
                       in.maxCategories);
      predictRegTree(work.caseData.data(), in.nCases, in.nVars, work.leftChild.data() + o,
                     work.rightChild.data() + o, work.nodeStatus.data() + o, values.data(),
                     work.splitPoint.data() + o, work.nodeValue.data() + o,
                     work.splitVar.data() + o, in.treeNodeCount[t], work.nCategories.data(),
                     in.maxCategories, regNode.data());
      ASSERT_TRUE(work.sameAs(in));
      for (int i = 0; i < in.nCases; ++i) {
        const int slot = literalWalk(in.tree(t), in.treeNodeCount[t], in.variables(),
                                     in.caseData.data() + static_cast<std::size_t>(i) * in.nVars);
        ASSERT_GE(slot, 0) << "random trees are proper";
        ASSERT_EQ(classNode[i], slot + 1) << "tree " << t << " case " << i;
        ASSERT_EQ(regNode[i], slot + 1) << "tree " << t << " case " << i;
        ASSERT_EQ(classes[i], in.nodeClass[o + slot]);
        ASSERT_EQ(std::memcmp(&values[i], &in.nodeValue[o + slot], 8), 0);
        ++walked;
      }
    }
  }
  EXPECT_GT(walked, 5000);
}

}  // namespace
