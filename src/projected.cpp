#include "projected.h"

#include <algorithm>
#include <climits>
#include <atomic>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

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

// Whether the split at slot sends a value left, as splitSendsLeft() decides
// it, with the split's kind and point read from the projection's own copy.
bool sendsLeft(const TreeView &tree, int slot, bool numeric, double point, double x) {
  const bool left = numeric ? x <= point : categoricalSplitSendsLeft(tree, slot, x);
  return left || (x != x && tree.sendsMissingLeft(slot));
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
  copyColumns(problem);
  indexSplits(preorder);
  leafBegin_ = std::move(firstLeaf);
  leafEnd_ = std::move(endLeaf);
  indexOutOfBag(leafOrder, leaves);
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
  return true;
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
  columns_.resize(cases_.size() * splitVariables_.size());
  double *value = columns_.data();
  for (const int v : splitVariables_) {
    for (const int i : cases_) *value++ = problem.value(i, v);
  }
}

double ProjectedTree::bytesFor(const Problem &problem, int t) {
  const double inBag = problem.nCases - problem.outOfBagCount(t);
  const double size = problem.treeNodeCount[t];
  const double splitVariables = std::min<double>(problem.nVars, size);
  return 8.0 * (inBag * splitVariables + 2.0 * problem.nCases + 4.0 * size) + 4.0 * problem.nVars;
}

ProjectedWalker::ProjectedWalker(const Problem &problem, const ProjectedResponse &response)
    : problem_(problem), response_(response), member_(static_cast<std::size_t>(problem.nVars), 0) {}

void ProjectedWalker::setGroup(int g) {
  std::fill(member_.begin(), member_.end(), 0);
  groupVariables_.assign(problem_.groupMembers + problem_.memberOffset[g],
                         problem_.groupMembers + problem_.memberOffset[g + 1]);
  for (int v : groupVariables_) member_[v] = 1;
}

// The group's splits in preorder; those below another are dropped, and the
// out-of-bag cases below each one left start there.
const std::vector<ProjectedWalker::Query> &ProjectedWalker::queries(const ProjectedTree &tree) {
  groupSplits_.clear();
  queries_.clear();
  for (const int v : groupVariables_) {
    if (tree.splitsOn(v))
      groupSplits_.insert(groupSplits_.end(), tree.splitsBegin(v), tree.splitsEnd(v));
  }
  if (groupSplits_.empty()) return queries_;
  std::sort(groupSplits_.begin(), groupSplits_.end(), [&tree](int a, int b) {
    return tree.leafBegin(a) != tree.leafBegin(b) ? tree.leafBegin(a) < tree.leafBegin(b)
                                                  : tree.leafEnd(a) > tree.leafEnd(b);
  });
  int coveredUpTo = 0;
  for (const int slot : groupSplits_) {
    if (tree.leafBegin(slot) < coveredUpTo) continue;
    coveredUpTo = tree.leafEnd(slot);
    for (int k = tree.outOfBagBegin(slot); k < tree.outOfBagEnd(slot); ++k) {
      queries_.push_back(Query{tree.outOfBagByLeaf()[k], slot});
    }
  }
  std::sort(queries_.begin(), queries_.end(),
            [](const Query &a, const Query &b) { return a.index < b.index; });
  return queries_;
}

// The nodes the case reaches below `start`, level by level (left first),
// each with its depth below start; the splits off the group among them are
// the conditions, in order of depth. A training case on the case's side of
// every condition of depth at most d has a path that stays among the
// reached nodes down to depth d + 1, so it lies in the run of a reached leaf
// or of the daughter off the case's side of a condition deeper than d (the
// candidates for d; at depth 0 every case that reaches `start`). Starting
// with every condition, the deepest level is dropped until some candidate
// passes the conditions left: the reached leaves' cases are tested first,
// and dropping level d + 1 adds the runs off the case's side of its
// conditions, which fail there. Each candidate is tested once, for the depth
// of the first condition it fails.
void ProjectedWalker::keepCases(const TreeView &tree, const ProjectedTree &runs, int start, int i) {
  reached_.assign(1, Reached{start, 0});
  conditions_.clear();
  candidates_.clear();
  for (std::size_t k = 0; k < reached_.size(); ++k) {
    const Reached reached = reached_[k];
    const ProjectedTree::Node &node = runs.node(reached.slot);
    if (node.terminal()) continue;
    const bool onGroup = member_[node.variable] != 0;
    const bool left = onGroup || sendsLeft(tree, reached.slot, node.numeric, node.point,
                                           problem_.value(i, node.variable));
    if (!onGroup) {
      conditions_.push_back(Condition{reached.slot, reached.depth, left, node.numeric,
                                      runs.runBegin(reached.slot), runs.runEnd(node.left),
                                      runs.runEnd(reached.slot), runs.column(node.variable),
                                      node.point});
    }
    if (left) reached_.push_back(Reached{node.left, reached.depth + 1});
    if (onGroup || !left) reached_.push_back(Reached{node.right, reached.depth + 1});
  }
  for (const Reached &reached : reached_) {
    if (runs.node(reached.slot).terminal()) {
      addCandidates(runs.runBegin(reached.slot), runs.runEnd(reached.slot), INT_MAX);
    }
  }
  int deepestFailure = testCandidates(tree, runs, 0, INT_MAX);
  int depth = conditions_.empty() ? 0 : conditions_.back().depth;
  std::size_t undropped = conditions_.size();
  while (deepestFailure <= depth && depth > 0) {
    const std::size_t first = candidates_.size();
    for (; undropped > 0 && conditions_[undropped - 1].depth == depth; --undropped) {
      const Condition &dropped = conditions_[undropped - 1];
      if (dropped.left) {
        addCandidates(dropped.middle, dropped.end, depth);
      } else {
        addCandidates(dropped.begin, dropped.middle, depth);
      }
    }
    deepestFailure = std::max(deepestFailure, testCandidates(tree, runs, first, depth));
    --depth;
  }
  kept_.clear();
  for (const Candidate &candidate : candidates_) {
    if (candidate.failsAt > depth) kept_.push_back(runs.caseAt(candidate.position));
  }
}

// The in-bag positions [begin, end) as candidates that pass, until tested,
// every condition above depth `limit`.
void ProjectedWalker::addCandidates(int begin, int end, int limit) {
  for (int position = begin; position < end; ++position) {
    candidates_.push_back(Candidate{position, limit});
  }
}

// Gives each candidate from `first` on the depth of the first condition it
// fails, or `limit` when it passes every condition above that depth, and
// returns the deepest of those depths (0 without candidates). The
// conditions are taken one at a time in order of depth, each over the
// candidates that passed the ones before it, so that a condition reads its
// values from one column at ascending positions, without a branch per
// candidate.
int ProjectedWalker::testCandidates(const TreeView &tree, const ProjectedTree &runs,
                                    std::size_t first, int limit) {
  if (first == candidates_.size()) return 0;
  alive_.clear();
  alivePosition_.clear();
  for (std::size_t k = first; k < candidates_.size(); ++k) {
    alive_.push_back(static_cast<int>(k));
    alivePosition_.push_back(candidates_[k].position);
  }
  int lastFailure = 0;
  for (const Condition &condition : conditions_) {
    if (condition.depth >= limit) break;
    const double *values = runs.columnValues(condition.column);
    std::size_t passed;
    if (condition.numeric) {
      const double point = condition.point;
      const bool missingLeft = tree.sendsMissingLeft(condition.slot);
      passed = passing(condition, values, [point, missingLeft](double x) {
        return (x <= point) | ((x != x) & missingLeft);
      });
    } else {
      passed = passing(condition, values, [&tree, &condition](double x) {
        return sendsLeft(tree, condition.slot, false, condition.point, x);
      });
    }
    if (passed < alive_.size()) lastFailure = condition.depth;
    alive_.resize(passed);
    alivePosition_.resize(passed);
    if (passed == 0) return lastFailure;
  }
  return limit;
}

// Marks the live candidates that fail the condition with its depth and
// moves those that pass to the front, keeping their order; returns how
// many pass. An in-bag case in the condition's run takes its side from its
// position, any other from its value.
template <class SendsLeft>
std::size_t ProjectedWalker::passing(const Condition &condition, const double *values,
                                     SendsLeft sendsLeft) {
  const auto runLength = static_cast<unsigned>(condition.end - condition.begin);
  std::size_t passed = 0;
  for (std::size_t j = 0; j < alive_.size(); ++j) {
    const int k = alive_[j];
    const int position = alivePosition_[j];
    const bool inRun = static_cast<unsigned>(position - condition.begin) < runLength;
    const bool valueLeft = sendsLeft(values[position]);
    const bool left = inRun ? position < condition.middle : valueLeft;
    const bool pass = left == condition.left;
    candidates_[k].failsAt = pass ? candidates_[k].failsAt : condition.depth;
    alive_[passed] = k;
    alivePosition_[passed] = position;
    passed += pass;
  }
  return passed;
}

void ProjectedWalker::project(int t, const ProjectedTree &tree, int start, int i, double *out) {
  keepCases(problem_.tree(t), tree, start, i);
  std::sort(kept_.begin(), kept_.end());
  meanResponse(response_, problem_.inBagColumn(t), kept_.data(), kept_.data() + kept_.size(), out);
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

  ParallelLoop loop([&host] { return host.interrupted(); });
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
          std::vector<double> projected(static_cast<std::size_t>(width));
          for (int t = first; t < last && !stop(); ++t) {
            const ProjectedTree &tree = block[t - first];
            const std::vector<int> &oob = tree.outOfBag();
            if (oob.empty()) continue;
            double rise = 0.0;
            for (const ProjectedWalker::Query &query : walker.queries(tree)) {
              const int i = oob[query.index];
              walker.project(t, tree, query.start, i, projected.data());
              const double *base = tree.leafMean(tree.outOfBagLeaves()[query.index]);
              rise = rise + (lossOf(response, i, projected.data()) - lossOf(response, i, base));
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
