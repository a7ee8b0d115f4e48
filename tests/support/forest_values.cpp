/*
 * Builds R-like values for the forest checker, runs it and compares what two runs gave. ValueStore
 * copies data into blocks it owns, and the Values hold bare pointers into them, so a store must
 * outlive its Values. ForestCase::input gathers those pointers into the checker's Input. check
 * then goes through the checker's stages in order, shape, sizes, nodes, and collects the outcome
 * with either the fault or the flat arrays, which sameResult compares bit for bit.
 */
#include "forest_values.h"

#include <cstring>
#include <string>
#include <utility>

namespace forest_test {

namespace {

Value vectorOf(Type type, Index length) {
  Value v;
  v.type = type;
  v.length = length;
  return v;
}

Value withDim(Value v, Index rows, Index columns) {
  v.matrix = true;
  v.rows = rows;
  v.columns = columns;
  return v;
}

// Compares representations rather than values, so a NaN equals an identical NaN, while 0.0 and
// -0.0 differ.
bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Texts are compared by content, since equal messages may sit at different addresses, and a null
// text counts as an empty one.
bool sameFault(const Fault &a, const Fault &b) {
  const auto text = [](const char *s) { return s == nullptr ? std::string() : std::string(s); };
  return text(a.kind) == text(b.kind) && text(a.field) == text(b.field) &&
         sameBits(a.count, b.count) && a.trees == b.trees && a.nodes == b.nodes &&
         sameBits(a.value, b.value) && sameBits(a.details[0], b.details[0]) &&
         sameBits(a.details[1], b.details[1]);
}

}  // namespace

Value ValueStore::integers(const std::vector<int> &values) {
  // The store is a deque, so adding a block leaves the earlier ones where they are and the
  // pointers already handed out stay valid.
  ints_.emplace_back(values);
  Value v = vectorOf(Type::Integer, static_cast<Index>(values.size()));
  v.ints = ints_.back().data();
  return v;
}

Value ValueStore::doubles(const std::vector<double> &values) {
  reals_.emplace_back(values);
  Value v = vectorOf(Type::Double, static_cast<Index>(values.size()));
  v.reals = reals_.back().data();
  return v;
}

// Logicals share the int blocks, as R stores them as ints; only the type tag differs.
Value ValueStore::logicals(const std::vector<int> &values) {
  Value v = integers(values);
  v.type = Type::Logical;
  return v;
}

Value ValueStore::factor(const std::vector<int> &codes) {
  Value v = integers(codes);
  v.factor = true;
  return v;
}

// Has a type and a length but no data behind it, so it stands for a vector whose contents the
// checker has no pointer to read.
Value ValueStore::text(Index length) { return vectorOf(Type::OtherVector, length); }

Value ValueStore::doubleMatrix(const std::vector<double> &values, Index rows, Index columns) {
  return withDim(doubles(values), rows, columns);
}

Value ValueStore::integerMatrix(const std::vector<int> &values, Index rows, Index columns) {
  return withDim(integers(values), rows, columns);
}

Value null() { return Value(); }

Value list(std::vector<Value> items) {
  Value v = vectorOf(Type::List, static_cast<Index>(items.size()));
  v.items = std::move(items);
  return v;
}

Value dataFrame(std::vector<Value> items) {
  Value v = list(std::move(items));
  v.dataFrame = true;
  return v;
}

// The Input points into this ForestCase, including its lists array, so the case must stay alive
// and in place while the Input is in use.
quorvane::forest::Input ForestCase::input(int threads) const {
  quorvane::forest::Input in;
  in.layout = layout;
  for (int f = 0; f < quorvane::forest::kFieldCount; ++f) in.lists[f] = &lists[f];
  in.children = &children;
  in.inbag = &inbag;
  in.nCategories = nCategories.data();
  in.nVars = static_cast<int>(nCategories.size());
  in.classification = classification;
  in.classValues = classValues.data();
  in.nClasses = static_cast<int>(classValues.size());
  in.threads = threads;
  return in;
}

// A shape that fails ends the run with the arrays still empty. Otherwise checkNodes runs even for
// an oversized forest, but then with default slots and nothing allocated.
Flat check(const ForestCase &forest, int threads, const std::function<bool()> &interrupted) {
  const quorvane::forest::Input in = forest.input(threads);
  Flat flat;
  quorvane::forest::Checker checker(in);
  flat.outcome = checker.checkShape();
  if (flat.outcome != Outcome::kFlat) {
    flat.fault = checker.fault();
    return flat;
  }
  flat.sizes = checker.sizes();
  quorvane::forest::Slots slots;
  if (!flat.sizes.oversized) {
    // Converted to Index before multiplying, so the product is not worked out in int.
    const Index nSlots = static_cast<Index>(flat.sizes.nTrees) * flat.sizes.capacity;
    for (int t = 0; t < flat.sizes.nTrees; ++t) flat.nodeCounts.push_back(checker.nodeCount(t));
    flat.left.allocate(nSlots);
    flat.right.allocate(nSlots);
    flat.status.allocate(nSlots);
    flat.splitVar.allocate(nSlots);
    flat.splitPoint.allocate(nSlots);
    // Allocated under the same condition that later decides between its pointer and null in slots;
    // the two must agree.
    if (checker.readsMissingSides()) flat.missingLeft.allocate(nSlots);
    (forest.classification ? flat.nodeClass.allocate(nSlots) : flat.value.allocate(nSlots));
    flat.inbag.allocate(flat.sizes.nCases * flat.sizes.nTrees);
    // Filled by position, so the order must follow the members of Slots. Absent arrays need an
    // explicit nullptr, because an empty ExactArray still returns a non-null pointer.
    slots = {flat.left.data(),
             flat.right.data(),
             flat.status.data(),
             flat.splitVar.data(),
             flat.splitPoint.data(),
             forest.classification ? nullptr : flat.value.data(),
             forest.classification ? flat.nodeClass.data() : nullptr,
             checker.readsMissingSides() ? flat.missingLeft.data() : nullptr,
             flat.inbag.data()};
  }
  flat.outcome = checker.checkNodes(slots, interrupted);
  if (flat.outcome == Outcome::kFault) flat.fault = checker.fault();
  if (flat.outcome == Outcome::kFlat) flat.categorySplits = checker.categorySplitSlots();
  return flat;
}

// Only the part that belongs to the shared outcome is compared: the fault, or the flat arrays. Any
// other outcome carries nothing more, so two such runs are equal.
bool sameResult(const Flat &a, const Flat &b) {
  if (a.outcome != b.outcome) return false;
  if (a.outcome == Outcome::kFault) return sameFault(a.fault, b.fault);
  if (a.outcome != Outcome::kFlat) return true;
  return a.nodeCounts == b.nodeCounts && a.left.sameBits(b.left) && a.right.sameBits(b.right) &&
         a.status.sameBits(b.status) && a.splitVar.sameBits(b.splitVar) &&
         a.splitPoint.sameBits(b.splitPoint) && a.value.sameBits(b.value) &&
         a.nodeClass.sameBits(b.nodeClass) && a.missingLeft.sameBits(b.missingLeft) &&
         a.inbag.sameBits(b.inbag) && a.categorySplits == b.categorySplits;
}

}  // namespace forest_test
