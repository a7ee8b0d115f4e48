// Threefry-4x64-20 (Salmon, Moraes, Dror and Shaw, "Parallel random
// numbers: as easy as 1, 2, 3", 2011) as a stream of 32-bit outputs: the
// 256-bit counter, four 64-bit words with word 0 the lowest, is encrypted
// under the key and then advanced by one with carry, wrapping at 2^256;
// each encrypted block gives its words in order, the low half of a word
// before its high half. This is the order of sitmo::prng_engine, which the
// native tests compare it with. Several consecutive counters are
// encrypted at once: their rounds are independent, so the processor
// overlaps them, and the stream hands out a buffer of outputs between
// encryptions.
#ifndef QUORVANE_THREEFRY_STREAM_H
#define QUORVANE_THREEFRY_STREAM_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace quorvane {

class ThreefryStream {
 public:
  using Words = std::array<std::uint64_t, 4>;

  ThreefryStream(const Words &key, const Words &counter) {
    // The key schedule's parity word (Threefish's C240).
    schedule_[4] = 0x1BD11BDAA9FC1A22ULL;
    for (int i = 0; i < 4; ++i) {
      schedule_[i] = key[i];
      schedule_[4] ^= key[i];
      counter_[i] = counter[i];
    }
  }

  std::uint32_t operator()() {
    if (next_ == kOutputs) refill();
    return outputs_[next_++];
  }

  // The next `count` (at least one) outputs, for a caller that reads them
  // in place and then consumes as many as it has used.
  const std::uint32_t *buffered(int &count) {
    if (next_ == kOutputs) refill();
    count = kOutputs - next_;
    return outputs_ + next_;
  }
  void consume(int used) { next_ += used; }

 private:
  // Four blocks' sixteen words do not all fit in x86-64's general
  // registers, yet the shuffle, which reads the buffer in runs, is faster
  // with them than with two blocks, which fit.
  static constexpr int kBlocks = 4;
  static constexpr int kOutputs = 8 * kBlocks;
  using Lanes = std::uint64_t[4][kBlocks];
  // Every step below is written out for each block by a fold over the
  // blocks: with constant indices the compiler keeps the words in
  // registers, which it does not for a loop it may leave rolled.
  using EachBlock = std::make_index_sequence<kBlocks>;

  static std::uint64_t rotateLeft(std::uint64_t x, int bits) {
    return (x << bits) | (x >> (64 - bits));
  }

  // One round on every block: words (L, R) and (OL, OR) are mixed, R and
  // OR rotated by A and B bits.
  template <int L, int R, int OL, int OR, int A, int B, std::size_t... b>
  static void mix(Lanes &x, std::index_sequence<b...>) {
    ((x[L][b] += x[R][b], x[R][b] = rotateLeft(x[R][b], A) ^ x[L][b], x[OL][b] += x[OR][b],
      x[OR][b] = rotateLeft(x[OR][b], B) ^ x[OL][b]),
     ...);
  }

  // Key injection S adds the schedule's words S ... S + 3 (modulo 5) and S
  // to the last word.
  template <int S, std::size_t... b>
  void inject(Lanes &x, std::index_sequence<b...>) const {
    const std::uint64_t w0 = schedule_[S % 5], w1 = schedule_[(S + 1) % 5],
                        w2 = schedule_[(S + 2) % 5], w3 = schedule_[(S + 3) % 5] + S;
    ((x[0][b] += w0, x[1][b] += w1, x[2][b] += w2, x[3][b] += w3), ...);
  }

  // Rounds mix words (0, 1), (2, 3) and then (0, 3), (2, 1) alternately;
  // the rotation constants repeat every eight rounds. Key injection S
  // follows rounds 4S - 3 ... 4S.
  template <int S, int A0, int B0, int A1, int B1, int A2, int B2, int A3, int B3>
  void fourRoundsThenInject(Lanes &x) const {
    mix<0, 1, 2, 3, A0, B0>(x, EachBlock());
    mix<0, 3, 2, 1, A1, B1>(x, EachBlock());
    mix<0, 1, 2, 3, A2, B2>(x, EachBlock());
    mix<0, 3, 2, 1, A3, B3>(x, EachBlock());
    inject<S>(x, EachBlock());
  }

  // Block b takes the counter, which then advances by one with carry.
  template <std::size_t... b>
  void takeCounters(Lanes &x, std::index_sequence<b...>) {
    ((x[0][b] = counter_[0], x[1][b] = counter_[1], x[2][b] = counter_[2], x[3][b] = counter_[3],
      advanceCounter()),
     ...);
  }

  void advanceCounter() {
    for (int i = 0; i < 4 && ++counter_[i] == 0; ++i) {
    }
  }

  template <std::size_t... b>
  void putOutputs(const Lanes &x, std::index_sequence<b...>) {
    ((putBlock(8 * b, x[0][b], x[1][b], x[2][b], x[3][b])), ...);
  }

  void putBlock(std::size_t at, std::uint64_t w0, std::uint64_t w1, std::uint64_t w2,
                std::uint64_t w3) {
    const std::uint64_t words[4] = {w0, w1, w2, w3};
    for (int i = 0; i < 4; ++i) {
      outputs_[at + 2 * i] = static_cast<std::uint32_t>(words[i]);
      outputs_[at + 2 * i + 1] = static_cast<std::uint32_t>(words[i] >> 32);
    }
  }

  void refill() {
    Lanes x;
    takeCounters(x, EachBlock());
    inject<0>(x, EachBlock());
    fourRoundsThenInject<1, 14, 16, 52, 57, 23, 40, 5, 37>(x);
    fourRoundsThenInject<2, 25, 33, 46, 12, 58, 22, 32, 32>(x);
    fourRoundsThenInject<3, 14, 16, 52, 57, 23, 40, 5, 37>(x);
    fourRoundsThenInject<4, 25, 33, 46, 12, 58, 22, 32, 32>(x);
    fourRoundsThenInject<5, 14, 16, 52, 57, 23, 40, 5, 37>(x);
    putOutputs(x, EachBlock());
    next_ = 0;
  }

  std::uint64_t schedule_[5];
  std::uint64_t counter_[4];
  std::uint32_t outputs_[kOutputs];
  int next_ = kOutputs;
};

}  // namespace quorvane

#endif
