// Plain, slow versions of what the library computes, for the fuzz target to
// compare against bit for bit.
#ifndef QUORVANE_FUZZ_REFERENCE_H
#define QUORVANE_FUZZ_REFERENCE_H

#include "forest_input.h"

#include <cstdint>
#include <vector>

namespace fuzz {

// The terminal slot a case reaches, or -1 when its walk meets a split
// variable or daughter outside the tree, or goes round a cycle. At a
// categorical split a code outside 1 ... maxCategories, or above 32, and a
// packed set that is not a whole number in 0 ... 2^32 - 1 send the case right.
int referenceWalk(const TreeArrays &tree, int treeSize, const VariableInfo &vars,
                  const double *row);

// The block shuffle on blocks of width groupSize, from the given draws
// starting at draws[next], which is advanced by one per block.
void replayBlockShuffle(std::vector<double> &blocks, int nBlocks, int groupSize,
                        const std::vector<double> &draws, std::size_t &next);

// The group importance of trees firstTree ... firstTree + treeCount - 1 the
// literal way: each group's cells of the out-of-bag cases gathered, block-
// shuffled with the given draws, scattered into a copy of the case matrix,
// and every out-of-bag case walked again. Adds each tree's error increases
// to sums in tree order, counts the trees with out-of-bag cases in
// treesWithOOB and writes each tree's increases (NaN without out-of-bag
// cases) to treeIncrease when it is not null. The input must be one the
// entry points accept.
void literalImportance(EntryInput &x, int firstTree, int treeCount,
                       const std::vector<double> &draws, double *sums, int &treesWithOOB,
                       double *treeIncrease);

}  // namespace fuzz

#endif
