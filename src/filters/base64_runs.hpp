// Base64's inner loops over raw blocks, free of Lua headers: the runs of
// b64 and unb64 (base64.cpp) and the helper's fused pump (src/sys/pump.cpp)
// both go through them, so the two write the same bytes by construction.
#pragma once

#include <cstddef>

#include "base64.hpp"
#include "../kernels/kernels.hpp"

// Encodes `groups` whole groups from in to out (4 characters each): the
// kernel first, the rule for what it leaves. avail is the input readable
// from in (at least groups * 3): the kernel looks past a block's end.
inline char *base64_encode_groups(const unsigned char *in, size_t avail, size_t groups, char *o) {
  size_t g = kernels.base64_encode(in, avail, o, groups * 4) / 3;
  o += g * 4;
  for (const unsigned char *s = in + g * 3; g < groups; ++g, s += 3, o += 4) base64_encode_group(s, 3, o);
  return o;
}

// A group that has "=" in it or bytes to skip inside, gathered from in[i]
// as the steps gather it and decoded at o. Returns the input consumed, 0
// when the input ends inside the group (the steps then hold it); *wrote
// gets the bytes that count.
inline size_t base64_decode_gathered(const unsigned char *in, size_t len, char *o, size_t *wrote) {
  unsigned char g[4];
  int k = 0;
  size_t j = 0;
  while (k < 4 && j < len) {
    unsigned char c = in[j++];
    if (!base64_skipped(c)) g[k++] = c;
  }
  if (k < 4) return 0;
  *wrote = base64_decode_group(g, o);
  return j;
}

// The group at in[0..len) decoded at o (3 bytes of room): returns the
// input consumed, 0 when the input ends inside the group; *wrote gets the
// bytes that count.
inline size_t base64_decode_one(const unsigned char *in, size_t len, char *o, size_t *wrote) {
  if (len < 4) return 0;
  uint32_t v = base64_digit18[in[0]] | base64_digit12[in[1]] | base64_digit6[in[2]] | base64_digit0[in[3]];
  if (v & B64_NOT_DIGIT) return base64_decode_gathered(in, len, o, wrote);
  base64_put_bytes(v, o);
  *wrote = 3;
  return 4;
}

// Decodes whole groups of in[i..len) at o while at least 32 bytes of room
// are left before end (the kernel stores 32 bytes at a time), moving i and
// o on. Returns false when the input ends inside a group (the bytes from i
// on then hold fewer than 4 characters of the alphabet or "="), true when
// the room ran out first.
inline bool base64_decode_span(const unsigned char *in, size_t len, size_t &i, char *&o, const char *end) {
  bool try_kernel = true;  // off after a miss until a skipped byte (a line end) comes by
  while (end - o >= 32) {
    size_t from = i;
    while (i < len && base64_skipped(in[i])) ++i;
    if ((try_kernel || i != from) && len - i >= 32) {  // the kernel takes 32 bytes at a time
      size_t written = 0;
      size_t by_kernel = kernels.base64_decode(in + i, len - i, o, static_cast<size_t>(end - o), &written);
      i += by_kernel;
      o += written;
      try_kernel = by_kernel > 0;
      if (try_kernel) continue;
    }
    size_t wrote = 0;
    size_t took = base64_decode_one(in + i, len - i, o, &wrote);
    if (took == 0) return false;
    if (took != 4 || wrote != 3) try_kernel = true;  // gathered: skipped bytes or "=" inside
    i += took;
    o += wrote;
  }
  return true;
}
