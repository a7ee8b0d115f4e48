// Turns the fuzzer's bytes into counts, codes and values. Every read past
// the end yields 0, so any prefix of an input is an input too, and the
// byte-to-value maps favour the values where the library's decisions turn
// (small integers, thresholds in quarters, category codes around 32, the
// int and uint32 limits, NaN, infinities, -0.0).
#ifndef QUORVANE_FUZZ_BYTE_SOURCE_H
#define QUORVANE_FUZZ_BYTE_SOURCE_H

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

class ByteSource {
 public:
  ByteSource(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}

  std::uint8_t byte() { return position_ < size_ ? data_[position_++] : 0; }

  std::uint32_t word() {
    std::uint32_t w = 0;
    for (int k = 0; k < 4; ++k) w |= static_cast<std::uint32_t>(byte()) << (8 * k);
    return w;
  }

  std::uint64_t longWord() {
    return static_cast<std::uint64_t>(word()) | static_cast<std::uint64_t>(word()) << 32;
  }

  // 0 ... n - 1 (n >= 1).
  int below(int n) { return static_cast<int>(byte() % static_cast<unsigned>(n)); }

  // A count of 0 ... cap; when hostile, one byte value in sixteen is one of
  // the counts that break the size limits or the sign.
  int count(int cap, bool hostile) {
    const std::uint8_t b = byte();
    if (hostile && b >= 0xF0) return kHostileCounts[b - 0xF0];
    return static_cast<int>(b % static_cast<unsigned>(cap + 1));
  }

  static int hostileCount(int k) { return kHostileCounts[k & 15]; }

  // 0 ... n - 1 for any n >= 1, one byte while n fits in one.
  int upTo(std::int64_t n) {
    if (n <= 256) return static_cast<int>(byte() % static_cast<unsigned>(n));
    return static_cast<int>(word() % static_cast<std::uint64_t>(n));
  }

  // An int meant to lie in lo ... hi, or, when hostile, one of the values
  // just outside that range or at the int limits.
  int intIn(int lo, int hi, bool hostile) {
    const std::uint8_t b = byte();
    if (hostile && b >= 0xE0) {
      switch (b & 7) {
        case 0: return lo - 1;
        case 1: return hi == INT_MAX ? INT_MIN : hi + 1;
        case 2: return INT_MIN;
        case 3: return INT_MAX;
        case 4: return 0;
        case 5: return -1;
        case 6: return lo == INT_MIN ? INT_MAX : lo - 2;
        default: return hi < INT_MAX - 1 ? hi + 2 : INT_MIN + 1;
      }
    }
    const std::int64_t width = static_cast<std::int64_t>(hi) - lo + 1;
    if (width <= 0) return lo;
    return static_cast<int>(lo + static_cast<std::int64_t>(b) % width);
  }

  // A double: a quarter step in -2 ... 9.75, an integer 0 ... 39, or one of
  // the irregular values below.
  double value() { return valueOf(byte()); }

  double valueOf(std::uint8_t b) {
    if (b < 128) return (b % 48) * 0.25 - 2.0;
    if (b < 208) return static_cast<double>((b - 128) % 40);
    return irregular(b - 208);
  }

  double irregular(int k) {
    switch (k % 24) {
      case 0: return std::numeric_limits<double>::quiet_NaN();
      case 1: return bitsToDouble(0xfff8000000000badULL);  // negative NaN, payload
      case 2: return std::numeric_limits<double>::infinity();
      case 3: return -std::numeric_limits<double>::infinity();
      case 4: return -0.0;
      case 5: return DBL_MAX;
      case 6: return -DBL_MAX;
      case 7: return std::numeric_limits<double>::denorm_min();
      case 8: return 2147483648.0;
      case 9: return 2147483647.5;
      case 10: return 4294967296.0;
      case 11: return 4294967295.5;
      case 12: return 4294967295.0;
      case 13: return -2147483649.0;
      case 14: return 1e300;
      case 15: return -0.5;
      case 16: return 0x1.fffffffffffffp-1;
      case 17: return 32.0;
      case 18: return 33.0;
      case 19: return 9007199254740993.0;
      case 20: return bitsToDouble(0x7ff4000000000001ULL);  // signalling NaN
      default: return bitsToDouble(longWord());
    }
  }

  static double bitsToDouble(std::uint64_t bits) {
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
  }

 private:
  static constexpr int kHostileCounts[16] = {
      -1,    -2,    INT_MIN, INT_MAX,    INT_MAX - 1, 1 << 30,     1 << 20, 1 << 16,
      46341, 65535, 1 << 24, -(1 << 30), 1 << 15,     INT_MIN + 1, 0,       1};

  const std::uint8_t *data_;
  std::size_t size_;
  std::size_t position_ = 0;
};

#endif
