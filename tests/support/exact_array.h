// A heap array of exactly the requested length, never a null pointer (even
// at length 0, which is still a block of its own, every byte of it off
// limits), so that AddressSanitizer sees any access past either end the way
// it would for a vector that R hands to .C. A negative length, which is
// what a negative count implies, is a length of 0.
#ifndef QUORVANE_EXACT_ARRAY_H
#define QUORVANE_EXACT_ARRAY_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

template <class T>
class ExactArray {
 public:
  ExactArray() : ExactArray(0) {}
  explicit ExactArray(std::int64_t length, T fill = T()) { allocate(length, fill); }
  ExactArray(std::initializer_list<T> values) : ExactArray(lengthOf(values.size())) {
    std::copy(values.begin(), values.end(), values_.get());
  }
  explicit ExactArray(const std::vector<T> &values) : ExactArray(lengthOf(values.size())) {
    std::copy(values.begin(), values.end(), values_.get());
  }
  ExactArray(const ExactArray &other) : ExactArray(lengthOf(other.size_)) {
    if (size_ > 0) std::memcpy(static_cast<void *>(values_.get()), other.values_.get(), bytes());
  }
  ExactArray(ExactArray &&) = default;
  ExactArray &operator=(const ExactArray &other) {
    if (this != &other) *this = ExactArray(other);
    return *this;
  }
  ExactArray &operator=(ExactArray &&) = default;

  // Replaces the block by one of the given length, every entry `fill`.
  void allocate(std::int64_t length, T fill = T()) {
    size_ = length > 0 ? static_cast<std::size_t>(length) : 0;
    values_.reset(new T[size_]);
    std::fill_n(values_.get(), size_, fill);
  }

  T *data() { return values_.get(); }
  const T *data() const { return values_.get(); }
  std::size_t size() const { return size_; }
  T &operator[](std::size_t i) { return values_[i]; }
  const T &operator[](std::size_t i) const { return values_[i]; }
  T *begin() { return values_.get(); }
  T *end() { return values_.get() + size_; }
  const T *begin() const { return values_.get(); }
  const T *end() const { return values_.get() + size_; }
  std::vector<T> toVector() const { return std::vector<T>(begin(), end()); }

  // Equal length and equal bytes: NaN payloads and -0.0 count.
  bool sameBits(const ExactArray &other) const {
    return size_ == other.size_ &&
           (size_ == 0 || std::memcmp(values_.get(), other.values_.get(), bytes()) == 0);
  }

 private:
  static std::int64_t lengthOf(std::size_t size) { return static_cast<std::int64_t>(size); }
  std::size_t bytes() const { return size_ * sizeof(T); }

  std::size_t size_ = 0;
  std::unique_ptr<T[]> values_;
};

#endif
