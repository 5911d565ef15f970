// Quoted-printable (RFC 2045 section 6.7): qp and unqp.
#include "mime.hpp"

#include <array>

namespace {

// How the encoder treats a byte. Only CARRIAGE and BLANK need look-ahead before they can be
// settled; the switches handle ENCODE in their default branch.
enum : unsigned char { QPCLASS_LITERAL = 0, QPCLASS_ENCODE = 1, QPCLASS_CARRIAGE = 2, QPCLASS_BLANK = 3 };
// Lies outside 0 to 15, so the one test "< 16" tells digits from everything else.
constexpr unsigned char QP_NOT_HEX = 255;
constexpr char qp_hex_digits[] = "0123456789ABCDEF";

struct QpTables {
  std::array<unsigned char, 256> qp_class_table;
  std::array<unsigned char, 256> qp_hex_value_table;
};

// Order matters: every byte starts as ENCODE and the later lines carve out the exceptions. Bytes
// not named, such as LF, 127 and those from 128 up, therefore stay escaped.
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
  // Lower-case digits are accepted when decoding, though the encoder writes upper case only.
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

// Bytes 9 and 32 to 126 travel through the decoder as they are.
constexpr bool qp_plain_text(unsigned char c) { return c == '\t' || (c >= 32 && c <= 126); }

// Two upper-case digits, high half first: "=" is 0x3D and becomes "=3D".
void qp_escape(unsigned char c, luaL_Buffer *b) {
  host_putchar(b, '=');
  host_putchar(b, qp_hex_digits[c >> 4]);
  host_putchar(b, qp_hex_digits[c & 15]);
}

// Appends c, then settles bytes from the front of the carry until one needs more look-ahead.
// Returns the number still held, which the caller must pass back with the next byte. At most two
// bytes stay held (a blank and its follower), so the append never goes past carry[2].
int qp_encode_byte(unsigned char c, unsigned char *carry, int count, const char *marker, luaL_Buffer *b) {
  carry[count++] = c;
  while (count > 0) {
    unsigned char first = carry[0];
    switch (qp_class_table[first]) {
      case QPCLASS_LITERAL:
        host_putchar(b, static_cast<char>(first));
        break;
      case QPCLASS_CARRIAGE:
        if (count < 2) return count;
        if (carry[1] == '\n') {
          luaL_addstring(b, marker);
          return 0;
        }
        qp_escape(first, b);
        break;
      case QPCLASS_BLANK:
        // Waits for two more bytes even when the second already rules out a line break; the run's
        // "len - i < 3" test makes the same choice, so both leave the same carry.
        if (count < 3) return count;
        // A blank right before a line break must not end the encoded line bare, so space CR LF
        // gives "=20" and the marker.
        if (carry[1] == '\r' && carry[2] == '\n') {
          qp_escape(first, b);
          luaL_addstring(b, marker);
          return 0;
        }
        host_putchar(b, static_cast<char>(first));
        break;
      default:
        qp_escape(first, b);
        break;
    }
    // Drops the settled byte and judges the rest afresh. With tab and CR held, an "x" sends out
    // the tab, then "=0D", then "x".
    carry[0] = carry[1];
    carry[1] = carry[2];
    --count;
  }
  return 0;
}

// No look-ahead can come any more, so a held blank or CR is escaped: a lone space ends as "=20"
// plus the soft break.
int qp_finish(const unsigned char *carry, int count, luaL_Buffer *b) {
  for (int i = 0; i < count; ++i) {
    if (qp_class_table[carry[i]] == QPCLASS_LITERAL)
      host_putchar(b, static_cast<char>(carry[i]));
    else
      qp_escape(carry[i], b);
  }
  // A soft break, which decoding removes again, so it closes the line without adding a line break
  // to the data.
  if (count > 0) luaL_addstring(b, "=\r\n");
  return 0;
}

// The first held byte decides the unit: CR waits for one more byte, "=" for two. Nothing else is
// ever held, so in the default case c is itself carry[0].
int qp_decode_byte(unsigned char c, unsigned char *carry, int count, luaL_Buffer *b) {
  carry[count++] = c;
  switch (carry[0]) {
    case '\r':
      if (count < 2) return count;
      if (carry[1] == '\n') luaL_addlstring(b, "\r\n", 2);
      return 0;  // a CR without LF is dropped with the byte after it
    case '=': {
      if (count < 3) return count;
      if (carry[1] == '\r' && carry[2] == '\n') return 0;  // soft line break
      unsigned hi = qp_hex_value_table[carry[1]], lo = qp_hex_value_table[carry[2]];
      // Both digits must be valid, or the three bytes pass through unchanged: "=3d" gives byte 61,
      // "=G1" stays "=G1".
      if (hi < 16 && lo < 16)
        host_putchar(b, static_cast<char>(hi << 4 | lo));
      else
        luaL_addlstring(b, reinterpret_cast<const char *>(carry), 3);
      return 0;
    }
    default:
      if (qp_plain_text(c)) host_putchar(b, static_cast<char>(c));
      return 0;
  }
}

// Markers up to this length go through the fast loop; longer ones are rare
// enough to leave to the steps.
constexpr size_t QP_FAST_MARKER = 64;

// Pointer form of qp_escape for the runs; the caller must have three bytes of room at o.
inline char *qp_put_escape(char *o, unsigned char c) {
  o[0] = '=';
  o[1] = qp_hex_digits[c >> 4];
  o[2] = qp_hex_digits[c & 15];
  return o + 3;
}

// Encodes from an empty carry for as long as every decision can be made
// inside in; returns the bytes consumed. A unit (a byte, CR LF, or a blank
// with CR LF) writes at most 3 + mlen bytes.
size_t qp_encode_run(const unsigned char *in, size_t len, const char *marker, size_t mlen, luaL_Buffer *b) {
  Writer w(b, len + len / 8, (3 + mlen) * len);
  size_t i = 0;
  bool more = true;
  while (more && i < len) {
    // Each unit takes at least one input byte, so a span counted in units also bounds bytes. A
    // unit of two or three bytes may carry i past stop, but the look-ahead tests against len keep
    // it within the input.
    size_t stop = i + w.span(len - i, 3 + mlen);
    char *o = w.p;
    while (i < stop) {
      size_t wrote = 0;  // whole blocks, within the room the span leaves
      i += qp_encode_wide(in + i, len - i, marker, mlen, o, static_cast<size_t>(w.end - o), &wrote);
      o += wrote;
      if (i >= stop) break;
      // A run of printable bytes but "=" is literal, except a space at its
      // end before a CR; the last two bytes of the input are left to the
      // rules below, which know how far a blank must look ahead.
      size_t limit = len > 2 ? (len - 2 < stop ? len - 2 : stop) : 0;
      if (i < limit) {
        size_t k = copy_run<Run::QP_TEXT>(in + i, limit - i, len - i, o, static_cast<size_t>(w.end - o));
        // Gives the space back so that the BLANK case can judge it: in "ab \r\nc" k drops from 3
        // to 2. Reading in[i + k] stays inside the input because limit is at most len - 2.
        if (k > 0 && in[i + k - 1] == ' ' && in[i + k] == '\r') --k;
        o += k;
        i += k;
        if (i == stop) break;
      }
      unsigned char c = in[i];
      switch (qp_class_table[c]) {
        case QPCLASS_LITERAL:
          *o++ = static_cast<char>(c);
          ++i;
          continue;
        case QPCLASS_CARRIAGE:
          // This break leaves the switch and reaches "more = false" with the CR unconsumed, so the
          // step can hold it; settled cases use continue instead.
          if (len - i < 2) break;
          if (in[i + 1] == '\n') {
            std::memcpy(o, marker, mlen);
            o += mlen;
            i += 2;
          } else {
            o = qp_put_escape(o, c);
            ++i;
          }
          continue;
        case QPCLASS_BLANK:
          if (len - i < 3) break;
          if (in[i + 1] == '\r' && in[i + 2] == '\n') {
            o = qp_put_escape(o, c);
            std::memcpy(o, marker, mlen);
            o += mlen;
            i += 3;
          } else {
            *o++ = static_cast<char>(c);
            ++i;
          }
          continue;
        default:
          o = qp_put_escape(o, c);
          ++i;
          continue;
      }
      more = false;  // a CR or blank whose look-ahead runs past the input
      break;
    }
    w.p = o;
  }
  // The steps write to the same buffer next, so the block must be handed over first.
  w.commit();
  return i;
}

// Decodes from an empty carry while every unit lies inside in; a unit
// writes at most 3 bytes.
size_t qp_decode_run(const unsigned char *in, size_t len, luaL_Buffer *b) {
  Writer w(b, len, 3 * len);
  size_t i = 0;
  bool more = true;
  while (more && i < len) {
    size_t stop = i + w.span(len - i, 3);
    char *o = w.p;
    while (i < stop) {
      size_t wrote = 0;
      i += qp_decode_wide(in + i, len - i, o, static_cast<size_t>(w.end - o), &wrote);
      o += wrote;
      if (i >= stop) break;
      size_t k = copy_run<Run::QP_TEXT>(in + i, stop - i, len - i, o, static_cast<size_t>(w.end - o));
      o += k;
      i += k;
      if (i == stop) break;
      unsigned char c = in[i];
      if (c == '=') {
        if (len - i < 3) {
          more = false;
          break;
        }
        unsigned char c1 = in[i + 1], c2 = in[i + 2];
        // All three outcomes below consume the whole unit, so i moves on before they part.
        i += 3;
        if (c1 == '\r' && c2 == '\n') continue;
        unsigned hi = qp_hex_value_table[c1], lo = qp_hex_value_table[c2];
        if (hi < 16 && lo < 16) {
          *o++ = static_cast<char>(hi << 4 | lo);
        } else {
          o[0] = '=';
          o[1] = static_cast<char>(c1);
          o[2] = static_cast<char>(c2);
          o += 3;
        }
      } else if (c == '\r') {
        if (len - i < 2) {
          more = false;
          break;
        }
        if (in[i + 1] == '\n') {
          o[0] = '\r';
          o[1] = '\n';
          o += 2;
        }
        i += 2;
      } else {
        *o = static_cast<char>(c);
        // The byte is stored either way, but o advances only for plain text; a dropped byte is
        // overwritten by the next write.
        o += qp_plain_text(c);
        ++i;
      }
    }
    w.p = o;
  }
  w.commit();
  return i;
}

// The run starts only on an empty carry, since it knows nothing of held bytes. When it stops
// short, one step takes the next byte, which guarantees progress. For "a b" the run takes "a" and
// the steps hold the other two for the next call.
void qp_feed(CodecState *s, const unsigned char *in, size_t len, luaL_Buffer *b) {
  size_t mlen = std::strlen(s->marker);
  bool fast = FAST_PATHS && mlen <= QP_FAST_MARKER;
  size_t i = 0;
  while (i < len) {
    if (fast && s->count == 0) i += qp_encode_run(in + i, len - i, s->marker, mlen, b);
    if (i < len) s->count = qp_encode_byte(in[i++], s->carry, s->count, s->marker, b);
  }
}

void qp_feed_finish(CodecState *s, luaL_Buffer *b) { s->count = qp_finish(s->carry, s->count, b); }

// Alternates run and steps as qp_feed does; an "=" or CR cut off by the chunk's end waits in the
// carry.
void unqp_feed(CodecState *s, const unsigned char *in, size_t len, luaL_Buffer *b) {
  size_t i = 0;
  while (i < len) {
    if (FAST_PATHS && s->count == 0) i += qp_decode_run(in + i, len - i, b);
    if (i < len) s->count = qp_decode_byte(in[i++], s->carry, s->count, b);
  }
}

constexpr Codec qp_encoder{qp_feed, qp_feed_finish, true};
constexpr Codec qp_decoder{unqp_feed, nullptr, false};

}  // namespace

int qp(lua_State *L) { return codec_filter(L, qp_encoder); }
int unqp(lua_State *L) { return codec_filter(L, qp_decoder); }
