// Quoted-printable's inner loops over raw blocks, free of Lua headers: the
// runs of qp and unqp (qp.cpp) and the helper's fused pump
// (src/sys/pump.cpp) both go through them, so the two write the same bytes
// by construction.
#pragma once

#include <cstddef>

#include "qp.hpp"
#include "run_loop.hpp"
#include "../kernels/kernels.hpp"

// The run's copy of printable text: bytes 33 to 126 but "=" and spaces are
// literal, except a space at its end before a CR, which the rule must see.
// The last two bytes of the input are left to the rule, which knows how far
// a blank must look ahead.
inline size_t qp_encode_copy(const unsigned char *in, size_t i, size_t len, size_t stop, char *o, size_t room) {
  size_t limit = len > 2 ? (len - 2 < stop ? len - 2 : stop) : 0;
  if (i >= limit) return 0;
  size_t k = copy_run<RunStop::QP_SPECIAL>(in + i, limit - i, len - i, o, room);
  if (k > 0 && in[i + k - 1] == ' ' && in[i + k] == '\r') --k;
  return k;
}

// Encodes in[i..stop) from an empty carry at o, with room up to end for
// 3 + mlen bytes a byte (mlen at most 64), moving i and o on. Returns
// false where the rule waits (a CR or blank whose look-ahead runs past
// len): the bytes from i on, at most 2, are then what the steps would hold.
inline bool qp_encode_span(const unsigned char *in, size_t len, size_t &i, size_t stop, char *&o, const char *end,
                           const char *marker, size_t mlen) {
  auto kernel = [&](size_t at, char *&p) {
    size_t wrote = 0;  // whole blocks, within the room the span leaves
    size_t took = kernels.qp_encode(in + at, len - at, marker, mlen, p, static_cast<size_t>(end - p), &wrote);
    p += wrote;
    return took;
  };
  auto copy = [&](size_t at, char *&p) {
    size_t k = qp_encode_copy(in, at, len, stop, p, static_cast<size_t>(end - p));
    p += k;
    return k;
  };
  auto rule = [&](size_t &at, char *&p) {
    QpEncodeNext next = qp_encode_next(in + at, len - at);
    if (next.action == QpEncode::WAIT) return false;
    p = qp_put_encoded(p, next.action, in[at], marker, mlen);
    at += next.used;
    return true;
  };
  return kernel_copy_rule(i, stop, o, kernel, copy, rule);
}

// Decodes in[i..stop) from an empty carry at o, with room up to end for 3
// bytes a byte, moving i and o on. Returns false where the rule waits (a CR
// or "=" too near len): the bytes from i on, at most 2, are then what the
// steps would hold.
inline bool qp_decode_span(const unsigned char *in, size_t len, size_t &i, size_t stop, char *&o, const char *end) {
  auto kernel = [&](size_t at, char *&p) {
    size_t wrote = 0;
    size_t took = kernels.qp_decode(in + at, len - at, p, static_cast<size_t>(end - p), &wrote);
    p += wrote;
    return took;
  };
  auto copy = [&](size_t at, char *&p) {
    size_t k = copy_run<RunStop::QP_SPECIAL>(in + at, stop - at, len - at, p, static_cast<size_t>(end - p));
    p += k;
    return k;
  };
  auto rule = [&](size_t &at, char *&p) {
    QpDecodeNext next = qp_decode_next(in + at, len - at);
    if (next.action == QpDecode::WAIT) return false;
    p = qp_put_decoded(p, next, in + at);
    at += next.used;
    return true;
  };
  return kernel_copy_rule(i, stop, o, kernel, copy, rule);
}

// The most qp_encode_finish writes: the carry's bytes escaped, and a soft
// break.
constexpr size_t QP_FINISH_MOST = 4 * 3 + 3;

// The end of the stream: no byte follows the held ones, so each is literal
// or escaped by its class alone, and a soft break ends the held text.
// Writes at o (QP_FINISH_MOST bytes of room); returns the bytes written.
inline size_t qp_encode_finish_at(const unsigned char *carry, int count, char *o) {
  char *p = o;
  for (int i = 0; i < count; ++i) {
    if (qp_class_table[carry[i]] == QPCLASS_LITERAL)
      *p++ = static_cast<char>(carry[i]);
    else
      p = qp_put_escape(p, carry[i]);
  }
  if (count > 0) {
    std::memcpy(p, "=\r\n", 3);
    p += 3;
  }
  return static_cast<size_t>(p - o);
}
