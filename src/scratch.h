// Scratch memory that says how much it asked for when it cannot be had:
// the error of an out-of-memory run names the bytes and what they were for.
#ifndef QUORVANE_SCRATCH_H
#define QUORVANE_SCRATCH_H

#include <cstddef>
#include <cstdio>
#include <new>
#include <stdexcept>

namespace quorvane {

// Thrown where a known amount of scratch memory cannot be had, so that the
// error can say how much was asked for and what for.
class ScratchShortage : public std::bad_alloc {
 public:
  ScratchShortage(double bytes, const char *purpose) : bytes_(bytes), purpose_(purpose) {
    std::snprintf(message_, sizeof message_, "%.0f bytes for %s", bytes, purpose);
  }
  double bytes() const { return bytes_; }
  const char *purpose() const { return purpose_; }
  const char *what() const noexcept override { return message_; }

 private:
  double bytes_;
  const char *purpose_;
  char message_[160];
};

// v resized to n elements; a vector too long to allocate (std::length_error
// included) throws a ScratchShortage naming the bytes asked for.
template <class Vector>
void sizeScratch(Vector &v, std::size_t n, const char *purpose) {
  try {
    v.resize(n);
  } catch (const std::bad_alloc &) {
    throw ScratchShortage(static_cast<double>(n) * sizeof(typename Vector::value_type), purpose);
  } catch (const std::length_error &) {
    throw ScratchShortage(static_cast<double>(n) * sizeof(typename Vector::value_type), purpose);
  }
}

}  // namespace quorvane

#endif
