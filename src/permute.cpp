// Out-of-bag permutations of the .C interface: a group's values gathered
// from the case matrix as consecutive blocks, arranged by the engine's block
// shuffle with R's generator drawn in place (HostDraws, shuffle.h), and
// scattered back, block k receiving the values of block arrangement[k].
#include "Quorvane.h"
#include "shuffle.h"

#include <cstdint>
#include <cstring>
#include <exception>
#include <numeric>
#include <vector>

namespace {

using quorvane::Index;

// Values move as whole 64-bit words so that NaN payloads and -0.0 survive.
inline void copyValue(double *to, const double *from) { std::memcpy(to, from, sizeof(double)); }

// The gathered values and the arrangement of their first nBlocks blocks of
// `width` values; values past those blocks keep their places.
class ArrangedBlocks {
 public:
  // Obtains the scratch; false when it cannot be had.
  bool reserve(Index nValues, int nBlocks) {
    try {
      values_.resize(static_cast<std::size_t>(nValues));
      arrangement_.resize(static_cast<std::size_t>(nBlocks));
    } catch (const std::exception &) {
      return false;
    }
    return true;
  }

  double *value(Index k) { return values_.data() + k; }

  // The block shuffle of the blocks, one draw per block.
  void shuffle(int width) {
    width_ = width;
    std::iota(arrangement_.begin(), arrangement_.end(), 0);
    quorvane::HostDraws draws;
    draws.arrange(0, 0, static_cast<int>(arrangement_.size()), arrangement_.data());
  }

  // The value that the k-th gathered position receives.
  const double *arrived(Index k) const {
    const Index arranged = static_cast<Index>(arrangement_.size()) * width_;
    if (k >= arranged) return values_.data() + k;
    return values_.data() + static_cast<Index>(arrangement_[k / width_]) * width_ + k % width_;
  }

 private:
  std::vector<double> values_;
  std::vector<int> arrangement_;
  int width_ = 1;
};

Index countMarkedCells(const int *cellMask, Index nCells) {
  Index marked = 0;
  for (Index cell = 0; cell < nCells; ++cell) marked += cellMask[cell] == 1;
  return marked;
}

// The counts a masked permutation can honour: the gathered cells fit the
// room of nCases blocks, and every block the shuffle moves was gathered.
bool maskedCountsConsistent(int nCases, int groupSize, int nOOB, Index marked) {
  const Index capacity = static_cast<Index>(nCases) * groupSize;
  if (marked > (capacity > 0 ? capacity : 0)) return false;
  if (groupSize > 0 && nOOB > nCases) return false;
  return marked >= static_cast<Index>(nOOB) * groupSize;
}

// A group without members moves nothing, yet takes its draws.
void drawWithoutMoving(int nBlocks) {
  quorvane::HostDraws draws;
  draws.skip(0, 0, nBlocks);
}

}  // namespace

extern "C" void permuteOOBgroupByIndexes(double *caseData, int nCases, int nVars, int groupSize,
                                         int *cellMask, int nOOB) {
  const Index nCells = nCases > 0 && nVars > 0 ? static_cast<Index>(nCases) * nVars : 0;
  const Index marked = countMarkedCells(cellMask, nCells);
  if (!maskedCountsConsistent(nCases, groupSize, nOOB, marked)) return;
  // Consistent counts with groupSize <= 0 mark no cell.
  if (groupSize <= 0) {
    drawWithoutMoving(nOOB);
    return;
  }

  ArrangedBlocks blocks;
  if (!blocks.reserve(marked, nOOB > 0 ? nOOB : 0)) return;
  Index next = 0;
  for (Index cell = 0; cell < nCells; ++cell) {
    if (cellMask[cell] == 1) copyValue(blocks.value(next++), caseData + cell);
  }
  blocks.shuffle(groupSize);
  next = 0;
  for (Index cell = 0; cell < nCells; ++cell) {
    if (cellMask[cell] == 1) copyValue(caseData + cell, blocks.arrived(next++));
  }
}

extern "C" void permuteOOBgroup(double *caseData, int nCases, int nVars, int firstVar,
                                int groupSize, int treeIndex, int *inBag) {
  if (firstVar < 0 || treeIndex < 0) return;
  if (static_cast<Index>(firstVar) + groupSize > nVars) return;
  if (nCases <= 0) return;

  const int *column = inBag + static_cast<Index>(treeIndex) * nCases;
  int nOOB = 0;
  for (int j = 0; j < nCases; ++j) nOOB += column[j] == 0;
  if (groupSize <= 0) {
    drawWithoutMoving(nOOB);
    return;
  }

  ArrangedBlocks blocks;
  if (!blocks.reserve(static_cast<Index>(nOOB) * groupSize, nOOB)) return;
  const auto runOf = [&](int j) { return caseData + static_cast<Index>(j) * nVars + firstVar; };
  Index next = 0;
  for (int j = 0; j < nCases; ++j) {
    if (column[j] != 0) continue;
    for (int k = 0; k < groupSize; ++k) copyValue(blocks.value(next++), runOf(j) + k);
  }
  blocks.shuffle(groupSize);
  next = 0;
  for (int j = 0; j < nCases; ++j) {
    if (column[j] != 0) continue;
    for (int k = 0; k < groupSize; ++k) copyValue(runOf(j) + k, blocks.arrived(next++));
  }
}
