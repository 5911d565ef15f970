// Copies of a few bytes inline: the short paths move spans of a few dozen
// bytes at most, too short to pay for a call to memcpy.
#pragma once

#include <cstddef>
#include <cstring>

// n bytes from p to o, in pieces that may overlap.
inline void copy_few(void *o, const void *p, size_t n) {
  auto *d = static_cast<unsigned char *>(o);
  auto *s = static_cast<const unsigned char *>(p);
  if (n >= 8) {
    for (size_t k = 0; k + 8 < n; k += 8) std::memcpy(d + k, s + k, 8);
    std::memcpy(d + n - 8, s + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(d, s, 4);
    std::memcpy(d + n - 4, s + n - 4, 4);
  } else if (n > 0) {
    d[0] = s[0];
    d[n / 2] = s[n / 2];
    d[n - 1] = s[n - 1];
  }
}
