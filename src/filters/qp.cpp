// Quoted-printable (RFC 2045 section 6.7): qp and unqp. The rules:
// qp_encode_next decides what the encoder does with the byte at the head of
// its text, qp_decode_next what the decoder does.
#include "filters.hpp"
#include "../kernels/kernels.hpp"
#include "../shell/codec.hpp"
#include "../kernels/qp_masks.hpp"

#include <array>

namespace {

enum : unsigned char { QPCLASS_LITERAL = 0, QPCLASS_ENCODE = 1, QPCLASS_CARRIAGE = 2, QPCLASS_BLANK = 3 };
constexpr unsigned char QP_NOT_HEX = 255;
constexpr char qp_hex_digits[] = "0123456789ABCDEF";

struct QpTables {
  std::array<unsigned char, 256> qp_class_table;
  std::array<unsigned char, 256> qp_hex_value_table;
};

constexpr QpTables build_qp_tables() {
  QpTables t{};
  for (auto &v : t.qp_class_table) v = QPCLASS_ENCODE;
  for (unsigned i = 33; i <= 126; ++i)
    if (i != '=') t.qp_class_table[i] = QPCLASS_LITERAL;
  t.qp_class_table['\t'] = QPCLASS_BLANK;
  t.qp_class_table[' '] = QPCLASS_BLANK;
  t.qp_class_table['\r'] = QPCLASS_CARRIAGE;
  for (auto &v : t.qp_hex_value_table) v = QP_NOT_HEX;
  for (unsigned i = 0; i < 10; ++i) t.qp_hex_value_table['0' + i] = static_cast<unsigned char>(i);
  for (unsigned i = 0; i < 6; ++i) {
    t.qp_hex_value_table['A' + i] = static_cast<unsigned char>(10 + i);
    t.qp_hex_value_table['a' + i] = static_cast<unsigned char>(10 + i);
  }
  return t;
}
constexpr QpTables qp_tables = build_qp_tables();
constexpr const auto &qp_class_table = qp_tables.qp_class_table;
constexpr const auto &qp_hex_value_table = qp_tables.qp_hex_value_table;
static_assert(qp_class_table['='] == QPCLASS_ENCODE && qp_class_table['\n'] == QPCLASS_ENCODE);
static_assert(qp_class_table['~'] == QPCLASS_LITERAL && qp_class_table[127] == QPCLASS_ENCODE);
static_assert(qp_hex_value_table['f'] == 15 && qp_hex_value_table['G'] == QP_NOT_HEX);

// What the encoder does with the byte at the head of text (avail bytes
// seen): the one place the encoding rule is written. A CR looks one byte
// ahead for its LF, a blank two for a CR LF; WAIT when they are not there
// yet. used is the bytes the action settles.
enum class QpEncode : unsigned char { LITERAL, ESCAPE, MARKER, ESCAPE_MARKER, WAIT };
struct QpEncodeNext {
  QpEncode action;
  unsigned char used;
};
constexpr QpEncodeNext qp_encode_next(const unsigned char *text, size_t avail) {
  switch (qp_class_table[text[0]]) {
    case QPCLASS_LITERAL:
      return {QpEncode::LITERAL, 1};
    case QPCLASS_CARRIAGE:
      if (avail < 2) return {QpEncode::WAIT, 0};
      if (text[1] == '\n') return {QpEncode::MARKER, 2};
      return {QpEncode::ESCAPE, 1};
    case QPCLASS_BLANK:
      if (avail < 3) return {QpEncode::WAIT, 0};
      if (text[1] == '\r' && text[2] == '\n') return {QpEncode::ESCAPE_MARKER, 3};
      return {QpEncode::LITERAL, 1};
    default:
      return {QpEncode::ESCAPE, 1};
  }
}

// What the decoder does with the bytes at the head of text (avail seen):
// the one place the decoding rule is written. BYTE writes byte, KEEP
// copies the three bytes of a broken escape, CRLF writes a line break.
enum class QpDecode : unsigned char { BYTE, DROP, CRLF, KEEP, WAIT };
struct QpDecodeNext {
  QpDecode action;
  unsigned char used;
  unsigned char byte;
};
constexpr QpDecodeNext qp_decode_next(const unsigned char *text, size_t avail) {
  unsigned char c = text[0];
  switch (c) {
    case '\r':
      if (avail < 2) return {QpDecode::WAIT, 0, 0};
      // A CR without LF is dropped with the byte after it.
      return {text[1] == '\n' ? QpDecode::CRLF : QpDecode::DROP, 2, 0};
    case '=': {
      if (avail < 3) return {QpDecode::WAIT, 0, 0};
      if (text[1] == '\r' && text[2] == '\n') return {QpDecode::DROP, 3, 0};  // soft line break
      unsigned hi = qp_hex_value_table[text[1]], lo = qp_hex_value_table[text[2]];
      if (hi < 16 && lo < 16) return {QpDecode::BYTE, 3, static_cast<unsigned char>(hi << 4 | lo)};
      return {QpDecode::KEEP, 3, 0};
    }
    default:
      // Bytes 9 and 32 to 126 travel through the decoder as they are.
      return {c == '\t' || (c >= 32 && c <= 126) ? QpDecode::BYTE : QpDecode::DROP, 1, c};
  }
}

template <class Out>
void qp_escape(unsigned char c, Out *b) {
  out_char(b, '=');
  out_char(b, qp_hex_digits[c >> 4]);
  out_char(b, qp_hex_digits[c & 15]);
}

inline char *qp_put_escape(char *o, unsigned char c) {
  o[0] = '=';
  o[1] = qp_hex_digits[c >> 4];
  o[2] = qp_hex_digits[c & 15];
  return o + 3;
}

template <class Out>
int qp_encode_step(unsigned char c, unsigned char *carry, int count, const CodecCall &call, Out *b) {
  carry[count++] = c;
  while (count > 0) {
    QpEncodeNext next = qp_encode_next(carry, static_cast<size_t>(count));
    unsigned char first = carry[0];
    switch (next.action) {
      case QpEncode::WAIT:
        return count;
      case QpEncode::LITERAL:
        out_char(b, static_cast<char>(first));
        break;
      case QpEncode::ESCAPE:
        qp_escape(first, b);
        break;
      case QpEncode::ESCAPE_MARKER:
        qp_escape(first, b);
        out_bytes(b, call.marker, call.mlen);
        break;
      case QpEncode::MARKER:
        out_bytes(b, call.marker, call.mlen);
        break;
    }
    count -= next.used;
    for (int k = 0; k < count; ++k) carry[k] = carry[k + next.used];
  }
  return 0;
}

// The end of the stream: no byte follows the held ones, so each is literal
// or escaped by its class alone, and a soft break ends the held text.
template <class Out>
void qp_encode_finish(const unsigned char *carry, int count, Out *b) {
  for (int i = 0; i < count; ++i) {
    if (qp_class_table[carry[i]] == QPCLASS_LITERAL)
      out_char(b, static_cast<char>(carry[i]));
    else
      qp_escape(carry[i], b);
  }
  if (count > 0) out_bytes(b, "=\r\n", 3);
}

template <class Out>
int qp_decode_step(unsigned char c, unsigned char *carry, int count, const CodecCall &, Out *b) {
  carry[count++] = c;
  QpDecodeNext next = qp_decode_next(carry, static_cast<size_t>(count));
  switch (next.action) {
    case QpDecode::WAIT:
      return count;
    case QpDecode::BYTE:
      out_char(b, static_cast<char>(next.byte));
      break;
    case QpDecode::KEEP:
      out_bytes(b, reinterpret_cast<const char *>(carry), 3);
      break;
    case QpDecode::CRLF:
      out_bytes(b, "\r\n", 2);
      break;
    case QpDecode::DROP:
      break;
  }
  return 0;  // every action settles the whole carry
}

// The run's writing of an encoder action on byte c (not WAIT).
inline char *qp_put_encoded(char *o, QpEncode action, unsigned char c, const char *marker, size_t mlen) {
  switch (action) {
    case QpEncode::LITERAL:
      *o = static_cast<char>(c);
      return o + 1;
    case QpEncode::ESCAPE:
      return qp_put_escape(o, c);
    case QpEncode::ESCAPE_MARKER:
      o = qp_put_escape(o, c);
      [[fallthrough]];
    case QpEncode::MARKER:
      std::memcpy(o, marker, mlen);
      return o + mlen;
    default:  // QpEncode::WAIT writes nothing
      return o;
  }
}

// The run's writing of a decoder action on the bytes at text (not WAIT).
inline char *qp_put_decoded(char *o, QpDecodeNext next, const unsigned char *text) {
  switch (next.action) {
    case QpDecode::BYTE:
      *o++ = static_cast<char>(next.byte);
      break;
    case QpDecode::KEEP:
      std::memcpy(o, text, 3);
      o += 3;
      break;
    case QpDecode::CRLF:
      o[0] = '\r';
      o[1] = '\n';
      o += 2;
      break;
    case QpDecode::DROP:
    case QpDecode::WAIT:
      break;
  }
  return o;
}

// Markers up to this length go through the run; longer ones are rare
// enough to leave to the steps.
constexpr size_t QP_RUN_MARKER = 64;

bool qp_encode_run_takes(const CodecCall &call, size_t) { return call.mlen <= QP_RUN_MARKER; }

// Every byte escaped with a marker after it, then the held bytes escaped
// and a soft break. Past any short call's room for long markers.
size_t qp_encode_worst(size_t len, const CodecCall &call) {
  return call.mlen > QP_RUN_MARKER ? SIZE_MAX : (3 + call.mlen) * len + 4 * 3 + 3;
}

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

// Each byte's escape, "=" and two hex digits, and a pad to 4: what
// qp_put_escape writes, in one store.
struct QpEscape {
  char bytes[4];
};
constexpr std::array<QpEscape, 256> build_qp_escapes() {
  std::array<QpEscape, 256> t{};
  for (unsigned c = 0; c < 256; ++c) t[c] = {{'=', qp_hex_digits[c >> 4], qp_hex_digits[c & 15], 0}};
  return t;
}
constexpr std::array<QpEscape, 256> qp_escapes = build_qp_escapes();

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
  if (qp_encode_worst(len, call) > SHORT_OUT) return SHORT_DECLINED;
  RawOut o{out, out + SHORT_OUT};
  size_t i = qp_encode_planned(in, len, call, {stops, qp_short_wait(in, len)}, &o);
  while (i < len) s->count = qp_encode_step(in[i++], s->carry, s->count, call, &o);
  return {NOT_PREFIX, static_cast<size_t>(o.p - out)};
}

// A short call whole, its bytes classed once. Plain text is its own output
// up to the wait, the rest the carry; with CR LF as the marker, text with
// bytes to escape is written, and the carry is still the rest.
ShortWhole qp_encode_whole(const unsigned char *in, size_t len, const CodecCall &call, char *out, CodecState *s) {
  if (!qp_any_special(in, len)) return {qp_short_wait(in, len), AS_INPUT};
  QpShortPlan plan = qp_short_plan(qp_masks(in, len), in, len, call);
  if (plan.stops == 0) return {plan.wait, AS_INPUT};
  if (qp_crlf_kept(call)) return {plan.wait, qp_encode_escaped(in, len, plan, out)};
  return qp_encode_whole_run(in, len, call, out, s, plan.stops);
}

// Encodes from an empty carry for as long as every decision can be made
// inside in; returns the bytes consumed. A unit (a byte, CR LF, or a blank
// with CR LF) writes at most 3 + mlen bytes.
size_t qp_encode_run(const unsigned char *in, size_t len, const CodecCall &call, luaL_Buffer *b) {
  const char *marker = call.marker;
  size_t mlen = call.mlen;
  Writer w(b, len + len / 8, (3 + mlen) * len);
  if (len < QP_SHORT && (3 + mlen) * len <= HOST_BLOCK) {
    // Short (a small chunk of a stream): one reservation for the worst case.
    w.reserve((3 + mlen) * len);
    RawOut o{w.p, w.end};
    size_t i = qp_encode_short(in, len, call, &o);
    w.p = o.p;
    w.commit();
    return i;
  }
  size_t used = w.blocks(len, 3 + mlen, [&](size_t &i, size_t stop, char *&o) {
    while (i < stop) {
      size_t wrote = 0;  // whole blocks, within the room the span leaves
      i += kernels.qp_encode(in + i, len - i, marker, mlen, o, w.room(o), &wrote);
      o += wrote;
      if (i >= stop) break;
      size_t k = qp_encode_copy(in, i, len, stop, o, w.room(o));
      o += k;
      i += k;
      if (i == stop) break;
      QpEncodeNext next = qp_encode_next(in + i, len - i);
      if (next.action == QpEncode::WAIT) return false;  // a CR or blank whose look-ahead runs past the input
      o = qp_put_encoded(o, next.action, in[i], marker, mlen);
      i += next.used;
    }
    return true;
  });
  w.commit();
  return used;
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
    if (next.action == QpDecode::WAIT) return {j, AS_INPUT};
    if (!qp_decoded_as_is(next)) {
      copy_few(out, in, j);
      RawOut o{out + j, out + SHORT_OUT};
      size_t i = qp_decode_planned(in, len, stops, j, &o);
      while (i < len) s->count = qp_decode_step(in[i++], s->carry, s->count, call, &o);
      return {NOT_PREFIX, static_cast<size_t>(o.p - out)};
    }
    size_t k = j + next.used;
    left &= from_bit(k);
  }
  return {len, AS_INPUT};
}

// Decodes from an empty carry while every unit lies inside in; a unit
// writes at most 3 bytes.
size_t qp_decode_run(const unsigned char *in, size_t len, const CodecCall &call, luaL_Buffer *b) {
  Writer w(b, len, 3 * len);
  if (len < QP_SHORT) {
    // Short (a small chunk of a stream): one reservation for the worst case.
    w.reserve(3 * len);
    RawOut o{w.p, w.end};
    size_t i = qp_decode_short(in, len, call, &o);
    w.p = o.p;
    w.commit();
    return i;
  }
  size_t used = w.blocks(len, 3, [&](size_t &i, size_t stop, char *&o) {
    while (i < stop) {
      size_t wrote = 0;
      i += kernels.qp_decode(in + i, len - i, o, w.room(o), &wrote);
      o += wrote;
      if (i >= stop) break;
      size_t k = copy_run<RunStop::QP_SPECIAL>(in + i, stop - i, len - i, o, w.room(o));
      o += k;
      i += k;
      if (i == stop) break;
      QpDecodeNext next = qp_decode_next(in + i, len - i);
      if (next.action == QpDecode::WAIT) return false;
      o = qp_put_decoded(o, next, in + i);
      i += next.used;
    }
    return true;
  });
  w.commit();
  return used;
}

bool qp_decode_run_takes(const CodecCall &, size_t) { return true; }

// An escape kept as it stands is 3 bytes for 3; nothing writes more than it reads.
size_t qp_decode_worst(size_t len, const CodecCall &) { return len; }

constexpr Codec qp_encoder{qp_encode_step<luaL_Buffer>,
                           qp_encode_run_takes,
                           qp_encode_run,
                           qp_encode_finish<luaL_Buffer>,
                           true,
                           qp_encode_step<RawOut>,
                           qp_encode_short,
                           qp_encode_finish<RawOut>,
                           qp_encode_worst,
                           qp_encode_whole};
constexpr Codec qp_decoder{qp_decode_step<luaL_Buffer>,
                           qp_decode_run_takes,
                           qp_decode_run,
                           nullptr,
                           false,
                           qp_decode_step<RawOut>,
                           qp_decode_short,
                           nullptr,
                           qp_decode_worst,
                           qp_decode_whole};

}  // namespace

int qp(lua_State *L) { return codec_filter<qp_encoder>(L); }
int unqp(lua_State *L) { return codec_filter<qp_decoder>(L); }
