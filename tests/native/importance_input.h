// The complete argument set of one entry-point call, held in exact-length
// arrays, plus builders: hand-written trees for small fixtures and random
// forests for the comparisons with the literal engine.
#ifndef QUORVANE_IMPORTANCE_INPUT_H
#define QUORVANE_IMPORTANCE_INPUT_H

#include "exact_array.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

enum class ForestKind { Classification, Regression };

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

  ExactArray<int> pairedChildren() const;
  // Every array and count equal, caseData excepted when asked.
  bool sameAs(const ImportanceInput &other, bool compareCaseData = true) const;
  std::string describe() const;
};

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

// A random, valid forest call. `irregular` adds input that the library
// defines but a forest grower would not produce: category codes and packed
// sets out of range, NaN thresholds, unreachable slots, nodes shared by two
// parents, odd split status values, spare maxCategories and maxGroupSize. `large` grows up to 300
// cases, 30 variables and trees of up to 201 nodes in place of a few dozen.
ImportanceInput randomInput(std::uint64_t seed, ForestKind kind, bool irregular,
                            bool large = false);

// Trees with at least one out-of-bag case, and the draws a call takes.
int treesWithOOB(const ImportanceInput &input);
long expectedDraws(const ImportanceInput &input);

// NaN bit patterns used in data: R's NA (a signalling NaN) and quiet NaNs
// with a payload.
double naReal();
double nanWithPayload(std::uint64_t payload, bool negative = false);

#endif
