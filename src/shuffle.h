// Where a permutation's partners come from, and the block shuffle that
// defines them for R's generator. The engine asks a shuffle, for every
// group of every tree with out-of-bag cases and in that order, either to
// arrange(t, g, nOOB, arrangement), applying the block shuffle to the
// tree's nOOB out-of-bag entries (only exchanging them), or to skip(t,
// g, nOOB) a group the tree does not split on, whose permutation cannot
// change a leaf. A conditional permutation asks instead to
// arrangeWithinCells(t, g, nOOB, cells, arrangement): the cases are listed
// cell after cell (see CellList), and each cell is shuffled on its own, in
// the list's order, with the draws the whole shuffle would take: one per
// case from R's generator, and from the keyed stream of (t, g) one fewer
// per cell. A single cell holding every case in order is the plain
// shuffle, draw for draw.
#ifndef QUORVANE_SHUFFLE_H
#define QUORVANE_SHUFFLE_H

#include "forest.h"
#include "measure.h"

#include "threefry_stream.h"

#include <R_ext/Random.h>

#include <cstdint>
#include <utility>

namespace quorvane {

// The out-of-bag ordinals cell after cell, ascending within each cell;
// cell c holds order[start[c]] ... order[start[c + 1] - 1].
struct CellList {
  const int *order;
  const int *start;
  int nCells;
};

// The partner of block r - 1 for the draw u: the double product r * u
// truncated toward zero. A generator that breaks 0 <= u < 1 leaves the
// block in place rather than reaching outside the blocks.
inline int shufflePartner(int r, double u) {
  const double product = static_cast<double>(r) * u;
  if (!(product >= 0.0 && product < static_cast<double>(r))) return r - 1;
  return static_cast<int>(product);
}

// The block shuffle: from the last block to the first, one draw each, taken
// before anything else of the step; exchangeBlocks(a, b) swaps blocks a, b.
template <class ExchangeBlocks>
inline void blockShuffle(int nBlocks, int groupSize, ExchangeBlocks exchangeBlocks) {
  for (int r = nBlocks; r >= 1; --r) {
    const double u = unif_rand();
    if (groupSize <= 0) continue;
    const int partner = shufflePartner(r, u);
    if (partner != r - 1) exchangeBlocks(r - 1, partner);
  }
}

// R's generator drawn in place, one draw per block in the block shuffle's
// order; a skipped group takes its draws all the same.
struct HostDraws {
  static constexpr bool kWithinCells = true;
  void arrange(int, int, int nOOB, int *arrangement) {
    blockShuffle(nOOB, 1,
                 [arrangement](int a, int b) { std::swap(arrangement[a], arrangement[b]); });
  }
  void skip(int, int, int nOOB) {
    blockShuffle(nOOB, 0, [](int, int) {});
  }
  void arrangeWithinCells(int, int, int, const CellList &cells, int *arrangement) {
    for (int c = 0; c < cells.nCells; ++c) {
      const int *member = cells.order + cells.start[c];
      blockShuffle(cells.start[c + 1] - cells.start[c], 1, [arrangement, member](int a, int b) {
        std::swap(arrangement[member[a]], arrangement[member[b]]);
      });
    }
  }
};

// The partners of block r - 1, for r = nOOB down to 1, of the block
// shuffle: the draws of R's generator already turned into partners.
inline void applyPartners(const int *partners, int nOOB, int *arrangement) {
  for (int r = nOOB; r >= 1; --r) {
    const int partner = partners[nOOB - r];
    if (partner != r - 1) std::swap(arrangement[r - 1], arrangement[partner]);
  }
}

// Partners drawn ahead from R's generator by the calling thread, for trees
// first, first + 1, ...: tree t's nGroups runs of nOOB partners, group
// after group, start at partners + offset[t - first].
struct DrawnPartners {
  const int *partners;
  const Index *offset;
  int first;
  void arrange(int t, int g, int nOOB, int *arrangement) {
    applyPartners(partners + offset[t - first] + static_cast<Index>(g) * nOOB, nOOB, arrangement);
  }
  void skip(int, int, int) {}
  // Partners of the whole shuffle are no shuffles of its cells.
  static constexpr bool kWithinCells = false;
};

// The draws themselves, taken ahead from R's generator as for
// DrawnPartners, for calls whose shuffles may run within cells: the
// partner of a draw depends on the size of the cell it shuffles.
struct DrawnUniforms {
  static constexpr bool kWithinCells = true;
  const double *uniforms;
  const Index *offset;
  int first;
  void arrange(int t, int g, int nOOB, int *arrangement) {
    const double *u = drawsOf(t, g, nOOB);
    for (int r = nOOB; r >= 1; --r) {
      const int partner = shufflePartner(r, u[nOOB - r]);
      if (partner != r - 1) std::swap(arrangement[r - 1], arrangement[partner]);
    }
  }
  void skip(int, int, int) {}
  void arrangeWithinCells(int t, int g, int nOOB, const CellList &cells, int *arrangement) {
    const double *u = drawsOf(t, g, nOOB);
    for (int c = 0; c < cells.nCells; ++c) {
      const int *member = cells.order + cells.start[c];
      const int size = cells.start[c + 1] - cells.start[c];
      for (int r = size; r >= 1; --r) {
        const int partner = shufflePartner(r, *u++);
        if (partner != r - 1) std::swap(arrangement[member[r - 1]], arrangement[member[partner]]);
      }
    }
  }

 private:
  const double *drawsOf(int t, int g, int nOOB) const {
    return uniforms + offset[t - first] + static_cast<Index>(g) * nOOB;
  }
};

// The keyed generator: the partners of group g in tree t come from
// Threefry-4x64-20 (ThreefryStream, the order of outputs of the sitmo
// package) under the call's 64-bit key, counting blocks from (0, t, g).
// Each partner is a uniform integer in 0 ... r - 1 by Lemire's
// multiply-and-reject method, so no partner is favoured. A skipped group
// takes no draws. Trees are numbered as in the whole forest: tree t of a
// block of trees that starts at tree `treeOffset` draws from the stream of
// tree treeOffset + t.
class KeyedPartners {
 public:
  static constexpr bool kWithinCells = true;
  explicit KeyedPartners(std::uint64_t key, std::uint64_t treeOffset = 0)
      : key_(key), treeOffset_(treeOffset) {}

  void arrange(int t, int g, int nOOB, int *arrangement) {
    ThreefryStream stream = streamOf(key_, treeOffset_ + t, g);
    shuffle(stream, nOOB, [arrangement](std::uint32_t a, std::uint32_t b) {
      std::swap(arrangement[a], arrangement[b]);
    });
  }
  void skip(int, int, int) {}
  void arrangeWithinCells(int t, int g, int, const CellList &cells, int *arrangement) {
    ThreefryStream stream = streamOf(key_, treeOffset_ + t, g);
    for (int c = 0; c < cells.nCells; ++c) {
      const int *member = cells.order + cells.start[c];
      shuffle(stream, cells.start[c + 1] - cells.start[c],
              [arrangement, member](std::uint32_t a, std::uint32_t b) {
                std::swap(arrangement[member[a]], arrangement[member[b]]);
              });
    }
  }

  static ThreefryStream streamOf(std::uint64_t key, std::uint64_t t, int g) {
    const ThreefryStream::Words keyWords = {key, 0, 0, 0};
    const ThreefryStream::Words counter = {0, t, static_cast<std::uint64_t>(g), 0};
    return ThreefryStream(keyWords, counter);
  }

  // A uniform integer in 0 ... bound - 1 (bound >= 1) from a stream of
  // 32-bit outputs.
  template <class Stream>
  static std::uint32_t below(Stream &stream, std::uint32_t bound) {
    std::uint64_t product = static_cast<std::uint64_t>(stream()) * bound;
    auto low = static_cast<std::uint32_t>(product);
    if (low < bound) {
      const std::uint32_t threshold = static_cast<std::uint32_t>(-bound) % bound;
      while (low < threshold) {
        product = static_cast<std::uint64_t>(stream()) * bound;
        low = static_cast<std::uint32_t>(product);
      }
    }
    return static_cast<std::uint32_t>(product >> 32);
  }

 private:
  // Fisher-Yates over `size` entries, partner by below(), with the outputs
  // read in place from the stream's buffer: a product whose low half is
  // below r, the only case where below() may reject, is left to below()
  // itself from the same output on. A block exchanged with itself stays in
  // place, so the exchange needs no test for that.
  template <class Exchange>
  static void shuffle(ThreefryStream &stream, int size, Exchange exchange) {
    if (size < 2) return;
    auto r = static_cast<std::uint32_t>(size);
    while (r >= 2) {
      int count;
      const std::uint32_t *output = stream.buffered(count);
      int used = 0;
      for (; used < count && r >= 2; ++used, --r) {
        const std::uint64_t product = static_cast<std::uint64_t>(output[used]) * r;
        if (static_cast<std::uint32_t>(product) < r) break;
        exchange(r - 1, static_cast<std::uint32_t>(product >> 32));
      }
      stream.consume(used);
      if (used < count && r >= 2) {
        exchange(r - 1, below(stream, r));
        --r;
      }
    }
  }

  std::uint64_t key_;
  std::uint64_t treeOffset_;
};

}  // namespace quorvane

#endif
