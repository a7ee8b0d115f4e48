// The probability, per-class and survival measures driven through the
// engine's calls on random leaves, against plain recomputations of their
// errors from every case's leaf: the baseline, and permutations that move
// random subsets of cases to other leaves.
#include "concordance.h"
#include "measure_misclassification_by_class.h"
#include "measure_probability.h"
#include "measure_survival.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

using quorvane::Index;

// Class codes count from 1 while leaves and probability columns count from 0. `leaf` holds one
// entry per case, `response` likewise, and leaf s gives class code c the probability at s +
// nLeaves * (c - 1).
struct Tree {
  int nCases, nLeaves, nClasses;
  std::vector<int> response;        // class codes 1 ... nClasses
  std::vector<double> probability;  // column-major, nLeaves x nClasses
  std::vector<int> leaf;
};

// Leaves are drawn independently of the responses, so some leaves may stay empty and some classes
// may have no case. Everything comes from `gen`, so a fixed seed repeats the same trees.
Tree randomTree(std::mt19937_64 &gen, int nCases, int nLeaves, int nClasses) {
  Tree tree{nCases, nLeaves, nClasses, {}, {}, {}};
  std::uniform_int_distribution<int> classOf(1, nClasses), leafOf(0, nLeaves - 1);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int i = 0; i < nCases; ++i) {
    tree.response.push_back(classOf(gen));
    tree.leaf.push_back(leafOf(gen));
  }
  tree.probability.assign(static_cast<std::size_t>(nLeaves) * nClasses, 0.0);
  for (int s = 0; s < nLeaves; ++s) {
    double total = 0.0;
    // The raw draws are stored while they are summed; the next loop divides by that sum, so a
    // leaf's probabilities add up to 1, up to rounding.
    for (int c = 0; c < nClasses; ++c) total += tree.probability[s + nLeaves * c] = unit(gen);
    for (int c = 0; c < nClasses; ++c) tree.probability[s + nLeaves * c] /= total;
  }
  return tree;
}

// The error and each class's share, summed in case order.
std::vector<double> plainProbabilityErrors(const Tree &tree, const std::vector<int> &leaf) {
  // Slot 0 is the overall error and slot c that of class c, so a class code indexes its slot
  // directly.
  std::vector<double> errors(1 + tree.nClasses, 0.0);
  double sum = 0.0;
  for (int i = 0; i < tree.nCases; ++i) {
    // With 5 leaves, a case of class 3 in leaf 2 reads entry 2 + 5 * 2 = 12.
    const double miss = 1.0 - tree.probability[leaf[i] + tree.nLeaves * (tree.response[i] - 1)];
    sum = sum + miss * miss;
    errors[tree.response[i]] += miss * miss;
  }
  errors[0] = sum / tree.nCases;
  // A share is divided by the number of all cases, not of the class's own, so the shares add up to
  // the overall error, up to rounding, and a class without cases gets 0.
  for (int c = 1; c <= tree.nClasses; ++c) errors[c] /= tree.nCases;
  return errors;
}

// Unlike the shares above, each class is rated over its own cases. If class 1 has three cases, two
// of them right, and class 2 has one, wrong, the result is 1 - 2/4 = 0.5 overall, then 1/3 and 1.
std::vector<double> plainClassRates(const Tree &tree, const std::vector<int> &nodeClass,
                                    const std::vector<int> &leaf) {
  std::vector<double> errors(1 + tree.nClasses);
  std::vector<int> cases(tree.nClasses + 1, 0), correct(tree.nClasses + 1, 0);
  int allCorrect = 0;
  for (int i = 0; i < tree.nCases; ++i) {
    const bool right = nodeClass[leaf[i]] == tree.response[i];
    ++cases[tree.response[i]];
    correct[tree.response[i]] += right;
    allCorrect += right;
  }
  errors[0] = 1.0 - static_cast<double>(allCorrect) / tree.nCases;
  // A class without cases has no rate; NaN marks it, where a division would be 0 by 0.
  for (int c = 1; c <= tree.nClasses; ++c)
    errors[c] = cases[c] == 0 ? NAN : 1.0 - static_cast<double>(correct[c]) / cases[c];
  return errors;
}

// Runs a measure over the tree: baseline, then `rounds` groups each moving
// a random subset of cases to random leaves. check(errors, leaves) is called
// with the measure's errors and the leaves they are of.
template <class Measure, class Check>
void driveMeasure(Measure &measure, const Tree &tree, std::mt19937_64 &gen, int rounds,
                  Check check) {
  const int n = measure.components();
  measure.reserve(tree.nCases);
  quorvane::beginMeasureTree(measure, 0, tree.nLeaves);
  // Every case takes part, so k serves as both of the first two arguments.
  for (int k = 0; k < tree.nCases; ++k) measure.recordBaseline(k, k, tree.leaf[k]);
  std::vector<double> errors(n);
  measure.baselineErrors(tree.nCases, errors.data());
  check(errors, tree.leaf);
  std::bernoulli_distribution moves(0.3);
  std::uniform_int_distribution<int> leafOf(0, tree.nLeaves - 1);
  for (int round = 0; round < rounds; ++round) {
    // Each round starts again from the baseline leaves, so moves do not pile up, and the check
    // holds only if the measure drops the previous group's moves at beginGroup.
    std::vector<int> leaf = tree.leaf;
    measure.beginGroup();
    for (int k = 0; k < tree.nCases; ++k) {
      // Cases that stay are not reported, so the measure has to count them at their baseline leaf.
      // A round may move no case at all, and then the baseline errors are expected again.
      if (!moves(gen)) continue;
      // The draw may return the leaf the case is already in, and always does when the tree has one
      // leaf, so moves without effect are covered too.
      leaf[k] = leafOf(gen);
      measure.recordPermuted(k, k, leaf[k]);
    }
    // The count passed is that of all cases, not of the moved ones.
    measure.permutedErrors(tree.nCases, errors.data());
    check(errors, leaf);
  }
}

// Numbers must be equal without any tolerance, which is why the plain recomputations add in case
// order. NaN never equals itself, so it is matched separately, whatever its payload.
void expectSameBits(const std::vector<double> &got, const std::vector<double> &expected) {
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t c = 0; c < got.size(); ++c) {
    if (std::isnan(expected[c])) {
      EXPECT_TRUE(std::isnan(got[c])) << "component " << c;
    } else {
      EXPECT_EQ(got[c], expected[c]) << "component " << c;
    }
  }
}

TEST(ProbabilityMeasure, AgreesWithPlainErrorsAndShares) {
  std::mt19937_64 gen(11);
  for (int trial = 0; trial < 40; ++trial) {
    // From 1 to 118 cases, 1 to 7 leaves and 2 to 5 classes; the first trial is a single case in a
    // single leaf.
    const Tree tree = randomTree(gen, 1 + trial * 3, 1 + trial % 7, 2 + trial % 4);
    for (bool byClass : {false, true}) {
      quorvane::ProbabilityError measure(tree.response.data(), tree.probability.data(),
                                         tree.nLeaves, tree.nClasses, byClass);
      driveMeasure(measure, tree, gen, 6,
                   [&](const std::vector<double> &errors, const std::vector<int> &leaf) {
                     std::vector<double> expected = plainProbabilityErrors(tree, leaf);
                     // Without the shares the measure has one component, and the sizes must agree.
                     if (!byClass) expected.resize(1);
                     expectSameBits(errors, expected);
                   });
    }
  }
}

TEST(MisclassificationByClassMeasure, AgreesWithPlainRates) {
  std::mt19937_64 gen(12);
  for (int trial = 0; trial < 40; ++trial) {
    // The first trial has one case and two classes, so a class without a rate is certain to occur.
    const Tree tree = randomTree(gen, 1 + trial * 2, 1 + trial % 5, 2 + trial % 3);
    std::vector<int> nodeClass(tree.nLeaves);
    std::uniform_int_distribution<int> classOf(1, tree.nClasses);
    for (int &c : nodeClass) c = classOf(gen);
    quorvane::MisclassificationByClass measure(tree.response.data(), nodeClass.data(),
                                               tree.nClasses);
    driveMeasure(measure, tree, gen, 6,
                 [&](const std::vector<double> &errors, const std::vector<int> &leaf) {
                   expectSameBits(errors, plainClassRates(tree, nodeClass, leaf));
                 });
  }
}

TEST(ConcordanceMeasure, AgreesWithAllPairsOfTheLeavesRisks) {
  std::mt19937_64 gen(13);
  for (int trial = 0; trial < 40; ++trial) {
    const Tree tree = randomTree(gen, 1 + trial * 2, 1 + trial % 6, 2);
    std::vector<double> time(tree.nCases), risk(tree.nLeaves);
    std::vector<int> event(tree.nCases);
    // Few distinct times and risks make ties frequent in both.
    std::uniform_int_distribution<int> timeOf(1, 6), riskOf(0, 3);
    std::bernoulli_distribution eventOf(0.6);
    for (int i = 0; i < tree.nCases; ++i) {
      time[i] = timeOf(gen);
      event[i] = eventOf(gen);
    }
    // Multiples of 0.25 are exact in binary, so equal risks compare equal.
    for (double &r : risk) r = riskOf(gen) * 0.25;
    quorvane::ConcordanceError measure(time.data(), event.data(), risk.data(), tree.nCases);
    driveMeasure(measure, tree, gen, 6,
                 [&](const std::vector<double> &errors, const std::vector<int> &leaf) {
                   // The all-pairs rule, as in test_concordance.cpp, on the leaves' risks.
                   double concordant = 0, usable = 0;
                   // Case i must have an event. It pairs with every later case, and with cases of
                   // the same time that have none. Times 1, 2, 2 with events 1, 1, 0 and risks
                   // 0.5, 0.25, 0.25 give three usable pairs scoring 1, 1 and 0.5, so the error is
                   // 1 - 2.5/3.
                   for (int i = 0; i < tree.nCases; ++i) {
                     if (event[i] == 0) continue;
                     for (int j = 0; j < tree.nCases; ++j) {
                       if (j == i) continue;
                       const double ri = risk[leaf[i]], rj = risk[leaf[j]];
                       if (time[i] < time[j]) {
                         usable += 1;
                         concordant += ri > rj ? 1.0 : ri == rj ? 0.5 : 0.0;
                       } else if (time[i] == time[j] && event[j] == 0) {
                         // At equal times only equal risks score; two events at the same time are
                         // not a usable pair.
                         usable += 1;
                         concordant += ri == rj ? 0.5 : 0.0;
                       }
                     }
                   }
                   expectSameBits(errors, {usable == 0 ? NAN : 1.0 - concordant / usable});
                   // Which pairs are usable depends on times and events alone, so the answer is
                   // the same for the baseline and every permutation.
                   EXPECT_EQ(measure.treeCounts(), usable > 0);
                 });
  }
}

}  // namespace
