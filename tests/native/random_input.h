// Random, valid entry-point calls for the comparisons with the literal
// engine, reproducible from a seed.
#ifndef QUORVANE_RANDOM_INPUT_H
#define QUORVANE_RANDOM_INPUT_H

#include "importance_input.h"

#include <cstdint>

// A random, valid forest call. `irregular` adds input that the library
// defines but a forest grower would not produce: category codes and packed
// sets out of range, NaN thresholds, unreachable slots, nodes shared by two
// parents, odd split status values, spare maxCategories and maxGroupSize.
// `large` grows up to 300 cases, 30 variables and trees of up to 201 nodes
// in place of a few dozen.
ImportanceInput randomInput(std::uint64_t seed, ForestKind kind, bool irregular,
                            bool large = false);

#endif
