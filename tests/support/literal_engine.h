// The literal engine: plain, slow versions of what the library computes,
// written from the rules of the node arrays and the block shuffle alone (no
// library code), for the native suite and the fuzz target to compare
// against bit for bit.
#ifndef QUORVANE_LITERAL_ENGINE_H
#define QUORVANE_LITERAL_ENGINE_H

#include "importance_input.h"

#include <functional>
#include <vector>

// The draws of a block shuffle, one per block in the order the library
// takes them: R's generator itself, or a log of the draws a call took.
using DrawSource = std::function<double()>;

// Reads the logged draws from the first on.
DrawSource drawsFrom(const std::vector<double> &log);

// The terminal slot a case reaches, or -1 when its walk meets a split
// variable or daughter outside the tree, or goes round a cycle. At a
// categorical split a code outside 1 ... maxCategories, or above 32, and a
// packed set that is not a whole number in 0 ... 2^32 - 1 send the case
// right, and so does every code when maxCategories is below 2. A missing
// value (any NaN) goes where the tree's missingLeft says, else right.
int literalWalk(const TreeArrays &tree, int treeSize, const VariableInfo &vars, const double *row);

// The block shuffle on nBlocks blocks of width groupSize: from the last
// block to the first, one draw each, exchanging the block with the one the
// draw picks.
void replayBlockShuffle(std::vector<double> &blocks, int nBlocks, int groupSize,
                        const DrawSource &draw);

// The group importance of trees firstTree ... firstTree + treeCount - 1 the
// literal way: each group's cells of the out-of-bag cases gathered, block-
// shuffled with the given draws, scattered into a copy of the case matrix,
// and every out-of-bag case walked again. Adds each tree's error increases
// to sums in tree order, counts the trees with out-of-bag cases in
// treesWithOOB and writes each tree's increases (NaN without out-of-bag
// cases) to treeIncrease, tree after tree, when it is not null. The input
// must be one the entry points accept; it is not changed.
void literalImportance(ImportanceInput &x, int firstTree, int treeCount, const DrawSource &draw,
                       double *sums, int &treesWithOOB, double *treeIncrease);

#endif
