// A heap array of exactly the requested length, never a null pointer (even
// at length 0), so that AddressSanitizer sees any access past its end the way
// it would for a vector that R hands to .C.
#ifndef QUORVANE_EXACT_ARRAY_H
#define QUORVANE_EXACT_ARRAY_H

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

template <class T>
class ExactArray {
 public:
  ExactArray() : size_(0), values_(new T[0]) {}
  explicit ExactArray(std::size_t size, T fill = T()) : size_(size), values_(new T[size]) {
    std::fill_n(values_.get(), size_, fill);
  }
  ExactArray(std::initializer_list<T> values) : ExactArray(values.size()) {
    std::copy(values.begin(), values.end(), values_.get());
  }
  explicit ExactArray(const std::vector<T> &values) : ExactArray(values.size()) {
    std::copy(values.begin(), values.end(), values_.get());
  }
  ExactArray(const ExactArray &other) : ExactArray(other.size_) {
    if (size_ > 0) std::memcpy(values_.get(), other.values_.get(), bytes());
  }
  ExactArray(ExactArray &&) = default;
  ExactArray &operator=(const ExactArray &other) {
    if (this != &other) *this = ExactArray(other);
    return *this;
  }
  ExactArray &operator=(ExactArray &&) = default;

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
  std::size_t bytes() const { return size_ * sizeof(T); }
  std::size_t size_;
  std::unique_ptr<T[]> values_;
};

#endif
