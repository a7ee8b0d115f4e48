#include "projected.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>

namespace quorvane {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Runs task(share, k, stop) for k = 0 ... nTasks - 1 on the package's
// parallel loop, each of `threads` shares taking the next task until none
// is left or the work is to stop (the share on the calling thread asks the
// host); `share` numbers the share running the task, 0 ... threads - 1.
// Returns false when the host asked to stop.
template <class Task>
bool runTasks(ParallelLoop &loop, int nTasks, int threads, Task task) {
  std::atomic<int> next{0};
  const int shares = std::max(1, std::min(threads, nTasks));
  return loop.run(
      shares, shares - 1,
      [&](int share, const StopCheck &stop) {
        for (int k = next++; k < nTasks && !stop(); k = next++) task(share, k, stop);
      },
      [] { return false; });
}

// The squared error of a prediction of case i: (y - p)^2, or for a
// probability forest (1 - p)^2 with p the share of the observed class.
double lossOf(const ProjectedResponse &response, int i, const double *prediction) {
  if (response.classCode == nullptr) {
    const double d = response.value[i] - prediction[0];
    return d * d;
  }
  const double miss = 1.0 - prediction[response.classCode[i] - 1];
  return miss * miss;
}

// The positions [begin, end) in ascending order.
void fillPositions(std::vector<int> &positions, int begin, int end) {
  positions.resize(static_cast<std::size_t>(end - begin));
  std::iota(positions.begin(), positions.end(), begin);
}

// A block of trees prepared at once is small enough to stay in the caches
// while every group walks it, yet has a tree for every thread to build,
// within a ceiling.
constexpr double kBlockBytesCeiling = 256.0 * 1024 * 1024;

}  // namespace

bool ProjectedResponse::valid(int nCases) const {
  if (classCode == nullptr) return value != nullptr;
  return classCodesInRange(classCode, nCases, nClasses);
}

void meanResponse(const ProjectedResponse &response, const int *bag, const int *first,
                  const int *last, double *out) {
  const int width = response.width();
  std::fill(out, out + width, 0.0);
  double weight = 0.0;
  for (const int *c = first; c != last; ++c) {
    const double w = static_cast<double>(bag[*c]);
    weight = weight + w;
    if (response.classCode == nullptr) {
      out[0] = out[0] + w * response.value[*c];
    } else {
      out[response.classCode[*c] - 1] += w;
    }
  }
  for (int k = 0; k < width; ++k) out[k] = out[k] / weight;
}

bool ProjectedTree::build(const Problem &problem, const ProjectedResponse &response, int t) {
  const TreeView tree = problem.tree(t);
  const auto size = static_cast<std::size_t>(tree.treeSize);
  width_ = response.width();
  std::vector<int> leafOrder(size, -1), firstLeaf(size, 0), endLeaf(size, 0);
  std::vector<char> seen(size, 0);
  nodes_.assign(size, Node());
  column_.assign(static_cast<std::size_t>(problem.nVars), -1);
  splitVariables_.clear();
  // Preorder, left daughter first; a node is pushed again, negated, to
  // close it once its subtree is done.
  std::vector<int> stack{0}, preorder;
  int leaves = 0;
  while (!stack.empty()) {
    const int top = stack.back();
    stack.pop_back();
    if (top < 0) {
      endLeaf[~top] = leaves;
      continue;
    }
    if (seen[top]) return false;
    seen[top] = 1;
    firstLeaf[top] = leaves;
    if (tree.isTerminal(top)) {
      leafOrder[top] = leaves++;
      endLeaf[top] = leaves;
      continue;
    }
    const int v = tree.splitVar[top] - 1;
    Node &node = nodes_[top];
    node.left = tree.daughter(top, true) - 1;
    node.right = tree.daughter(top, false) - 1;
    node.variable = v;
    node.numeric = tree.nCategories[v] == 1;
    node.point = tree.splitPoint[top];
    if (column_[v] < 0) {
      column_[v] = static_cast<int>(splitVariables_.size());
      splitVariables_.push_back(v);
    }
    preorder.push_back(top);
    stack.push_back(~top);
    stack.push_back(node.right);
    stack.push_back(node.left);
  }
  const int *bag = problem.inBagColumn(t);
  std::vector<int> leafOf(static_cast<std::size_t>(problem.nCases), -1);
  std::vector<int> start(static_cast<std::size_t>(leaves) + 1, 0);
  oobCase_.clear();
  oobLeaf_.clear();
  for (int i = 0; i < problem.nCases; ++i) {
    const auto valueOf = [&problem, i](int v) { return problem.value(i, v); };
    const auto categorical = [&tree](int slot, double x) {
      return categoricalSplitSendsLeft(tree, slot, x);
    };
    const int leaf = findTerminal(tree, 0, valueOf, categorical);
    if (leaf < 0) return false;
    if (bag[i] == 0) {
      oobCase_.push_back(i);
      oobLeaf_.push_back(leaf);
      continue;
    }
    leafOf[i] = leafOrder[leaf];
    ++start[leafOf[i] + 1];
  }
  for (int l = 0; l < leaves; ++l) start[l + 1] += start[l];
  cases_.assign(static_cast<std::size_t>(start[leaves]), 0);
  std::vector<int> fill(start.begin(), start.end() - 1);
  for (int i = 0; i < problem.nCases; ++i) {
    if (leafOf[i] >= 0) cases_[fill[leafOf[i]]++] = i;
  }
  indexSplits(preorder);
  leafBegin_ = std::move(firstLeaf);
  leafEnd_ = std::move(endLeaf);
  indexOutOfBag(leafOrder, leaves);
  copyColumns(problem);
  runBegin_.assign(size, 0);
  runEnd_.assign(size, 0);
  leafMean_.assign(size * width_, 0.0);
  for (std::size_t slot = 0; slot < size; ++slot) {
    if (!seen[slot]) continue;
    runBegin_[slot] = start[leafBegin_[slot]];
    runEnd_[slot] = start[leafEnd_[slot]];
    if (leafOrder[slot] >= 0) {
      meanResponse(response, bag, cases_.data() + runBegin_[slot], cases_.data() + runEnd_[slot],
                   leafMean_.data() + slot * width_);
    }
  }
  completeSplits(tree, preorder);
  return true;
}

// Gives each split what a split of a cell reads, in the node itself.
void ProjectedTree::completeSplits(const TreeView &tree, const std::vector<int> &preorder) {
  for (const int slot : preorder) {
    Node &node = nodes_[slot];
    node.column = column_[node.variable];
    node.missingLeft = tree.sendsMissingLeft(slot);
    node.leftInner = !nodes_[node.left].terminal();
    node.rightInner = !nodes_[node.right].terminal();
    node.inBag = Run{runBegin_[slot], runEnd_[node.left], runEnd_[slot]};
    node.outOfBag = Run{outOfBagBegin(slot), outOfBagEnd(node.left), outOfBagEnd(slot)};
  }
}

// The split nodes by variable, each variable's in preorder.
void ProjectedTree::indexSplits(const std::vector<int> &preorder) {
  splitStart_.assign(splitVariables_.size() + 1, 0);
  for (const int slot : preorder) ++splitStart_[column_[nodes_[slot].variable] + 1];
  for (std::size_t k = 1; k < splitStart_.size(); ++k) splitStart_[k] += splitStart_[k - 1];
  splitNodes_.resize(preorder.size());
  std::vector<int> fill(splitStart_.begin(), splitStart_.end() - 1);
  for (const int slot : preorder) splitNodes_[fill[column_[nodes_[slot].variable]]++] = slot;
}

// The out-of-bag cases by leaf in preorder, in ascending order within a
// leaf.
void ProjectedTree::indexOutOfBag(const std::vector<int> &leafOrder, int leaves) {
  oobStart_.assign(static_cast<std::size_t>(leaves) + 1, 0);
  for (const int leaf : oobLeaf_) ++oobStart_[leafOrder[leaf] + 1];
  for (int l = 0; l < leaves; ++l) oobStart_[l + 1] += oobStart_[l];
  oobByLeaf_.resize(oobLeaf_.size());
  std::vector<int> fill(oobStart_.begin(), oobStart_.end() - 1);
  for (std::size_t k = 0; k < oobLeaf_.size(); ++k) {
    oobByLeaf_[fill[leafOrder[oobLeaf_[k]]]++] = static_cast<int>(k);
  }
}

void ProjectedTree::copyColumns(const Problem &problem) {
  columns_.resize((cases_.size() + oobCase_.size()) * splitVariables_.size());
  double *value = columns_.data();
  for (const int v : splitVariables_) {
    for (const int i : cases_) *value++ = problem.value(i, v);
    for (const int k : oobByLeaf_) *value++ = problem.value(oobCase_[k], v);
  }
}

double ProjectedTree::bytesFor(const Problem &problem, int t) {
  const double size = problem.treeNodeCount[t];
  const double splitVariables = std::min<double>(problem.nVars, size);
  return 8.0 * (problem.nCases * (splitVariables + 2.0) + 4.0 * size) + 4.0 * problem.nVars;
}

ProjectedWalker::ProjectedWalker(const Problem &problem, const ProjectedResponse &response)
    : problem_(problem), response_(response), member_(static_cast<std::size_t>(problem.nVars), 0) {}

void ProjectedWalker::setGroup(int g) {
  std::fill(member_.begin(), member_.end(), 0);
  groupVariables_.assign(problem_.groupMembers + problem_.memberOffset[g],
                         problem_.groupMembers + problem_.memberOffset[g + 1]);
  for (int v : groupVariables_) member_[v] = 1;
}

// The group's splits in preorder, those below another dropped.
void ProjectedWalker::topGroupSplits(const ProjectedTree &tree) {
  groupSplits_.clear();
  for (const int v : groupVariables_) {
    if (tree.splitsOn(v))
      groupSplits_.insert(groupSplits_.end(), tree.splitsBegin(v), tree.splitsEnd(v));
  }
  std::sort(groupSplits_.begin(), groupSplits_.end(), [&tree](int a, int b) {
    return tree.leafBegin(a) != tree.leafBegin(b) ? tree.leafBegin(a) < tree.leafBegin(b)
                                                  : tree.leafEnd(a) > tree.leafEnd(b);
  });
  int coveredUpTo = 0;
  std::size_t kept = 0;
  for (const int slot : groupSplits_) {
    if (tree.leafBegin(slot) < coveredUpTo) continue;
    coveredUpTo = tree.leafEnd(slot);
    groupSplits_[kept++] = slot;
  }
  groupSplits_.resize(kept);
}

const std::vector<ProjectedWalker::Projection> &ProjectedWalker::project(
    int t, const ProjectedTree &tree) {
  projections_.clear();
  means_.clear();
  bag_ = problem_.inBagColumn(t);
  const TreeView view = problem_.tree(t);
  topGroupSplits(tree);
  for (const int start : groupSplits_) projectBelow(view, tree, start);
  std::sort(projections_.begin(), projections_.end(),
            [](const Projection &a, const Projection &b) { return a.index < b.index; });
  return projections_;
}

// The cells of the cases below `start` are taken depth first, so that the
// nodes of the cells waiting are a stack in nodes_.
void ProjectedWalker::projectBelow(const TreeView &view, const ProjectedTree &tree, int start) {
  if (tree.outOfBagBegin(start) == tree.outOfBagEnd(start)) return;
  fillPositions(outOfBag_, tree.outOfBagBegin(start), tree.outOfBagEnd(start));
  fillPositions(inBag_, tree.runBegin(start), tree.runEnd(start));
  spare_.resize(std::max(inBag_.size(), outOfBag_.size()));
  nodes_.assign(1, start);
  pending_.assign(
      1, Pending{Cell{0, static_cast<int>(inBag_.size()), 0, static_cast<int>(outOfBag_.size())}, 0,
                 1});
  while (!pending_.empty()) {
    const Pending next = pending_.back();
    pending_.pop_back();
    level_.assign(nodes_.begin() + next.nodesBegin, nodes_.begin() + next.nodesEnd);
    nodes_.resize(next.nodesBegin);
    splitLevel(view, tree, next.cell);
  }
}

// Splits a cell by every condition among level_'s nodes, one after the
// other, depth first; sides_ holds the sides of the cell being split at the
// conditions before it.
void ProjectedWalker::splitLevel(const TreeView &view, const ProjectedTree &tree,
                                 const Cell &cell) {
  conditions_.clear();
  for (const int slot : level_) {
    const ProjectedTree::Node &node = tree.node(slot);
    if (member_[node.variable] != 0) continue;
    conditions_.push_back(slot);
  }
  sides_.resize(conditions_.size());
  int levelMean = -1;
  splits_.assign(1, Split{cell, 0, false});
  while (!splits_.empty()) {
    const Split split = splits_.back();
    splits_.pop_back();
    if (split.next > 0) sides_[split.next - 1] = split.left;
    if (split.next == conditions_.size()) {
      closeLevel(tree, split.cell);
      continue;
    }
    const Cell &whole = split.cell;
    const Cell left = splitAt(view, tree, conditions_[split.next], whole);
    const Cell right{left.inEnd, whole.inEnd, left.outEnd, whole.outEnd};
    for (const bool goesLeft : {false, true}) {
      const Cell &part = goesLeft ? left : right;
      if (part.outBegin == part.outEnd) continue;
      if (part.inBegin == part.inEnd) {
        if (levelMean < 0) levelMean = meanOf(tree, cell);
        keep(tree, part, levelMean);
        continue;
      }
      splits_.push_back(Split{part, split.next + 1, goesLeft});
    }
  }
}

// A cell that agreed at every condition of its level goes on with the nodes
// of the next level it reaches, or keeps its in-bag cases when it reaches
// only leaves.
void ProjectedWalker::closeLevel(const ProjectedTree &tree, const Cell &cell) {
  const std::size_t nodesBegin = nodes_.size();
  std::size_t condition = 0;
  for (const int slot : level_) {
    const ProjectedTree::Node &node = tree.node(slot);
    const bool onGroup = member_[node.variable] != 0;
    const bool left = onGroup || sides_[condition] != 0;
    condition += !onGroup;
    if (left && node.leftInner) nodes_.push_back(node.left);
    if ((onGroup || !left) && node.rightInner) nodes_.push_back(node.right);
  }
  if (nodes_.size() == nodesBegin) {
    keep(tree, cell, meanOf(tree, cell));
    return;
  }
  pending_.push_back(Pending{cell, nodesBegin, nodes_.size()});
}

// Moves the cell's cases that go left at the condition to the front of its
// ranges and returns them as a cell; the rest follow.
ProjectedWalker::Cell ProjectedWalker::splitAt(const TreeView &view, const ProjectedTree &tree,
                                               int slot, const Cell &cell) {
  const ProjectedTree::Node &node = tree.node(slot);
  const double *values = tree.columnValues(node.column);
  const bool missingLeft = node.missingLeft;
  if (node.numeric) {
    const double point = node.point;
    return splitCell(node, values, cell, [point, missingLeft](double x) {
      return (x <= point) | ((x != x) & missingLeft);
    });
  }
  return splitCell(node, values, cell, [&view, slot, missingLeft](double x) {
    return categoricalSplitSendsLeft(view, slot, x) || (x != x && missingLeft);
  });
}

template <class SendsLeft>
ProjectedWalker::Cell ProjectedWalker::splitCell(const ProjectedTree::Node &node,
                                                 const double *values, const Cell &cell,
                                                 SendsLeft sendsLeft) {
  const int inMiddle = splitRange(inBag_, cell.inBegin, cell.inEnd, node.inBag, values, sendsLeft);
  const int outMiddle =
      splitRange(outOfBag_, cell.outBegin, cell.outEnd, node.outOfBag, values, sendsLeft);
  return Cell{cell.inBegin, inMiddle, cell.outBegin, outMiddle};
}

// Moves the positions [begin, end) that go left to the front, stably,
// without a branch per case: each position is written to both sides and
// the side it goes to advances. A position in the run takes its side from
// where it lies in the run, any other from its value.
template <class SendsLeft>
int ProjectedWalker::splitRange(std::vector<int> &positions, int begin, int end,
                                const ProjectedTree::Run &run, const double *values,
                                SendsLeft sendsLeft) {
  const auto runLength = static_cast<unsigned>(run.end - run.begin);
  int *front = positions.data() + begin;
  int *back = spare_.data();
  for (int k = begin; k < end; ++k) {
    const int position = positions[k];
    const bool inRun = static_cast<unsigned>(position - run.begin) < runLength;
    const bool valueLeft = sendsLeft(values[position]);
    const bool left = inRun ? position < run.middle : valueLeft;
    *front = position;
    *back = position;
    front += left;
    back += !left;
  }
  const auto middle = static_cast<int>(front - positions.data());
  std::copy(spare_.data(), back, front);
  return middle;
}

void ProjectedWalker::keep(const ProjectedTree &tree, const Cell &cell, int mean) {
  for (int k = cell.outBegin; k < cell.outEnd; ++k) {
    projections_.push_back(Projection{tree.outOfBagIndexAt(outOfBag_[k]), mean});
  }
}

// The weighted mean response of the cell's in-bag cases, in ascending
// order, as a new prediction.
int ProjectedWalker::meanOf(const ProjectedTree &tree, const Cell &cell) {
  kept_.clear();
  for (int k = cell.inBegin; k < cell.inEnd; ++k) kept_.push_back(tree.caseAt(inBag_[k]));
  std::sort(kept_.begin(), kept_.end());
  const auto mean = static_cast<int>(means_.size());
  means_.resize(means_.size() + static_cast<std::size_t>(response_.width()));
  meanResponse(response_, bag_, kept_.data(), kept_.data() + kept_.size(), means_.data() + mean);
  return mean;
}

namespace {

// The trees from `first` on that one block prepares: at least one, and
// more while they fit `cachedBytes` or until every thread has one.
int blockEnd(const Problem &problem, int first, int threads, double cachedBytes) {
  double bytes = ProjectedTree::bytesFor(problem, first);
  int last = first + 1;
  while (last < problem.nTrees) {
    const double next = bytes + ProjectedTree::bytesFor(problem, last);
    if (next > kBlockBytesCeiling || (next > cachedBytes && last - first >= threads)) break;
    bytes = next;
    ++last;
  }
  return last;
}

}  // namespace

ProjectedStatus projectedImportance(const Problem &problem, const ProjectedResponse &response,
                                    int threads, Host &host, ProjectedOutcome &outcome,
                                    double blockBytes) {
  const int nCases = problem.nCases, nTrees = problem.nTrees, nGroups = problem.nGroups;
  const int width = response.width();
  const auto cells = static_cast<std::size_t>(nCases) * width;
  const auto cell = [width](int i, int k) { return static_cast<std::size_t>(i) * width + k; };

  ParallelLoop loop([&host] { return host.interrupted(); }, &sharedTeam());
  // Each case's forest prediction: the mean of its out-of-bag trees' leaf
  // means, added in tree order; and per group and case, its projected
  // minus its own trees' predictions, over the trees in which the
  // projection changes anything, added in tree order.
  std::vector<double> baseSum(cells, 0.0);
  std::vector<int> treesOf(static_cast<std::size_t>(nCases), 0);
  std::vector<double> change(cells * nGroups, 0.0);
  outcome.treesWithOOB = 0;
  outcome.importance.assign(static_cast<std::size_t>(nGroups), kNaN);
  outcome.caseSd.assign(static_cast<std::size_t>(nGroups), kNaN);
  outcome.treeIncrease.assign(static_cast<std::size_t>(nTrees) * nGroups, kNaN);

  const int shares = std::max(1, threads);
  std::vector<std::unique_ptr<ProjectedWalker>> walkers(static_cast<std::size_t>(shares));
  std::vector<ProjectedTree> block;
  for (int first = 0; first < nTrees;) {
    const int last = blockEnd(problem, first, threads, blockBytes);
    block.resize(static_cast<std::size_t>(last - first));
    std::atomic<bool> proper{true};
    if (!runTasks(loop, last - first, threads, [&](int, int k, const StopCheck &) {
          if (!block[k].build(problem, response, first + k)) proper = false;
        }))
      return ProjectedStatus::kInterrupted;
    if (!proper) return ProjectedStatus::kNotATree;
    for (const ProjectedTree &tree : block) {
      const std::vector<int> &oob = tree.outOfBag();
      outcome.treesWithOOB += !oob.empty();
      for (std::size_t k = 0; k < oob.size(); ++k) {
        const double *mean = tree.leafMean(tree.outOfBagLeaves()[k]);
        for (int c = 0; c < width; ++c) baseSum[cell(oob[k], c)] += mean[c];
        ++treesOf[oob[k]];
      }
    }
    if (!runTasks(loop, nGroups, threads, [&](int share, int g, const StopCheck &stop) {
          if (!walkers[share]) walkers[share].reset(new ProjectedWalker(problem, response));
          ProjectedWalker &walker = *walkers[share];
          walker.setGroup(g);
          double *groupChange = change.data() + cells * g;
          for (int t = first; t < last && !stop(); ++t) {
            const ProjectedTree &tree = block[t - first];
            const std::vector<int> &oob = tree.outOfBag();
            if (oob.empty()) continue;
            double rise = 0.0;
            for (const ProjectedWalker::Projection &projection : walker.project(t, tree)) {
              const int i = oob[projection.index];
              const double *projected = walker.prediction(projection);
              const double *base = tree.leafMean(tree.outOfBagLeaves()[projection.index]);
              rise = rise + (lossOf(response, i, projected) - lossOf(response, i, base));
              for (int c = 0; c < width; ++c) groupChange[cell(i, c)] += projected[c] - base[c];
            }
            outcome.treeIncrease[static_cast<std::size_t>(g) * nTrees + t] =
                rise / static_cast<double>(oob.size());
          }
        }))
      return ProjectedStatus::kInterrupted;
    first = last;
  }
  block.clear();
  outcome.casesUsed =
      static_cast<int>(std::count_if(treesOf.begin(), treesOf.end(), [](int n) { return n > 0; }));

  // Each case's rise with the forest's out-of-bag predictions.
  const bool done = runTasks(loop, nGroups, threads, [&](int, int g, const StopCheck &) {
    const double *groupChange = change.data() + cells * g;
    std::vector<double> caseRise;
    caseRise.reserve(static_cast<std::size_t>(outcome.casesUsed));
    std::vector<double> own(static_cast<std::size_t>(width)), projected(own.size());
    for (int i = 0; i < nCases; ++i) {
      if (treesOf[i] == 0) continue;
      for (int c = 0; c < width; ++c) {
        own[c] = baseSum[cell(i, c)] / treesOf[i];
        projected[c] = (baseSum[cell(i, c)] + groupChange[cell(i, c)]) / treesOf[i];
      }
      caseRise.push_back(lossOf(response, i, projected.data()) - lossOf(response, i, own.data()));
    }
    if (caseRise.empty()) return;
    double sum = 0.0;
    for (double r : caseRise) sum = sum + r;
    const double mean = sum / static_cast<double>(caseRise.size());
    outcome.importance[g] = mean;
    if (caseRise.size() < 2) return;
    double squares = 0.0;
    for (double r : caseRise) squares = squares + (r - mean) * (r - mean);
    outcome.caseSd[g] = std::sqrt(squares / static_cast<double>(caseRise.size() - 1));
  });
  return done ? ProjectedStatus::kDone : ProjectedStatus::kInterrupted;
}

}  // namespace quorvane
