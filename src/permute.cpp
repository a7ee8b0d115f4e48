// Out-of-bag permutation: a group's values shuffled among the out-of-bag
// cases of one tree, each case's values moving as one block.
#include "Quorvane.h"
#include "forest.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Values move as whole 64-bit words so that NaN payloads and -0.0 survive.
inline void copyValue(double *to, const double *from) { std::memcpy(to, from, sizeof(double)); }

void exchangeBlocks(double *blocks, int groupSize, int a, int b) {
  double *first = blocks + static_cast<std::int64_t>(a) * groupSize;
  double *second = blocks + static_cast<std::int64_t>(b) * groupSize;
  for (int k = groupSize - 1; k >= 0; --k) {
    double held;
    copyValue(&held, first + k);
    copyValue(first + k, second + k);
    copyValue(second + k, &held);
  }
}

std::int64_t countMarkedCells(const int *cellMask, std::int64_t nCells) {
  std::int64_t marked = 0;
  for (std::int64_t cell = 0; cell < nCells; ++cell) marked += cellMask[cell] == 1;
  return marked;
}

// The counts a masked permutation can honour: the gathered cells fit the
// buffer of nCases blocks, and every block the shuffle moves was gathered.
bool maskedCountsConsistent(int nCases, int groupSize, int nOOB, std::int64_t marked) {
  const std::int64_t capacity = static_cast<std::int64_t>(nCases) * groupSize;
  if (marked > (capacity > 0 ? capacity : 0)) return false;
  if (groupSize > 0 && nOOB > nCases) return false;
  return marked >= static_cast<std::int64_t>(nOOB) * groupSize;
}

}  // namespace

extern "C" void permuteOOBgroupByIndexes(double *caseData, int nCases, int nVars, int groupSize,
                                         int *cellMask, int nOOB) {
  const std::int64_t nCells =
      nCases > 0 && nVars > 0 ? static_cast<std::int64_t>(nCases) * nVars : 0;
  const std::int64_t marked = countMarkedCells(cellMask, nCells);
  if (!maskedCountsConsistent(nCases, groupSize, nOOB, marked)) return;

  double *blocks = nullptr;
  if (marked > 0) {
    blocks = static_cast<double *>(std::malloc(static_cast<std::size_t>(marked) * sizeof(double)));
    if (blocks == nullptr) return;
  }
  std::int64_t next = 0;
  for (std::int64_t cell = 0; cell < nCells; ++cell) {
    if (cellMask[cell] == 1) copyValue(blocks + next++, caseData + cell);
  }
  quorvane::blockShuffle(nOOB, groupSize,
                         [&](int a, int b) { exchangeBlocks(blocks, groupSize, a, b); });
  next = 0;
  for (std::int64_t cell = 0; cell < nCells; ++cell) {
    if (cellMask[cell] == 1) copyValue(caseData + cell, blocks + next++);
  }
  std::free(blocks);
}

extern "C" void permuteOOBgroup(double *caseData, int nCases, int nVars, int firstVar,
                                int groupSize, int treeIndex, int *inBag) {
  if (firstVar < 0 || treeIndex < 0) return;
  if (static_cast<std::int64_t>(firstVar) + groupSize > nVars) return;
  if (nCases <= 0) return;

  const int *column = inBag + static_cast<std::int64_t>(treeIndex) * nCases;
  const int width = groupSize > 0 ? groupSize : 0;
  double *blocks = nullptr;
  if (width > 0) {
    blocks = static_cast<double *>(std::malloc(static_cast<std::size_t>(nCases) *
                                               static_cast<std::size_t>(width) * sizeof(double)));
    if (blocks == nullptr) return;
  }
  const auto runOf = [&](int j) {
    return caseData + static_cast<std::int64_t>(j) * nVars + firstVar;
  };
  int count = 0;
  for (int j = 0; j < nCases; ++j) {
    if (column[j] != 0) continue;
    for (int k = 0; k < width; ++k)
      copyValue(blocks + static_cast<std::int64_t>(count) * width + k, runOf(j) + k);
    ++count;
  }
  quorvane::blockShuffle(count, groupSize,
                         [&](int a, int b) { exchangeBlocks(blocks, width, a, b); });
  int block = 0;
  for (int j = 0; j < nCases; ++j) {
    if (column[j] != 0) continue;
    for (int k = 0; k < width; ++k)
      copyValue(runOf(j) + k, blocks + static_cast<std::int64_t>(block) * width + k);
    ++block;
  }
  std::free(blocks);
}
