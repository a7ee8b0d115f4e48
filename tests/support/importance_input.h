// The complete argument set of one entry-point call, held in exact-length
// arrays, what the native suite, the fuzz target and the literal engine
// read it through (tree views, out-of-bag counts, draws), and builders of
// hand-written trees for small fixtures.
#ifndef QUORVANE_IMPORTANCE_INPUT_H
#define QUORVANE_IMPORTANCE_INPUT_H

#include "exact_array.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

enum class ForestKind { Classification, Regression };

// One tree's per-slot arrays, daughters read at left[slot * stride]; the
// node outputs of the other forest kind are null.
struct TreeArrays {
  int *left = nullptr;
  int *right = nullptr;
  int stride = 1;
  int *status = nullptr;
  double *point = nullptr;
  int *var = nullptr;
  int *nodeClass = nullptr;
  double *nodeValue = nullptr;
  // Nonzero where the split sends missing values left; null: right everywhere.
  const std::uint8_t *missingLeft = nullptr;
};

// What the per-variable arrays tell a tree generator and a walk.
struct VariableInfo {
  int nVars = 0;
  const int *nCategories = nullptr;
  int maxCategories = 1;
};

struct ImportanceInput {
  ForestKind kind = ForestKind::Classification;
  int nCases = 0;
  int nVars = 1;
  int nTrees = 0;
  int nodeCapacity = 1;
  int maxCategories = 1;
  int reservedCount = 0;
  int nGroups = 0;
  int maxGroupSize = 0;
  ExactArray<double> caseData;
  ExactArray<int> classResponse;     // classification
  ExactArray<double> valueResponse;  // regression
  // Daughters per slot; a classification call passes them interleaved as
  // childPairs (see pairedChildren).
  ExactArray<int> leftChild, rightChild;
  ExactArray<int> nodeStatus;
  ExactArray<double> splitPoint;
  ExactArray<int> splitVar;
  ExactArray<int> nodeClass;
  ExactArray<double> nodeValue;
  ExactArray<int> treeNodeCount;
  ExactArray<int> nCategories;
  ExactArray<int> groupSizes;
  ExactArray<int> groupMembers;
  ExactArray<int> inBag;
  // Per slot, nonzero where a split sends missing values left; empty for
  // the entry points, which send them right everywhere.
  std::vector<std::uint8_t> missingLeft;

  bool regression() const { return kind == ForestKind::Regression; }
  ExactArray<int> pairedChildren() const;
  // Tree t's slots; node outputs the input does not hold are null.
  TreeArrays tree(int t);
  VariableInfo variables() const;
  // Every array and count equal, caseData excepted when asked.
  bool sameAs(const ImportanceInput &other, bool compareCaseData = true) const;
  std::string describe() const;
};

// Out-of-bag cases of tree t, trees with at least one, and the draws a
// call over trees firstTree ... firstTree + treeCount - 1 takes.
int outOfBagCount(const ImportanceInput &input, int t);
int treesWithOOB(const ImportanceInput &input);
long expectedDraws(const ImportanceInput &input);
long expectedDraws(const ImportanceInput &input, int firstTree, int treeCount);

// One tree given slot by slot (slot s holds node number s + 1). Terminal
// slots have status -1; their other entries are never read.
struct TreeSpec {
  std::vector<int> status;
  std::vector<int> left, right;
  std::vector<int> splitVar;
  std::vector<double> splitPoint;
  std::vector<int> nodeClass;
  std::vector<double> nodeValue;
};

// A numeric stump: variable `var` (1-based) <= threshold goes left.
TreeSpec stump(int var, double threshold, int leftClass, int rightClass, double leftValue,
               double rightValue);

// Lays the trees out in slots of nodeCapacity, unused slots filled with
// garbage that a correct walk never reads.
void setForest(ImportanceInput &input, const std::vector<TreeSpec> &trees, int nodeCapacity);
// Sets the group lists; maxGroupSize is the largest size unless given.
void setGroups(ImportanceInput &input, const std::vector<std::vector<int>> &groups,
               std::optional<int> maxGroupSize = std::nullopt);

// NaN bit patterns used in data: R's NA (a signalling NaN) and quiet NaNs
// with a payload.
double naReal();
double nanWithPayload(std::uint64_t payload, bool negative = false);

#endif
