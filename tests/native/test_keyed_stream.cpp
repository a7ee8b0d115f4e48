// The keyed generator's stream and partners against sitmo::prng_engine, an
// independent Threefry-4x64-20: the same 32-bit outputs under the same key
// and counter, and the arrangements of a plain Fisher-Yates shuffle drawn
// from sitmo, bit for bit.
#include "shuffle.h"

#include <gtest/gtest.h>
#include <sitmo.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

namespace {

using quorvane::KeyedPartners;
using quorvane::ThreefryStream;

sitmo::prng_engine sitmoOf(const ThreefryStream::Words &key, const ThreefryStream::Words &counter) {
  sitmo::prng_engine engine;
  engine.set_key(key[0], key[1], key[2], key[3]);
  engine.set_counter(counter[0], counter[1], counter[2], counter[3]);
  return engine;
}

// What a shuffle met on the way: products whose low half fell below the
// bound (where the method may reject), and outputs it rejected.
struct RareDraws {
  int lowProducts = 0;
  int rejected = 0;
};

// The textbook form of Lemire's method: the threshold computed up front,
// outputs drawn until the low half of the product reaches it.
std::uint32_t referenceBelow(sitmo::prng_engine &engine, std::uint32_t bound,
                             RareDraws *rare = nullptr) {
  const std::uint32_t threshold = static_cast<std::uint32_t>(0x100000000ULL % bound);
  for (bool first = true;; first = false) {
    const std::uint64_t product = static_cast<std::uint64_t>(engine()) * bound;
    const auto low = static_cast<std::uint32_t>(product);
    if (rare && first && low < bound) ++rare->lowProducts;
    if (low >= threshold) return static_cast<std::uint32_t>(product >> 32);
    if (rare) ++rare->rejected;
  }
}

// Fisher-Yates over the members of each cell in turn, from sitmo's stream
// of (key, t, g).
std::vector<int> referenceArrangement(std::uint64_t key, std::uint64_t t, int g, int nOOB,
                                      const std::vector<int> &order, const std::vector<int> &start,
                                      RareDraws *rare = nullptr) {
  sitmo::prng_engine engine = sitmoOf({key, 0, 0, 0}, {0, t, static_cast<std::uint64_t>(g), 0});
  std::vector<int> arrangement(nOOB);
  std::iota(arrangement.begin(), arrangement.end(), 100);
  for (std::size_t c = 0; c + 1 < start.size(); ++c) {
    for (int r = start[c + 1] - start[c]; r >= 2; --r) {
      const int j = static_cast<int>(referenceBelow(engine, static_cast<std::uint32_t>(r), rare));
      std::swap(arrangement[order[start[c] + r - 1]], arrangement[order[start[c] + j]]);
    }
  }
  return arrangement;
}

TEST(KeyedGenerator, ThreefryMatchesPublishedKnownAnswers) {
  struct Vector {
    ThreefryStream::Words counter, key;
    std::uint64_t expected[4];
  };
  const Vector vectors[] = {
      {{0, 0, 0, 0},
       {0, 0, 0, 0},
       {0x09218ebde6c85537ULL, 0x55941f5266d86105ULL, 0x4bd25e16282434dcULL,
        0xee29ec846bd2e40bULL}},
      {{~0ULL, ~0ULL, ~0ULL, ~0ULL},
       {~0ULL, ~0ULL, ~0ULL, ~0ULL},
       {0x29c24097942bba1bULL, 0x0371bbfb0f6f4e11ULL, 0x3c231ffa33f83a1cULL,
        0xcd29113fde32d168ULL}},
      {{0x243f6a8885a308d3ULL, 0x13198a2e03707344ULL, 0xa4093822299f31d0ULL, 0x082efa98ec4e6c89ULL},
       {0x452821e638d01377ULL, 0xbe5466cf34e90c6cULL, 0xbe5466cf34e90c6cULL, 0xc0ac29b7c97c50ddULL},
       {0xa7e8fde591651bd9ULL, 0xbaafd0c30138319bULL, 0x84a5c1a729e685b9ULL,
        0x901d406ccebc1ba4ULL}},
  };
  for (const Vector &v : vectors) {
    sitmo::prng_engine engine = sitmoOf(v.key, v.counter);
    ThreefryStream stream(v.key, v.counter);
    for (int w = 0; w < 4; ++w) {
      const std::uint64_t low = engine(), high = engine();
      EXPECT_EQ((high << 32) | low, v.expected[w]) << "sitmo, word " << w;
      const std::uint64_t streamLow = stream(), streamHigh = stream();
      EXPECT_EQ((streamHigh << 32) | streamLow, v.expected[w]) << "stream, word " << w;
    }
  }
}

TEST(ThreefryStream, GivesSitmosOutputsForAnyKeyAndCounterAcrossBlocksAndCarries) {
  std::mt19937_64 random(20111112);
  const std::uint64_t ones = ~0ULL;
  std::vector<ThreefryStream::Words> keys = {{0, 0, 0, 0}, {42, 0, 0, 0}, {ones, ones, ones, ones}};
  std::vector<ThreefryStream::Words> counters = {
      {0, 0, 0, 0},
      {0, 7, 3, 0},
      {ones - 2, 5, 9, 0},
      {ones - 1, ones, 4, 0},
      {ones - 3, ones, ones, ones},
  };
  for (int k = 0; k < 4; ++k) {
    keys.push_back({random(), random(), random(), random()});
    counters.push_back({random(), random(), random(), random()});
  }
  for (const auto &key : keys) {
    for (const auto &counter : counters) {
      ThreefryStream stream(key, counter);
      sitmo::prng_engine engine = sitmoOf(key, counter);
      for (int k = 0; k < 300; ++k) {
        ASSERT_EQ(stream(), engine())
            << "output " << k << ", key " << key[0] << ", counter " << counter[0];
      }
    }
  }
}

// Bounds near 2^32 reject about half the outputs, so the retries and the
// outputs they use up are compared as well as the results.
TEST(KeyedGenerator, BoundedDrawsAreSitmosAlsoWhereOutputsAreRejected) {
  const std::uint32_t bounds[] = {1, 2, 7, 736, 1u << 31, (1u << 31) + 1, 3u << 30, 0xffffffffu};
  for (std::uint32_t bound : bounds) {
    ThreefryStream stream = KeyedPartners::streamOf(9, 4, 2);
    sitmo::prng_engine engine = sitmoOf({9, 0, 0, 0}, {0, 4, 2, 0});
    for (int k = 0; k < 200; ++k) {
      ASSERT_EQ(KeyedPartners::below(stream, bound), referenceBelow(engine, bound))
          << "bound " << bound << ", draw " << k;
    }
    EXPECT_EQ(stream(), engine()) << "bound " << bound;
  }
}

// Lengths around the stream's buffer and block sizes, trees and groups far
// apart; within cells, random cell lists of every length.
TEST(KeyedGenerator, ArrangementsAreThoseOfAPlainShuffleOfSitmosStream) {
  const int lengths[] = {0, 1, 2, 3, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100, 736, 2001};
  const std::uint64_t keys[] = {0, 1, 0x9e3779b97f4a7c15ULL, ~0ULL};
  const std::uint64_t trees[] = {0, 5, 299, 1ULL << 40};
  std::mt19937 random(736);
  for (std::uint64_t key : keys) {
    for (std::uint64_t tree : trees) {
      for (int nOOB : lengths) {
        const int g = static_cast<int>(random() % 20000);
        const std::vector<int> whole = {0, nOOB};
        std::vector<int> order(nOOB);
        std::iota(order.begin(), order.end(), 0);
        std::vector<int> arrangement(nOOB);
        std::iota(arrangement.begin(), arrangement.end(), 100);
        KeyedPartners(key, tree).arrange(0, g, nOOB, arrangement.data());
        ASSERT_EQ(arrangement, referenceArrangement(key, tree, g, nOOB, order, whole))
            << "key " << key << ", tree " << tree << ", length " << nOOB;

        std::shuffle(order.begin(), order.end(), random);
        std::vector<int> start = {0};
        while (start.back() < nOOB) {
          start.push_back(std::min(nOOB, start.back() + 1 + static_cast<int>(random() % 40)));
          std::sort(order.begin() + start[start.size() - 2], order.begin() + start.back());
        }
        std::iota(arrangement.begin(), arrangement.end(), 100);
        const quorvane::CellList cells{order.data(), start.data(),
                                       static_cast<int>(start.size()) - 1};
        KeyedPartners(key, tree - 1).arrangeWithinCells(1, g, nOOB, cells, arrangement.data());
        ASSERT_EQ(arrangement, referenceArrangement(key, tree, g, nOOB, order, start))
            << "within cells: key " << key << ", tree " << tree << ", length " << nOOB;
      }
    }
  }
}

// A low product comes about once in 2^32 / r draws, so the groups whose
// shuffle meets one, and the rarer groups where an output is rejected, are
// found by trying group after group; within cells the stream is the same.
TEST(KeyedGenerator, ShufflesThatMeetLowProductsOrRejectOutputsAreThoseOfSitmosStream) {
  const int nOOB = 3000;
  const std::vector<int> whole = {0, nOOB}, halves = {0, nOOB / 3, nOOB};
  std::vector<int> order(nOOB);
  std::iota(order.begin(), order.end(), 0);
  int lowOnly = 0, rejecting = 0;
  for (int g = 0; g < 100000 && (lowOnly < 3 || rejecting < 3); ++g) {
    RareDraws rare;
    const std::vector<int> expected = referenceArrangement(11, 2, g, nOOB, order, whole, &rare);
    if (rare.lowProducts == 0) continue;
    (rare.rejected > 0 ? rejecting : lowOnly) += 1;
    std::vector<int> arrangement(nOOB);
    std::iota(arrangement.begin(), arrangement.end(), 100);
    KeyedPartners(11).arrange(2, g, nOOB, arrangement.data());
    ASSERT_EQ(arrangement, expected) << "group " << g;

    std::iota(arrangement.begin(), arrangement.end(), 100);
    const quorvane::CellList cells{order.data(), halves.data(), 2};
    KeyedPartners(11).arrangeWithinCells(2, g, nOOB, cells, arrangement.data());
    ASSERT_EQ(arrangement, referenceArrangement(11, 2, g, nOOB, order, halves))
        << "within cells, group " << g;
  }
  EXPECT_GE(lowOnly, 3);
  EXPECT_GE(rejecting, 3);
}

}  // namespace
