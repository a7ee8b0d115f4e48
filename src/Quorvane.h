/*
 * Quorvane: grouped out-of-bag permutation importance for random forests.
 *
 * The routines the library exports under their undecorated names. The host
 * entry points take every argument as a pointer to the first element of a
 * host vector (R's .C interface, registered with their argument types); the
 * others take counts by value: they are C functions for C callers, which
 * other packages reach through R_GetCCallable (inst/include/QuorvaneAPI.h),
 * and .C does not reach them.
 *
 * Layouts shared by all routines:
 *   caseData   nCases x nVars doubles, case after case: case i, variable v
 *              (0-based) at i * nVars + v.
 *   inBag      nCases x nTrees ints, tree after tree: case i, tree t at
 *              t * nCases + i; 0 means out of bag.
 *   forest     nodeCapacity slots per tree, tree t's slots from t *
 *              nodeCapacity (childPairs: two per slot, from 2 * t *
 *              nodeCapacity); node number n (1-based, root 1) in slot n - 1.
 *   groups     groupSizes[g] members of group g in groupMembers, groups one
 *              after the other; members are 0-based variable indices.
 */
#ifndef QUORVANE_H
#define QUORVANE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Classification forests: importance[g] is the mean over trees with
 * out-of-bag cases of the rise in misclassification rate when group g is
 * block-permuted among the tree's out-of-bag cases. A call whose input
 * breaks a precondition writes NaN to every importance entry and nothing
 * else. */
void R_varImpGroup(double *importance, double *caseData, int *response, int *nCases, int *nVars,
                   int *nTrees, int *childPairs, int *nodeStatus, double *splitPoint, int *splitVar,
                   int *nodeClass, int *treeNodeCount, int *nCategories, int *maxCategories,
                   int *reservedCount, int *nGroups, int *groupSizes, int *maxGroupSize,
                   int *groupMembers, int *inBag, int *nodeCapacity);

/* Regression forests: as R_varImpGroup with the mean squared error. */
void R_varImpGroup_Reg(double *importance, double *caseData, double *response, int *nCases,
                       int *nVars, int *nTrees, int *leftChild, int *rightChild, int *nodeStatus,
                       double *splitPoint, int *splitVar, double *nodeValue, int *treeNodeCount,
                       int *nCategories, int *maxCategories, int *nGroups, int *groupSizes,
                       int *maxGroupSize, int *groupMembers, int *inBag, int *nodeCapacity);

/* Runs every case down one classification tree. A daughter number of 0
 * (or any other outside 1 ... treeSize) ends the call, leaving the outputs
 * of that case and the later ones as they were. reservedCount is not read. */
void predictClassTree(double *caseData, int nCases, int nVars, int *childPairs, int *nodeStatus,
                      double *splitPoint, int *splitVar, int *nodeClass, int treeSize,
                      int *nCategories, int reservedCount, int *predictedClass, int *terminalNode,
                      int maxCategories);

/* Runs every case down one regression tree. */
void predictRegTree(double *caseData, int nCases, int nVars, int *leftChild, int *rightChild,
                    int *nodeStatus, double *predictedValue, double *splitPoint, double *nodeValue,
                    int *splitVar, int treeSize, int *nCategories, int maxCategories,
                    int *terminalNode);

/* Sets values[0 ... count - 1] to 0. */
void zeroInt(int *values, int count);

/* Block-shuffles the cells marked 1 in cellMask among nOOB blocks of
 * groupSize values, one unif_rand draw per block. The caller brackets the
 * draws with GetRNGstate / PutRNGstate. */
void permuteOOBgroupByIndexes(double *caseData, int nCases, int nVars, int groupSize, int *cellMask,
                              int nOOB);

/* Block-shuffles variables firstVar ... firstVar + groupSize - 1 among the
 * cases out of bag for tree treeIndex, one draw per out-of-bag case. */
void permuteOOBgroup(double *caseData, int nCases, int nVars, int firstVar, int groupSize,
                     int treeIndex, int *inBag);

/* Host routines of the R interface: the work of R_varImpGroup and
 * R_varImpGroup_Reg over trees firstTree ... firstTree + treeCount - 1 only,
 * so that a long computation can run in chunks. The first 21 arguments are
 * those of the entry point, except that importance holds running sums that
 * are carried on, not reset. treesWithOOB counts, across chunks, the trees
 * that had out-of-bag cases; importance / treesWithOOB after the last chunk
 * equals the entry point's result bit for bit. treeIncrease receives
 * nGroups x treeCount error increases, tree after tree (NaN for a tree
 * without out-of-bag cases). status receives 0 on success, 1 for input that
 * breaks a precondition (a treesWithOOB that is negative, or that the
 * chunk's trees could take past 2^31 - 1, among them), 2 when memory could
 * not be obtained; on a non-zero status nothing else was written and no
 * draw was taken. */
void R_varImpGroupTrees(double *importance, double *caseData, int *response, int *nCases,
                        int *nVars, int *nTrees, int *childPairs, int *nodeStatus,
                        double *splitPoint, int *splitVar, int *nodeClass, int *treeNodeCount,
                        int *nCategories, int *maxCategories, int *reservedCount, int *nGroups,
                        int *groupSizes, int *maxGroupSize, int *groupMembers, int *inBag,
                        int *nodeCapacity, int *firstTree, int *treeCount, int *treesWithOOB,
                        double *treeIncrease, int *status);

void R_varImpGroupTrees_Reg(double *importance, double *caseData, double *response, int *nCases,
                            int *nVars, int *nTrees, int *leftChild, int *rightChild,
                            int *nodeStatus, double *splitPoint, int *splitVar, double *nodeValue,
                            int *treeNodeCount, int *nCategories, int *maxCategories, int *nGroups,
                            int *groupSizes, int *maxGroupSize, int *groupMembers, int *inBag,
                            int *nodeCapacity, int *firstTree, int *treeCount, int *treesWithOOB,
                            double *treeIncrease, int *status);

#ifdef __cplusplus
}
#endif

#endif
