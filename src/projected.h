// Projected importance: each tree's prediction of an out-of-bag case with a
// group's splits projected out, without regrowing. The case travels down the
// tree together with the tree's in-bag cases: at a split on a variable of
// the group it goes down both branches, each receiving every in-bag case
// that arrived there; at any other split it goes to its side and only the
// in-bag cases on that side go on. The cases left are those on the case's
// side of every other split met on any branch; the prediction is their mean
// response weighted by their in-bag counts (class shares for a probability
// forest). Should no training case be left, the splits of the deepest level
// the case meets are dropped, level after level, until some are (see
// ProjectedWalker::project()).
//
// A case whose path meets no split on the group keeps its leaf's mean, so
// only the cases below a split on the group are projected. The in-bag cases
// that reach a node are those of the leaves below it, so each tree keeps its
// in-bag cases sorted by leaf in preorder: the cases reaching a node are one
// run of that order.
#ifndef QUORVANE_PROJECTED_H
#define QUORVANE_PROJECTED_H

#include "engine.h"
#include "prepared.h"

#include <vector>

namespace quorvane {

// The responses averaged: one number per case (regression) or a class code
// in 1 ... nClasses (probability forests).
struct ProjectedResponse {
  const double *value = nullptr;
  const int *classCode = nullptr;
  int nClasses = 0;

  int width() const { return classCode != nullptr ? nClasses : 1; }
  bool valid(int nCases) const;
};

// What the call returns, per group g: the forest-level rise of the
// out-of-bag error (importance[g]), the standard deviation over the cases of
// each case's rise (caseSd[g]), and the per-tree rises (treeIncrease, trees
// in rows, NaN for a tree without out-of-bag cases); casesUsed counts the
// cases out of bag in some tree, treesWithOOB the trees with such cases.
struct ProjectedOutcome {
  std::vector<double> importance, caseSd, treeIncrease;
  int casesUsed = 0;
  int treesWithOOB = 0;
};

enum class ProjectedStatus { kDone, kInterrupted, kNotATree };

// Computes every group's projected importance on up to `threads` threads,
// one group at a time on each; every number is formed on one thread in a
// fixed order, so none depends on the number of threads. The host is asked
// about interrupts on the calling thread, about every 20 ms. `problem` must
// have passed check(). Throws what a thread threw (std::bad_alloc when the
// scratch cannot be had), after every thread has ended.
//
// The trees are prepared in blocks, each block's trees walked for every
// group before the next block is prepared: one tree per thread, more while
// the block stays within `blockBytes` (so that it stays in the caches), at
// most 256 MB but at least one tree. The result does not depend on the
// blocks. Memory: per tree of a block its cases with their values of the
// variables it splits on, its out-of-bag cases with their leaves and the
// leaf means; per group one value per case and class.
constexpr double kProjectedBlockBytes = 1024.0 * 1024.0;
ProjectedStatus projectedImportance(const Problem &problem, const ProjectedResponse &response,
                                    int threads, Host &host, ProjectedOutcome &outcome,
                                    double blockBytes = kProjectedBlockBytes);

// What one tree keeps for the projections: its nodes, its in-bag cases by
// leaf in preorder with each node's run of them, its out-of-bag cases in
// ascending order with their leaves and by leaf in preorder with each
// node's run of them, the values of every case of the variables the tree
// splits on, variable by variable, in leaf order (the cases a projection
// splits are runs of that order, so a split reads their values from nearby
// memory), each leaf's weighted mean response, and which variables it
// splits on.
class ProjectedTree {
 public:
  // The positions [begin, end) of the cases below a node, those below its
  // left daughter ending at `middle`.
  struct Run {
    int begin = 0, middle = 0, end = 0;
  };
  // A node as the walks read it, its daughters, split and runs side by
  // side: `variable` is -1 at a leaf; `column` indexes columnValues().
  struct Node {
    int left = -1, right = -1;
    int variable = -1;
    int column = -1;
    bool numeric = true;
    bool missingLeft = false;
    bool leftInner = false, rightInner = false;
    double point = 0.0;
    Run inBag, outOfBag;

    bool terminal() const { return variable < 0; }
  };

  // False when a node is reached on two paths or a walk leaves the tree.
  bool build(const Problem &problem, const ProjectedResponse &response, int t);

  // The cases are addressed by their position in leaf order, the in-bag
  // ones first: a node's in-bag cases are the positions [runBegin(slot),
  // runEnd(slot)), its out-of-bag ones [outOfBagBegin(slot),
  // outOfBagEnd(slot)), all above those of any in-bag case.
  const Node &node(int slot) const { return nodes_[slot]; }
  int runBegin(int slot) const { return runBegin_[slot]; }
  int runEnd(int slot) const { return runEnd_[slot]; }
  int caseAt(int position) const { return cases_[position]; }
  int outOfBagBegin(int slot) const { return inBagCount() + oobStart_[leafBegin_[slot]]; }
  int outOfBagEnd(int slot) const { return inBagCount() + oobStart_[leafEnd_[slot]]; }
  // The index into outOfBag() of the out-of-bag case at a position.
  int outOfBagIndexAt(int position) const { return oobByLeaf_[position - inBagCount()]; }
  // The values of the tree's column `column` (Node::column), by position.
  const double *columnValues(int column) const {
    return columns_.data() + static_cast<std::size_t>(column) * (cases_.size() + oobCase_.size());
  }
  const double *leafMean(int slot) const { return leafMean_.data() + slot * width_; }
  const std::vector<int> &outOfBag() const { return oobCase_; }
  const std::vector<int> &outOfBagLeaves() const { return oobLeaf_; }
  bool splitsOn(int v) const { return column_[v] >= 0; }
  // The nodes that split on variable v, in preorder.
  const int *splitsBegin(int v) const { return splitNodes_.data() + splitStart_[column_[v]]; }
  const int *splitsEnd(int v) const { return splitNodes_.data() + splitStart_[column_[v] + 1]; }
  // The leaves below a node are [leafBegin(slot), leafEnd(slot)) in
  // preorder: a node lies below another when its range lies in the other's.
  int leafBegin(int slot) const { return leafBegin_[slot]; }
  int leafEnd(int slot) const { return leafEnd_[slot]; }

  // An upper bound of the bytes build() keeps for tree t.
  static double bytesFor(const Problem &problem, int t);

 private:
  void copyColumns(const Problem &problem);
  void indexSplits(const std::vector<int> &preorder);
  void indexOutOfBag(const std::vector<int> &leafOrder, int leaves);
  void completeSplits(const TreeView &tree, const std::vector<int> &preorder);
  int inBagCount() const { return static_cast<int>(cases_.size()); }

  int width_ = 1;
  std::vector<int> cases_, runBegin_, runEnd_, oobCase_, oobLeaf_, column_, splitVariables_;
  std::vector<int> splitNodes_, splitStart_, leafBegin_, leafEnd_, oobByLeaf_, oobStart_;
  std::vector<double> leafMean_, columns_;
  std::vector<Node> nodes_;
};

// The weighted mean response of the cases in [first, last), in their order,
// weighted by their in-bag counts in `bag`, into out (width values).
void meanResponse(const ProjectedResponse &response, const int *bag, const int *first,
                  const int *last, double *out);

// One group's projections with its flags and scratch, for one thread.
//
// The training cases kept for an out-of-bag case x are those that agree
// with x at every condition (split off the group) x meets down to some
// depth, and such a case meets, down to that depth, the same nodes and
// conditions as x. So the cases below a first split on the group, in-bag
// and out-of-bag together, are split level by level into cells of cases
// that agreed at every condition so far, and each cell walks its nodes
// once for all its cases. A cell left without out-of-bag cases is dropped;
// the out-of-bag cases of a cell left without in-bag cases keep the in-bag
// cases of the cell they were in when their level began, the deepest level
// down to which some agree with them; those of a cell whose nodes are all
// leaves keep its in-bag cases.
class ProjectedWalker {
 public:
  ProjectedWalker(const Problem &problem, const ProjectedResponse &response);

  void setGroup(int g);
  // An out-of-bag case of the tree whose path meets a split on the group:
  // its index into the tree's outOfBag(), and where its projected
  // prediction lies for prediction().
  struct Projection {
    int index;
    int mean;
  };
  // Tree t's out-of-bag cases whose paths meet a split on the group, in
  // ascending order, each with its projected prediction.
  const std::vector<Projection> &project(int t, const ProjectedTree &tree);
  // The width values of a projection's prediction, valid until the next
  // project().
  const double *prediction(const Projection &projection) const {
    return means_.data() + projection.mean;
  }

 private:
  // Cases that agreed at every condition so far: the in-bag positions
  // [inBegin, inEnd) of inBag_ and the out-of-bag ones [outBegin, outEnd)
  // of outOfBag_.
  struct Cell {
    int inBegin, inEnd, outBegin, outEnd;
  };
  // A cell waiting for its level: its nodes, none a leaf, are
  // [nodesBegin, nodesEnd) of nodes_.
  struct Pending {
    Cell cell;
    std::size_t nodesBegin, nodesEnd;
  };
  // A cell split by the conditions of its level before `next`, having
  // gone left at the one before `next` when `left`.
  struct Split {
    Cell cell;
    std::size_t next;
    bool left;
  };

  void topGroupSplits(const ProjectedTree &tree);
  void projectBelow(const TreeView &view, const ProjectedTree &tree, int start);
  void splitLevel(const TreeView &view, const ProjectedTree &tree, const Cell &cell);
  void closeLevel(const ProjectedTree &tree, const Cell &cell);
  Cell splitAt(const TreeView &view, const ProjectedTree &tree, int slot, const Cell &cell);
  template <class SendsLeft>
  Cell splitCell(const ProjectedTree::Node &node, const double *values, const Cell &cell,
                 SendsLeft sendsLeft);
  template <class SendsLeft>
  int splitRange(std::vector<int> &positions, int begin, int end, const ProjectedTree::Run &run,
                 const double *values, SendsLeft sendsLeft);
  void keep(const ProjectedTree &tree, const Cell &cell, int mean);
  int meanOf(const ProjectedTree &tree, const Cell &cell);

  const Problem &problem_;
  ProjectedResponse response_;
  std::vector<char> member_;
  std::vector<int> groupVariables_, groupSplits_;
  std::vector<Projection> projections_;
  std::vector<double> means_;
  const int *bag_ = nullptr;
  std::vector<int> inBag_, outOfBag_, spare_;
  std::vector<int> nodes_, level_;
  std::vector<Pending> pending_;
  std::vector<Split> splits_;
  // The splits off the group among a level's nodes: a case below one takes
  // its side from its position, without reading its value; any other case's
  // value is compared.
  std::vector<int> conditions_;
  std::vector<char> sides_;
  std::vector<int> kept_;
};

}  // namespace quorvane

#endif
