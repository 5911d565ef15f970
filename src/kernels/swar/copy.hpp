// The run copier's word-at-a-time form: the copier of machines without
// AVX2, and the AVX2 copier's tail.
#pragma once

#include "../kernels.hpp"
#include "words.hpp"

#include <cstring>

template <RunStop K>
inline uint64_t word_stops(uint64_t v) {
  uint64_t m = K == RunStop::QP_SPECIAL ? swar::any_below(v, 32) | swar::any_above(v, 126) | swar::any_equal(v, '=')
                                        : swar::any_equal(v, '\r') | swar::any_equal(v, '\n');
  if (K == RunStop::BREAK_OR_EQ) m |= swar::any_equal(v, '=');
  if (K == RunStop::BREAK_OR_DOT) m |= swar::any_equal(v, '.');
  return m;
}

// Copies the run from i on eight bytes at a time, each word stored whole:
// the bytes past the run land in reserved space that later writes cover.
// The lowest flag of a word test is exact, so it marks the first byte that
// stops.
template <RunStop K>
inline size_t copy_run_words_from(const unsigned char *in, size_t i, size_t n, size_t avail, char *out, size_t room) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  while (i < n && avail - i >= 8 && room - i >= 8) {
    uint64_t v = swar::load(in + i);
    std::memcpy(out + i, &v, 8);
    uint64_t m = word_stops<K>(v);
    if (n - i < 8) m |= swar::HIGHS << (8 * (n - i));  // bytes past n stop too
    if (m != 0) return i + static_cast<size_t>(__builtin_ctzll(m)) / 8;
    i += 8;
  }
#endif
  while (i < n && !run_stops(K, in[i])) {
    out[i] = static_cast<char>(in[i]);
    ++i;
  }
  return i;
}
