// Quoted-printable's rule and tables (RFC 2045 section 6.7): what the
// encoder and the decoder do at the head of their text, and the raw writes
// of each action. Free of Lua headers: the steps, the runs, the short way
// and the AVX2 kernels all read the same tables.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

enum : unsigned char { QPCLASS_LITERAL = 0, QPCLASS_ENCODE = 1, QPCLASS_CARRIAGE = 2, QPCLASS_BLANK = 3 };
inline constexpr unsigned char QP_NOT_HEX = 255;
inline constexpr char qp_hex_digits[] = "0123456789ABCDEF";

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
inline constexpr QpTables qp_tables = build_qp_tables();
inline constexpr const auto &qp_class_table = qp_tables.qp_class_table;
inline constexpr const auto &qp_hex_value_table = qp_tables.qp_hex_value_table;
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

inline char *qp_put_escape(char *o, unsigned char c) {
  o[0] = '=';
  o[1] = qp_hex_digits[c >> 4];
  o[2] = qp_hex_digits[c & 15];
  return o + 3;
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
inline constexpr std::array<QpEscape, 256> qp_escapes = build_qp_escapes();
