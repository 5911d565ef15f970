// qp's and unqp's short way: a call of a few bytes sorted once into the
// rule's classes by masks, and written from them, or left as it stands
// where it is plain text. Part of qp.cpp, which alone includes it.
#pragma once

#include "qp_steps.hpp"
#include "../kernels/qp_masks.hpp"

namespace {

// Below this many bytes neither a codec kernel nor the AVX2 copier has a
// whole block to take.
constexpr size_t QP_SHORT = 32;
static_assert(QP_SHORT <= QP_MASKS_MAX && SHORT_IN <= QP_MASKS_MAX);

// The classes qp_masks sorts bytes into are the rule's: an escape-class
// byte, a CR, a blank, and the rest literal.
constexpr bool qp_masks_match_rule() {
  for (unsigned c = 0; c < 256; ++c) {
    bool escape = c < 32 || c > 126 || c == '=';
    bool blank = c == ' ' || c == '\t';
    unsigned char want = c == '\r' ? QPCLASS_CARRIAGE : blank ? QPCLASS_BLANK : escape ? QPCLASS_ENCODE : QPCLASS_LITERAL;
    if (qp_class_table[c] != want) return false;
  }
  return true;
}
static_assert(qp_masks_match_rule());

// The bytes qp_any_special passes are literal, but the space, a blank.
constexpr bool qp_special_match_rule() {
  for (unsigned c = 0; c < 256; ++c) {
    bool special = c < 32 || c > 126 || c == '=';
    if (!special && qp_class_table[c] != (c == ' ' ? QPCLASS_BLANK : QPCLASS_LITERAL)) return false;
  }
  return true;
}
static_assert(qp_special_match_rule());

// Where the rule stops to wait in a short input, and the bytes before it
// that it does not write as they stand. What qp_encode_next does at each
// byte, from the byte's class and the two after it, for all bytes at once:
// - it waits at a blank with fewer than 3 bytes seen, at a CR with 1;
// - it escapes an escape-class byte, save the LF a CR LF settles; a CR not
//   before LF; a blank before CR LF (with the marker);
// - a CR LF is the marker, which is its own bytes only when it is CR LF.
struct QpShortPlan {
  uint64_t stops;  // bit i: the rule is asked at in[i]
  size_t wait;     // the first unit the rule waits at, or len
};
// The first unit the rule waits at, from the classes of the last two bytes.
inline size_t qp_short_wait(const unsigned char *in, size_t len) {
  if (len >= 2 && qp_class_table[in[len - 2]] == QPCLASS_BLANK) return len - 2;
  unsigned char last = qp_class_table[in[len - 1]];
  if (last == QPCLASS_BLANK || last == QPCLASS_CARRIAGE) return len - 1;
  return len;
}
// Whether the marker is CR LF itself, as a CR LF of the text then stays.
inline bool qp_crlf_kept(const CodecCall &call) {
  return call.mlen == 2 && call.marker[0] == '\r' && call.marker[1] == '\n';
}
inline QpShortPlan qp_short_plan(const QpMasks &m, const unsigned char *in, size_t len, const CodecCall &call) {
  uint64_t crlf = m.cr & (m.lf >> 1);  // a CR whose LF follows
  size_t wait = qp_short_wait(in, len);
  uint64_t stops = (m.escape & ~(crlf << 1)) | (m.cr & ~(qp_crlf_kept(call) ? crlf : 0)) | (m.blank & (crlf >> 1));
  uint64_t settled = ~from_bit(wait);
  return {stops & settled, wait};
}

// The run for short input, into room for the worst case (3 + mlen bytes a
// byte): the text between the bytes the plan stops at is copied, the rule
// decides at each of them.
size_t qp_encode_planned(const unsigned char *in, size_t len, const CodecCall &call, const QpShortPlan &plan,
                         RawOut *out) {
  char *o = out->p;
  size_t i = 0;
  for (uint64_t stops = plan.stops; stops != 0;) {
    size_t j = static_cast<size_t>(__builtin_ctzll(stops));
    copy_few(o, in + i, j - i);
    o += j - i;
    QpEncodeNext next = qp_encode_next(in + j, len - j);
    if (next.action == QpEncode::WAIT) {  // not before plan.wait; the steps would hold it
      out->p = o;
      return j;
    }
    o = qp_put_encoded(o, next.action, in[j], call.marker, call.mlen);
    i = j + next.used;
    stops &= from_bit(i);
  }
  size_t end = plan.wait > i ? plan.wait : i;  // the steps take the rest
  copy_few(o, in + i, end - i);
  out->p = o + (end - i);
  return end;
}

// The output before the wait when the marker is CR LF: then each stop of
// the plan is one byte the rule escapes (a blank before CR LF, a CR or LF
// not of a CR LF, an escape-class byte) and every other byte is written as
// it stands, a CR LF too. The text between stops goes in 16-byte copies
// from a copy of the input with room after it, and each stop in one 4-byte
// store, so that nothing branches on how long a run shorter than 16 bytes
// is: where a short call's stops fall is what no predictor foresees. The
// writes run up to 16 bytes past the output, which has 3 bytes a byte and
// 16 over.
static_assert(3 * SHORT_IN + 16 <= SHORT_OUT);
// text[from..to) to o, 16 bytes at a time, at least once.
inline void qp_copy_padded(char *o, const unsigned char *text, size_t from, size_t to) {
  for (size_t k = from;; k += 16) {
    std::memcpy(o + (k - from), text + k, 16);
    if (k + 16 >= to) break;
  }
}
inline size_t qp_encode_escaped(const unsigned char *in, size_t len, const QpShortPlan &plan, char *out) {
  using namespace qp_masks_detail;
  unsigned char text[QP_MASKS_MAX + 16];  // bytes past len are copied out but never counted
  for_blocks(in, len, [&text](const unsigned char *p, size_t at) { std::memcpy(text + at, p, BLOCK); });
  char *o = out;
  size_t i = 0;
  for (uint64_t stops = plan.stops; stops != 0; stops &= stops - 1) {
    size_t j = static_cast<size_t>(__builtin_ctzll(stops));
    qp_copy_padded(o, text, i, j);
    o += j - i;
    std::memcpy(o, qp_escapes[text[j]].bytes, 4);
    o += 3;
    i = j + 1;
  }
  qp_copy_padded(o, text, i, plan.wait);
  return static_cast<size_t>(o - out) + (plan.wait - i);
}

// Short input (at most QP_MASKS_MAX bytes), as the run takes it.
size_t qp_encode_short(const unsigned char *in, size_t len, const CodecCall &call, RawOut *out) {
  if (len == 0) return 0;
  return qp_encode_planned(in, len, call, qp_short_plan(qp_masks(in, len), in, len, call), out);
}

// What is not plain text of a short call (the plan's stops): the planned
// run, then the steps hold the rest. Apart, and with arguments that all
// travel in registers, so that plain text, most short calls, does not pay
// for this path's frame.
[[gnu::noinline]] ShortWhole qp_encode_whole_run(const unsigned char *in, size_t len, const CodecCall &call, char *out,
                                                 CodecState *s, uint64_t stops) {
  if (qp_encode_worst(len, call) > SHORT_OUT) return ShortWhole::decline();
  RawOut o{out, out + SHORT_OUT};
  size_t i = qp_encode_planned(in, len, call, {stops, qp_short_wait(in, len)}, &o);
  while (i < len) s->count = qp_encode_step(in[i++], s->carry, s->count, call, &o);
  return ShortWhole::written_carry_held(static_cast<size_t>(o.p - out));
}

// A short call whole, its bytes classed once. Plain text is its own output
// up to the wait, the rest the carry; with CR LF as the marker, text with
// bytes to escape is written, and the carry is still the rest.
ShortWhole qp_encode_whole(const unsigned char *in, size_t len, const CodecCall &call, char *out, CodecState *s) {
  if (!qp_any_special(in, len)) return ShortWhole::as_input(qp_short_wait(in, len));
  QpShortPlan plan = qp_short_plan(qp_masks(in, len), in, len, call);
  if (plan.stops == 0) return ShortWhole::as_input(plan.wait);
  if (qp_crlf_kept(call)) return ShortWhole::written(qp_encode_escaped(in, len, plan, out), plan.wait);
  return qp_encode_whole_run(in, len, call, out, s, plan.stops);
}

// The bytes the decoder's stops leave are the bytes it writes as they stand.
constexpr bool qp_decode_stops_match_rule() {
  for (unsigned c = 0; c < 256; ++c) {
    bool stop = (c < 32 && c != '\t') || c > 126 || c == '=';
    const unsigned char text[3] = {static_cast<unsigned char>(c), 'x', 'x'};
    QpDecodeNext next = qp_decode_next(text, 3);
    bool as_itself = next.action == QpDecode::BYTE && next.used == 1 && next.byte == c;
    if (stop == as_itself) return false;
  }
  return true;
}
static_assert(qp_decode_stops_match_rule());

// The run for short input, from in[from] on (in[0..from) written before),
// into room for the worst case (3 bytes a byte): the text between stops is
// copied, the rule decides at each. Returns the bytes consumed.
size_t qp_decode_planned(const unsigned char *in, size_t len, uint64_t stops, size_t from, RawOut *out) {
  char *o = out->p;
  size_t i = from;
  for (stops &= from_bit(from); stops != 0;) {
    size_t j = static_cast<size_t>(__builtin_ctzll(stops));
    copy_few(o, in + i, j - i);
    o += j - i;
    i = j;
    QpDecodeNext next = qp_decode_next(in + j, len - j);
    if (next.action == QpDecode::WAIT) break;
    o = qp_put_decoded(o, next, in + j);
    i = j + next.used;
    stops &= from_bit(i);
  }
  if (stops == 0) {  // no stop left: the rest is written as it stands
    copy_few(o, in + i, len - i);
    o += len - i;
    i = len;
  }
  out->p = o;
  return i;
}

// Short input (at most QP_MASKS_MAX bytes), as the run takes it.
size_t qp_decode_short(const unsigned char *in, size_t len, const CodecCall &, RawOut *out) {
  if (len == 0) return 0;
  return qp_decode_planned(in, len, qp_decode_stops(in, len), 0, out);
}

// Whether a decoder action writes its unit's bytes as they stand.
constexpr bool qp_decoded_as_is(const QpDecodeNext &next) {
  return (next.action == QpDecode::BYTE && next.used == 1) || next.action == QpDecode::KEEP ||
         next.action == QpDecode::CRLF;
}

static_assert(SHORT_IN <= SHORT_OUT, "a decoded short call fits in the array: nothing writes more than it reads");

// A short call whole, its bytes classed once. While every unit is written
// as it stands (a byte as itself, a broken escape kept, CR LF), nothing is
// written: the output is the input up to the first wait, the rest the
// carry. From the first unit that is not, the planned run writes, and the
// steps hold the rest.
ShortWhole qp_decode_whole(const unsigned char *in, size_t len, const CodecCall &call, char *out, CodecState *s) {
  uint64_t stops = qp_decode_stops(in, len);
  for (uint64_t left = stops; left != 0;) {
    size_t j = static_cast<size_t>(__builtin_ctzll(left));
    QpDecodeNext next = qp_decode_next(in + j, len - j);
    if (next.action == QpDecode::WAIT) return ShortWhole::as_input(j);
    if (!qp_decoded_as_is(next)) {
      copy_few(out, in, j);
      RawOut o{out + j, out + SHORT_OUT};
      size_t i = qp_decode_planned(in, len, stops, j, &o);
      while (i < len) s->count = qp_decode_step(in[i++], s->carry, s->count, call, &o);
      return ShortWhole::written_carry_held(static_cast<size_t>(o.p - out));
    }
    size_t k = j + next.used;
    left &= from_bit(k);
  }
  return ShortWhole::as_input(len);
}

}  // namespace
