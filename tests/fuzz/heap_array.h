// An array that owns exactly one heap block of exactly its length, so that
// AddressSanitizer reports any access past either end. A length of 0 is
// still a block of its own (malloc(0)), never a null pointer, and every byte
// of it is off limits.
#ifndef QUORVANE_FUZZ_HEAP_ARRAY_H
#define QUORVANE_FUZZ_HEAP_ARRAY_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

template <class T>
class HeapArray {
 public:
  HeapArray() : HeapArray(0) {}
  // A negative length (what a negative count implies) is a block of 0.
  explicit HeapArray(std::int64_t length) { allocate(length); }
  HeapArray(const HeapArray &other) : HeapArray(static_cast<std::int64_t>(other.length_)) {
    if (length_ > 0) std::memcpy(static_cast<void *>(data_), other.data_, bytes());
  }
  HeapArray &operator=(const HeapArray &) = delete;
  ~HeapArray() { std::free(data_); }

  // Replaces the block by a zero-filled one of the given length.
  void allocate(std::int64_t length) {
    std::free(data_);
    length_ = length > 0 ? static_cast<std::size_t>(length) : 0;
    data_ = static_cast<T *>(std::malloc(length_ * sizeof(T)));
    if (data_ == nullptr) std::abort();
    if (length_ > 0) std::memset(static_cast<void *>(data_), 0, bytes());
  }

  T *data() { return data_; }
  const T *data() const { return data_; }
  std::size_t size() const { return length_; }
  T &operator[](std::size_t i) { return data_[i]; }
  const T &operator[](std::size_t i) const { return data_[i]; }

  // Same bytes: NaN payloads and -0.0 count.
  bool sameBits(const HeapArray &other) const {
    return length_ == other.length_ &&
           (length_ == 0 || std::memcmp(data_, other.data_, bytes()) == 0);
  }

 private:
  std::size_t bytes() const { return length_ * sizeof(T); }
  std::size_t length_ = 0;
  T *data_ = nullptr;
};

#endif
