// AVX2 quoted-printable kernels: 32 bytes are classified at once, the runs
// between the bytes that need a rule are copied whole, and each such byte
// is settled inline from its mask bit, its look-ahead always in the input.
// The common blocks go without a branch per rule byte: the encoder with the
// marker CR LF stores a block of up to 4 escapes as the block with each
// escape and the bytes after it stored over it, and spreads a denser one
// out by shuffles; the decoder classifies 64 bytes at a time by nibble
// tables, replaces each "=" of an escape by its value and packs the bytes
// kept of a window of escapes, soft breaks and line breaks.
#include "../avx2.hpp"

#if defined(MIME_AVX2_KERNELS)
#include "../../filters/qp.hpp"
#include "begin.hpp"

#include <array>

namespace {

// A block is worked on only with this much input from its start, so that a
// rule's look-ahead (2 bytes past the block at most) and the 32-byte loads
// of a run starting anywhere in it stay inside the input.
constexpr size_t QP_WINDOW = 72;
// How far ahead of its loads a kernel asks for input, as the Base64 and
// wrap kernels do.
constexpr size_t AHEAD = 2048;

// The bytes that both directions treat by a rule: controls but tab, DEL
// and above, and "=". Every other byte is copied as it is by either,
// blanks included (the encoder looks back at them from a CR LF).
MIME_AVX2 inline uint32_t rule_bits(__m256i c) {
  // c + 1 wraps 255 to 0 and 127 to -128, so with 0 to 31 they are the
  // bytes below 33 in signed order.
  __m256i m = _mm256_cmpgt_epi8(_mm256_set1_epi8(33), _mm256_add_epi8(c, _mm256_set1_epi8(1)));
  m = _mm256_andnot_si256(_mm256_cmpeq_epi8(c, _mm256_set1_epi8('\t')), m);
  m = _mm256_or_si256(m, _mm256_cmpeq_epi8(c, _mm256_set1_epi8('=')));
  return static_cast<uint32_t>(_mm256_movemask_epi8(m));
}
MIME_AVX2 inline uint32_t rule_bytes(const unsigned char *p) { return rule_bits(load32(p)); }

// Writes the escape (qp.hpp's table: "=", two hex digits and a pad) in one
// 4-byte store, the last byte for a later write to cover.
inline char *put_escape(char *o, unsigned char c) {
  std::memcpy(o, qp_escapes[c].bytes, 4);
  return o + 3;
}

inline bool is_blank(unsigned char c) { return c == ' ' || c == '\t'; }

// Drops the mask bits below position `from` (which may reach 34).
inline uint32_t bits_from(uint32_t mask, unsigned from) { return from >= 32 ? 0 : mask & (~uint32_t(0) << from); }

// Copies the run from `from` to the end of the block at `block` and
// returns how far the block moves the input: past its end, or past the
// byte after it that a rule took along.
MIME_AVX2 inline unsigned close_block(const unsigned char *block, unsigned from, char *out, size_t *o) {
  if (from >= 32) return from;
  copy32(block + from, out + *o);
  *o += 32 - from;
  return 32;
}

// A CR waits for the byte after it and a blank for two, so the steps
// would still hold a CR at the end, or the bytes from a blank among the
// last two: those are given back from *j, until none is left there, and
// the bytes they wrote are returned. Each went out as itself or escaped; a
// blank is escaped only by a kernel that looks at the CR LF after it
// (always in the input: a block ends at least 38 bytes before its end).
inline size_t given_back(const unsigned char *in, size_t *j, bool blanks_see_ahead) {
  size_t n = 0, k = *j;
  while (k >= 1 && (in[k - 1] == '\r' || is_blank(in[k - 1]) || (k >= 2 && is_blank(in[k - 2])))) {
    unsigned char c = in[--k];
    bool escaped = is_blank(c) ? blanks_see_ahead && in[k + 1] == '\r' && in[k + 2] == '\n'
                               : !(c >= 33 && c <= 126 && c != '=');
    n += escaped ? 3 : 1;
  }
  *j = k;
  return n;
}

MIME_AVX2 size_t encode(const unsigned char *in, size_t len, const char *marker, size_t mlen, char *out, size_t room,
                        size_t *written) {
  // Worst case of a block: every byte escaped, or CR LF pairs with a
  // blank each (3 + mlen for 3 bytes), plus a run's 32-byte store.
  const size_t block_most = 32 * (3 + mlen) + 64;
  size_t j = 0, o = 0;
  while (len - j >= QP_WINDOW && room - o >= block_most) {
    uint32_t mask = rule_bytes(in + j);
    unsigned from = 0;  // start of the run not yet copied, from j
    while (mask != 0) {
      unsigned p = static_cast<unsigned>(__builtin_ctz(mask));
      copy32(in + j + from, out + o);
      o += p - from;
      const unsigned char *s = in + j + p;
      if (s[0] == '\r' && s[1] == '\n') {
        // The blank before a line end is escaped: it went out as itself
        // in the run just copied (a blank never needs a rule of its own).
        if (j + p > 0 && is_blank(s[-1])) put_escape(out + --o, s[-1]), o += 3;
        if (mlen == 2) {
          out[o] = marker[0];
          out[o + 1] = marker[1];
        } else {
          std::memcpy(out + o, marker, mlen);
        }
        o += mlen;
        from = p + 2;
      } else {
        o = static_cast<size_t>(put_escape(out + o, s[0]) - out);
        from = p + 1;
      }
      mask = bits_from(mask, from);
    }
    j += close_block(in + j, from, out, &o);
  }
  *written = o - given_back(in, &j, false);
  return j;
}

// The steps' output of each 8 bytes, for each set of them to escape: the
// shuffle that spreads the bytes out. Output byte k comes from one of two
// sources, the bytes and their high digits ("S", indexes 0-7 and 8-15) or
// their low digits and "=" ("T", 0-7 and 8); 0x80 gives a zero.
struct Spread {
  unsigned char s[32];  // output bytes 0-15, then 16-31
  unsigned char t[32];
};
constexpr std::array<Spread, 256> build_spreads() {
  std::array<Spread, 256> table{};
  for (unsigned e = 0; e < 256; ++e) {
    Spread &x = table[e];
    for (unsigned k = 0; k < 32; ++k) x.s[k] = x.t[k] = 0x80;
    unsigned k = 0;
    for (unsigned i = 0; i < 8; ++i) {
      if (e >> i & 1) {
        x.t[k++] = 8;                                  // "="
        x.s[k++] = static_cast<unsigned char>(8 + i);  // high digit
        x.t[k++] = static_cast<unsigned char>(i);      // low digit
      } else {
        x.s[k++] = static_cast<unsigned char>(i);  // the byte
      }
    }
  }
  return table;
}
constexpr auto spreads = build_spreads();

// The first half of the spread of two groups, one a lane: the bytes and
// their high digits in s, their low digits and "=" in t.
MIME_AVX2 inline __m256i spread_two(__m256i s, __m256i t, const Spread &lane0, const Spread &lane1) {
  __m256i is = _mm256_loadu2_m128i(reinterpret_cast<const __m128i *>(lane1.s), reinterpret_cast<const __m128i *>(lane0.s));
  __m256i it = _mm256_loadu2_m128i(reinterpret_cast<const __m128i *>(lane1.t), reinterpret_cast<const __m128i *>(lane0.t));
  return _mm256_or_si256(_mm256_shuffle_epi8(s, is), _mm256_shuffle_epi8(t, it));
}

// The whole spread of one group (both halves) to q.
MIME_AVX2 inline void spread_one(__m128i s, __m128i t, const Spread &x, char *q) {
  for (unsigned half = 0; half < 2; ++half) {
    __m128i is = _mm_loadu_si128(reinterpret_cast<const __m128i *>(x.s + 16 * half));
    __m128i it = _mm_loadu_si128(reinterpret_cast<const __m128i *>(x.t + 16 * half));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(q + 16 * half),
                     _mm_or_si128(_mm_shuffle_epi8(s, is), _mm_shuffle_epi8(t, it)));
  }
}

// The blocks of a CR LF encoding. With that marker a CR LF pair goes out
// as it came, so every byte either stays or becomes its escape: the bytes
// to escape are the rule bytes outside CR LF pairs and the blanks before a
// pair. Blocks work on QP_WINDOW bytes of input from their start and need
// room for their worst case, every byte escaped, and a 32-byte store past
// it.
//
// Blocks of more than 4 escapes (binary data, mostly) are spread out by
// shuffles with no branch on their bytes, here from the block at *at on
// while they come, writing at out, with j_end and o_end the last block
// start and output offset that leave a block its input and room. Groups 0
// and 2 of a block share the lanes of one register, groups 1 and 3
// another, so one 32-byte shuffle spreads two groups. A group of at most 4
// escapes gives at most 16 bytes, the first half of its spread; the second
// half is made only for a denser one. Out of line, so that the loop of the
// sparse blocks keeps its registers. Returns the bytes written; *at and
// *lf_at (whether the block at *at starts with the LF of a pair) move on.
MIME_AVX2 __attribute__((noinline)) size_t spread_blocks(const unsigned char *in, size_t j_end, char *out, size_t o_end,
                                                         size_t *at, uint32_t *lf_at) {
  const __m256i digits = _mm256_setr_epi8('0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'A', 'B', 'C', 'D', 'E',
                                          'F', '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'A', 'B', 'C', 'D',
                                          'E', 'F');
  const __m256i nibble = _mm256_set1_epi8(15);
  const __m256i eq = _mm256_set1_epi8('=');
  size_t j = *at, o = 0;
  uint32_t lf_of_pair = *lf_at;
  for (bool first = true; j <= j_end && o <= o_end; first = false) {
    const unsigned char *b = in + j;
    __m256i c = load32(b);
    __m256i c1 = load32(b + 1);
    uint32_t pairs = equal_bits(c, '\r') & equal_bits(c1, '\n');
    // A pair just past the block escapes the blank at its last byte.
    uint32_t pair_next = (b[32] == '\r') & (b[33] == '\n');
    uint32_t blanks = (equal_bits(c, ' ') | equal_bits(c, '\t')) & (pairs >> 1 | pair_next << 31);
    uint32_t esc = (rule_bytes(b) & ~pairs & ~(pairs << 1 | lf_of_pair)) | blanks;
    unsigned k = static_cast<unsigned>(__builtin_popcount(esc));
    if (k <= 4 && !first) break;
    lf_of_pair = pairs >> 31;
    // Escapes per group, a byte each, and where each group's output starts.
    uint32_t x = esc - (esc >> 1 & 0x55555555u);
    x = (x & 0x33333333u) + (x >> 2 & 0x33333333u);
    x = (x + (x >> 4)) & 0x0f0f0f0fu;
    uint32_t before = x << 8;
    before += before << 8;
    before += before << 16;  // byte g: escapes in the groups before g
    char *o0 = out + o, *o1 = o0 + 8 + 2 * (before >> 8 & 255), *o2 = o0 + 16 + 2 * (before >> 16 & 255),
         *o3 = o0 + 24 + 2 * (before >> 24);
    __m256i hi = _mm256_shuffle_epi8(digits, _mm256_and_si256(_mm256_srli_epi16(c, 4), nibble));
    __m256i lo = _mm256_shuffle_epi8(digits, _mm256_and_si256(c, nibble));
    // Lane 0 holds group 0 (a) or 1 (b), lane 1 group 2 or 3.
    __m256i sa = _mm256_unpacklo_epi64(c, hi), sb = _mm256_unpackhi_epi64(c, hi);
    __m256i ta = _mm256_unpacklo_epi64(lo, eq), tb = _mm256_unpackhi_epi64(lo, eq);
    const Spread &x0 = spreads[esc & 255], &x1 = spreads[esc >> 8 & 255], &x2 = spreads[esc >> 16 & 255],
                 &x3 = spreads[esc >> 24];
    if (((x + 0x0b0b0b0bu) & 0x10101010u) == 0) {  // no group escapes more than 4
      __m256i va = spread_two(sa, ta, x0, x2), vb = spread_two(sb, tb, x1, x3);
      _mm_storeu_si128(reinterpret_cast<__m128i *>(o0), _mm256_castsi256_si128(va));
      _mm_storeu_si128(reinterpret_cast<__m128i *>(o1), _mm256_castsi256_si128(vb));
      _mm_storeu_si128(reinterpret_cast<__m128i *>(o2), _mm256_extracti128_si256(va, 1));
      _mm_storeu_si128(reinterpret_cast<__m128i *>(o3), _mm256_extracti128_si256(vb, 1));
    } else {
      // A group at a time in 16-byte halves, as shuffles of one lane each
      // are cheaper here than moving the two lanes' halves apart.
      const __m128i eq16 = _mm_set1_epi8('=');
      __m128i c_lo = _mm256_castsi256_si128(c), c_hi = _mm256_extracti128_si256(c, 1);
      __m128i h_lo = _mm256_castsi256_si128(hi), h_hi = _mm256_extracti128_si256(hi, 1);
      __m128i l_lo = _mm256_castsi256_si128(lo), l_hi = _mm256_extracti128_si256(lo, 1);
      spread_one(_mm_unpacklo_epi64(c_lo, h_lo), _mm_unpacklo_epi64(l_lo, eq16), x0, o0);
      spread_one(_mm_unpackhi_epi64(c_lo, h_lo), _mm_unpackhi_epi64(l_lo, eq16), x1, o1);
      spread_one(_mm_unpacklo_epi64(c_hi, h_hi), _mm_unpacklo_epi64(l_hi, eq16), x2, o2);
      spread_one(_mm_unpackhi_epi64(c_hi, h_hi), _mm_unpackhi_epi64(l_hi, eq16), x3, o3);
    }
    o += 32 + 2 * k;
    j += 32;
  }
  *at = j;
  *lf_at = lf_of_pair;
  return o;
}

// The escape of b[p], the n-th of its block counting from 0, and the 32
// bytes after it, stored over the block's output at q: the escapes before
// it moved that output on by 2 bytes each.
MIME_AVX2 inline void escape_over(char *q, const unsigned char *b, size_t p, size_t n) {
  put_escape(q + p + 2 * n, b[p]);
  store32(q + p + 2 * n + 3, load32(b + p + 1));
}

// Mail text has none to two escapes in most blocks, and such a block goes
// out as the block itself with each escape and the bytes after it stored
// over it, with no branch on where they are (a missing escape lands past
// the block's output). Stores are what this costs: two escapes are always
// written, a third and a fourth only in a block of three or four, and a
// block of more starts a run of spread blocks.
MIME_AVX2 size_t encode_crlf(const unsigned char *in, size_t len, char *out, size_t room, size_t *written) {
  const size_t least_room = 32 * 3 + 32;
  if (len < QP_WINDOW || room < least_room) {
    *written = 0;
    return 0;
  }
  const size_t j_end = len - QP_WINDOW, o_end = room - least_room;
  size_t j = 0, o = 0;
  uint32_t lf_of_pair = 0;  // the block at j starts with the LF of a pair
  __m256i cr = _mm256_set1_epi8('\r'), lf = _mm256_set1_epi8('\n'), tab = _mm256_set1_epi8('\t');
  __m256i space = _mm256_set1_epi8(' '), eq = _mm256_set1_epi8('='), one = _mm256_set1_epi8(1);
  __m256i below = _mm256_set1_epi8(33);
  // The sparse blocks write at most 40 bytes each, so the room is tested
  // once for a run of them; a dense block ends the run.
  constexpr size_t sparse_most = 32 + 2 * 4;
  while (j <= j_end && o <= o_end) {
    size_t j_stop = j + 32 * ((o_end - o) / sparse_most);
    if (j_stop > j_end) j_stop = j_end;
    while (j <= j_stop) {
      // The constants stay in registers: left to itself the compiler makes
      // some of them afresh in every block, two instructions each.
      __asm__("" : "+x"(space), "+x"(eq), "+x"(below), "+x"(one), "+x"(tab), "+x"(cr), "+x"(lf));
      const unsigned char *b = in + j;
      _mm_prefetch(reinterpret_cast<const char *>(b) + AHEAD, _MM_HINT_T0);
      // The masks as vectors first, with the bytes after the block loaded
      // rather than shifted in: fewer instructions here than the spread
      // blocks' way, which holds fewer registers.
      __m256i c = load32(b), c1 = load32(b + 1), c2 = load32(b + 2);
      __m256i pair = _mm256_and_si256(_mm256_cmpeq_epi8(c, cr), _mm256_cmpeq_epi8(c1, lf));
      __m256i pair_next = _mm256_and_si256(_mm256_cmpeq_epi8(c1, cr), _mm256_cmpeq_epi8(c2, lf));
      __m256i tabs = _mm256_cmpeq_epi8(c, tab);
      __m256i blanks = _mm256_or_si256(_mm256_cmpeq_epi8(c, space), tabs);
      // c + 1 wraps 255 to 0 and 127 to -128, so with 0 to 31 they are the
      // bytes below 33 in signed order.
      __m256i rule = _mm256_andnot_si256(tabs, _mm256_cmpgt_epi8(below, _mm256_add_epi8(c, one)));
      rule = _mm256_or_si256(rule, _mm256_cmpeq_epi8(c, eq));
      __m256i e = _mm256_or_si256(_mm256_andnot_si256(pair, rule), _mm256_and_si256(blanks, pair_next));
      uint32_t pairs = static_cast<uint32_t>(_mm256_movemask_epi8(pair));
      uint32_t esc = static_cast<uint32_t>(_mm256_movemask_epi8(e)) & ~(pairs << 1 | lf_of_pair);
      unsigned k = static_cast<unsigned>(__builtin_popcount(esc));
      if (k > 4) {
        size_t at = j;  // copies: j and lf_of_pair stay in registers
        uint32_t lf_at = lf_of_pair;
        o += spread_blocks(in, j_end, out + o, o_end - o, &at, &lf_at);
        j = at, lf_of_pair = lf_at;
        break;
      }
      lf_of_pair = pairs >> 31;
      char *q = out + o;
      store32(q, c);
      // Two bits past the block stand in for missing escapes: their stores
      // land past the block's output and their loads in the window.
      uint64_t e1 = esc | uint64_t(3) << 32, e2 = e1 & (e1 - 1);
      size_t p1 = _tzcnt_u64(e1), p2 = _tzcnt_u64(e2);
      escape_over(q, b, p1, 0);
      escape_over(q, b, p2, 1);
      if (k >= 3) {
        uint64_t e3 = e2 & (e2 - 1), e4 = e3 & (e3 - 1);
        escape_over(q, b, _tzcnt_u64(e3), 2);
        escape_over(q, b, _tzcnt_u64(e4), 3);
      }
      o += 32 + 2 * k;
      j += 32;
    }
  }
  if (lf_of_pair) {  // the LF of a pair the last block ended in goes with it
    out[o++] = '\n';
    ++j;
  }
  *written = o - given_back(in, &j, true);
  return j;
}

// The classes of a byte the decoder looks at, as bits: each is the AND of
// what its high nibble and its low nibble allow, so that one pair of
// shuffles sorts 32 bytes at once. The rule bytes are those of the top
// four bits, one saturating add away from the top bit of their byte.
enum : unsigned char {
  C_CR = 1,        // CR
  C_LF = 2,        // LF
  C_DIGIT = 4,     // "0" to "9"
  C_LETTER = 8,    // "A" to "F", "a" to "f"
  C_EQ = 16,       // "="
  C_LOW = 32,      // 0 to 15 but tab (CR and LF among them)
  C_HIGH = 64,     // 16 to 31, 128 and above
  C_DEL = 128,     // 127
};
constexpr unsigned char C_HEX = C_DIGIT | C_LETTER;
struct NibbleClasses {
  unsigned char high[16], low[16];
};
constexpr NibbleClasses build_nibble_classes() {
  NibbleClasses t{};
  t.high[0] = C_CR | C_LF | C_LOW;
  t.high[1] = C_HIGH;
  t.high[3] = C_EQ | C_DIGIT;
  t.high[4] = t.high[6] = C_LETTER;
  t.high[7] = C_DEL;
  for (unsigned h = 8; h < 16; ++h) t.high[h] = C_HIGH;
  for (unsigned l = 0; l < 16; ++l) {
    t.low[l] = static_cast<unsigned char>(C_HIGH | (l != 9 ? C_LOW : 0) | (l <= 9 ? C_DIGIT : 0) |
                                          (l >= 1 && l <= 6 ? C_LETTER : 0));
  }
  t.low[0xD] |= C_EQ | C_CR;
  t.low[0xA] |= C_LF;
  t.low[0xF] |= C_DEL;
  return t;
}
constexpr NibbleClasses nibble_classes = build_nibble_classes();
constexpr unsigned char byte_classes(unsigned c) { return nibble_classes.high[c >> 4] & nibble_classes.low[c & 15]; }
constexpr std::array<unsigned char, 256> build_class_table() {
  std::array<unsigned char, 256> t{};
  for (unsigned c = 0; c < 256; ++c) t[c] = byte_classes(c);
  return t;
}
constexpr auto class_table = build_class_table();
static_assert(byte_classes('=') == C_EQ && byte_classes('\t') == 0 && byte_classes('\r') == (C_CR | C_LOW) &&
              byte_classes('f') == C_LETTER && byte_classes('g') == 0 && byte_classes('9') == C_DIGIT &&
              byte_classes(0x7f) == C_DEL && byte_classes(0x19) == C_HIGH && byte_classes(0xb5) == C_HIGH);

// What a hex digit adds to its low nibble, by its high nibble: 9 for the
// letters (times 16 in the second row, for the high digit of an escape).
struct LetterAdds {
  unsigned char low[16], high[16];
};
constexpr LetterAdds letter_adds = {{0, 0, 0, 0, 9, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                                    {0, 0, 0, 0, 0x90, 0, 0x90, 0, 0, 0, 0, 0, 0, 0, 0, 0}};

// The nibble tables hold the same classes and values as qp.hpp's tables,
// byte for byte: a rule byte is one the encoder escapes or a CR.
constexpr bool nibble_tables_agree() {
  for (unsigned c = 0; c < 256; ++c) {
    unsigned char k = byte_classes(c), q = qp_class_table[c];
    if ((k >= C_EQ) != (q == QPCLASS_ENCODE || q == QPCLASS_CARRIAGE)) return false;
    if (((k & C_EQ) != 0) != (c == '=') || ((k & C_CR) != 0) != (c == '\r') || ((k & C_LF) != 0) != (c == '\n'))
      return false;
    unsigned v = qp_hex_value_table[c];
    if (((k & C_HEX) != 0) != (v < 16)) return false;
    if (v < 16 && ((c & 15) + letter_adds.low[c >> 4] != v || ((c & 15) << 4) + letter_adds.high[c >> 4] != v << 4))
      return false;
  }
  return true;
}
static_assert(nibble_tables_agree());

MIME_AVX2 inline __m256i lanes_of(const unsigned char *row) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(row)));
}

// The class bits of each of 32 bytes.
MIME_AVX2 inline __m256i classes(__m256i c, __m256i nibble) {
  return _mm256_and_si256(_mm256_shuffle_epi8(lanes_of(nibble_classes.high), _mm256_and_si256(_mm256_srli_epi16(c, 4), nibble)),
                          _mm256_shuffle_epi8(lanes_of(nibble_classes.low), _mm256_and_si256(c, nibble)));
}
// The bytes with class bit 1 << k: shifted to the top bit of each byte
// (what the 16-bit shift carries in from the byte below stays below it).
template <unsigned k>
MIME_AVX2 inline __m256i class_top(__m256i cls) {
  return _mm256_slli_epi16(cls, 7 - k);
}
template <unsigned k>
MIME_AVX2 inline uint32_t class_bit(__m256i cls) {
  return static_cast<uint32_t>(_mm256_movemask_epi8(class_top<k>(cls)));
}
// The hex digits: a byte with C_DIGIT or C_LETTER, whose sum with 0x7c
// then reaches the top bit.
MIME_AVX2 inline uint32_t hex_bits(__m256i cls) {
  return static_cast<uint32_t>(_mm256_movemask_epi8(
      _mm256_adds_epu8(_mm256_and_si256(cls, _mm256_set1_epi8(C_HEX)), _mm256_set1_epi8(0x7c))));
}
// The CRs of the 32 bytes at b (classes cls) with an LF after them.
MIME_AVX2 inline uint32_t cr_before_lf(__m256i cls, const unsigned char *b) {
  return static_cast<uint32_t>(_mm256_movemask_epi8(
      _mm256_and_si256(class_top<0>(cls), _mm256_cmpeq_epi8(load32(b + 1), _mm256_set1_epi8('\n')))));
}
MIME_AVX2 inline uint32_t rule_class(__m256i cls) {
  return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_adds_epu8(cls, _mm256_set1_epi8(0x70))));
}

// For each 8-bit mask, bit_positions' packing control, plus 8: the same for
// the high 8 bytes of a lane.
struct BitPositionsHigh {
  alignas(64) unsigned char idx[256][8];
};
constexpr BitPositionsHigh build_bit_positions_high() {
  BitPositionsHigh t{};
  for (unsigned m = 0; m < 256; ++m)
    for (unsigned k = 0; k < 8; ++k) {
      unsigned char i = bit_positions.idx[m][k];
      t.idx[m][k] = i == 0x80 ? i : static_cast<unsigned char>(i + 8);
    }
  return t;
}
constexpr BitPositionsHigh bit_positions_high = build_bit_positions_high();

// Low 8 bytes from lo, high 8 from hi.
MIME_AVX2 inline __m128i load_halves(const unsigned char *lo, const unsigned char *hi) {
  __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(lo));
  return _mm_castps_si128(_mm_loadh_pi(_mm_castsi128_ps(v), reinterpret_cast<const __m64 *>(hi)));
}

// The 8 bytes of each group of v that keep marks, packed to the front of
// their group and stored one group after another from q; returns the end.
MIME_AVX2 inline char *pack_kept(__m256i v, uint32_t keep, char *q) {
  unsigned k0 = keep & 255, k1 = keep >> 8 & 255, k2 = keep >> 16 & 255, k3 = keep >> 24;
  __m128i i01 = load_halves(bit_positions.idx[k0], bit_positions_high.idx[k1]);
  __m128i i23 = load_halves(bit_positions.idx[k2], bit_positions_high.idx[k3]);
  __m256i packed = _mm256_shuffle_epi8(v, _mm256_inserti128_si256(_mm256_castsi128_si256(i01), i23, 1));
  __m128i p01 = _mm256_castsi256_si128(packed), p23 = _mm256_extracti128_si256(packed, 1);
  _mm_storel_epi64(reinterpret_cast<__m128i *>(q), p01);
  q += __builtin_popcount(k0);
  _mm_storeh_pi(reinterpret_cast<__m64 *>(q), _mm_castsi128_ps(p01));
  q += __builtin_popcount(k1);
  _mm_storel_epi64(reinterpret_cast<__m128i *>(q), p23);
  q += __builtin_popcount(k2);
  _mm_storeh_pi(reinterpret_cast<__m64 *>(q), _mm_castsi128_ps(p23));
  return q + __builtin_popcount(k3);
}

// Each "=" of the 32 bytes at b (c) replaced by the value of the two bytes
// after it, of use only where they are hex digits. eq: the "=" bytes, as
// the top bit of each byte.
MIME_AVX2 inline __m256i escapes_decoded(const unsigned char *b, __m256i c, __m256i eq, __m256i nibble) {
  __m256i d1 = load32(b + 1), d2 = load32(b + 2);
  __m256i high = _mm256_add_epi8(_mm256_slli_epi16(_mm256_and_si256(d1, nibble), 4),
                                 _mm256_shuffle_epi8(lanes_of(letter_adds.high), _mm256_and_si256(_mm256_srli_epi16(d1, 4), nibble)));
  __m256i low = _mm256_add_epi8(_mm256_and_si256(d2, nibble),
                                _mm256_shuffle_epi8(lanes_of(letter_adds.low), _mm256_and_si256(_mm256_srli_epi16(d2, 4), nibble)));
  return _mm256_blendv_epi8(c, _mm256_add_epi8(high, low), eq);
}

// One block of 32 bytes at b, from the bytes of it in skip that the block
// before settled; writes at out + o and returns where its output ends and
// the bytes of the next block that it settled (by value, so that the
// window loop keeps both in registers). Reads up to 34 bytes past b, and
// past that only for a run's 32-byte load.
struct BlockEnd {
  size_t o;       // output offset after the block
  uint32_t skip;  // bytes of the next block this one settled
};
MIME_AVX2 BlockEnd decode_block(const unsigned char *b, uint32_t skip, char *out, size_t o) {
  const __m256i nibble = _mm256_set1_epi8(15);
  __m256i c = load32(b), k = classes(c, nibble), is_eq = class_top<4>(k);
  // Each class once over the block's bytes; the same classes of the
  // byte after and the byte two after are these shifted, with the two
  // bytes past the block looked up.
  uint32_t eq = static_cast<uint32_t>(_mm256_movemask_epi8(is_eq)) & ~skip;
  uint32_t cr_all = class_bit<0>(k), cr = cr_all & ~skip, lf = class_bit<1>(k);
  uint32_t hex = class_bit<2>(k) | class_bit<3>(k);
  uint32_t n0 = class_table[b[32]], n1 = class_table[b[33]];
  uint32_t lf1 = lf >> 1 | (n0 >> 1 & 1) << 31, lf2 = lf >> 2 | (n0 >> 1 & 1) << 30 | (n1 >> 1 & 1) << 31;
  uint32_t cr1 = cr_all >> 1 | (n0 & 1) << 31;
  uint32_t h0 = (n0 & C_HEX) != 0, h1 = (n1 & C_HEX) != 0;
  uint32_t hex1 = hex >> 1 | h0 << 31, hex2 = hex >> 2 | h0 << 30 | h1 << 31;
  // A CR LF pair that no "=" or CR just before it can take apart decodes
  // to itself, so it is copied with the run. The bytes before the block
  // are settled and take nothing from it.
  uint32_t pairs = cr & lf1 & ~(cr << 1 | eq << 1 | eq << 2);
  uint32_t rule = rule_class(k) & ~skip;
  // A block whose rule bytes are all escapes, soft breaks and such pairs,
  // none of them where a byte before could take it apart, is decoded in
  // the registers: each "=" replaced by the value of the two digits
  // after it, then the bytes kept packed.
  uint32_t alone = eq & ~(eq << 1 | eq << 2);  // no "=" just before takes it
  uint32_t escapes_at = alone & hex1 & hex2;
  uint32_t soft = alone & cr1 & lf2;
  uint32_t heads = escapes_at | soft;
  uint32_t taken = heads << 1 | heads << 2;  // the two bytes after each
  if ((rule & ~(heads | pairs | pairs << 1 | taken)) == 0) {
    __m256i v = escapes_decoded(b, c, is_eq, nibble);
    uint32_t keep = ~skip & ~taken & ~soft & (~rule | escapes_at | pairs | pairs << 1);
    o = static_cast<size_t>(pack_kept(v, keep, out + o) - out);
    // What the block's last rule takes past its end: the LF of a pair,
    // or the rest of an escape or a soft break.
    unsigned past = heads >> 31 ? 2 : (heads >> 30 & 1) | pairs >> 31;
    out[o] = '\n';  // the LF of a pair, kept only then
    o += pairs >> 31;
    return {o, (1u << past) - 1};
  }
  uint32_t mask = rule & ~(pairs | pairs << 1);
  unsigned from = static_cast<unsigned>(__builtin_popcount(skip));
  while (mask != 0) {
    unsigned p = static_cast<unsigned>(__builtin_ctz(mask));
    copy32(b + from, out + o);
    o += p - from;
    const unsigned char *s = b + p;
    if (s[0] == '=') {
      unsigned hi = qp_hex_value_table[s[1]], lo = qp_hex_value_table[s[2]];
      if (hi < 16 && lo < 16) {
        out[o++] = static_cast<char>(hi << 4 | lo);
      } else if (s[1] != '\r' || s[2] != '\n') {  // not a soft line break: copied
        out[o] = '=';
        out[o + 1] = static_cast<char>(s[1]);
        out[o + 2] = static_cast<char>(s[2]);
        o += 3;
      }
      from = p + 3;
    } else if (s[0] == '\r') {  // a CR takes the byte after it along
      if (s[1] == '\n') {
        out[o] = '\r';
        out[o + 1] = '\n';
        o += 2;
      }
      from = p + 2;
    } else {  // dropped
      from = p + 1;
    }
    mask = bits_from(mask, from);
  }
  // A pair copied through at the block's end takes its LF along (no
  // rule took its CR, so from is at most 31).
  unsigned tail_pair = pairs >> 31;
  unsigned moved = close_block(b, from, out, &o) + tail_pair;
  if (tail_pair) out[o++] = '\n';
  return {o, (1u << (moved - 32)) - 1};
}

MIME_AVX2 size_t decode(const unsigned char *in, size_t len, char *out, size_t room, size_t *written) {
  // Blocks stand 32 bytes apart, so that loading and classifying a block
  // never waits on how the one before it ended: the bytes at the start of
  // a block that a rule of the block before took along (the LF of a pair,
  // the rest of an escape or a soft break) are masked out of it (skip).
  // Windows of two blocks are classified at once, in 64-bit masks; a
  // window with a rule byte the registers do not settle goes block by
  // block, as do the blocks at the end.
  size_t j = 0, o = 0;
  uint32_t skip = 0;
  while (len - j >= 64 + QP_WINDOW && room - o >= 2 * 96) {
    const unsigned char *b = in + j;
    // A long input comes from memory: each window asks for its bytes
    // AHEAD bytes ahead (a hint past the input never faults).
    _mm_prefetch(reinterpret_cast<const char *>(reinterpret_cast<uintptr_t>(b) + AHEAD), _MM_HINT_T0);
    __m256i c0 = load32(b), c1 = load32(b + 32);
    const __m256i nibble = _mm256_set1_epi8(15);
    __m256i k0 = classes(c0, nibble), k1 = classes(c1, nibble);
    auto wide = [](uint32_t lo, uint32_t hi) { return uint64_t(lo) | uint64_t(hi) << 32; };
    __m256i eq0 = class_top<4>(k0), eq1 = class_top<4>(k1);
    uint64_t eq = wide(static_cast<uint32_t>(_mm256_movemask_epi8(eq0)), static_cast<uint32_t>(_mm256_movemask_epi8(eq1))) &
                  ~uint64_t(skip);
    // The CRs with an LF after them, from the bytes one further (the LF
    // past the window among them).
    uint64_t cr_lf_all = wide(cr_before_lf(k0, b), cr_before_lf(k1, b + 32));
    uint64_t hex = wide(hex_bits(k0), hex_bits(k1));
    uint64_t rule = wide(rule_class(k0), rule_class(k1)) & ~uint64_t(skip);
    // The classes of the byte after each and the byte two after: these
    // shifted, with the two bytes past the window.
    uint64_t n0 = class_table[b[64]], n1 = class_table[b[65]];
    uint64_t cr1_lf2 = cr_lf_all >> 1 | (n0 & n1 >> 1) << 63;
    uint64_t h0 = (n0 & C_HEX) != 0, h1 = (n1 & C_HEX) != 0;
    uint64_t hex1 = hex >> 1 | h0 << 63, hex2 = hex1 >> 1 | h1 << 63;
    // Every "=" here is taken as the head of an escape or a soft break,
    // every CR before an LF as a pair, with no look at the bytes before:
    // a window whose rule bytes are all such heads, pairs and the bytes
    // they take has no other reading. An "=" that does not start a rule
    // of the steps (one a byte before takes, or a broken escape) is left
    // out of heads, or leaves a rule byte before it out of all of them;
    // the same holds for a CR a rule before takes (no rule takes an "="
    // or the CR of a CR CR).
    uint64_t escapes_at = eq & hex1 & hex2;
    uint64_t soft = eq & cr1_lf2;
    uint64_t heads = escapes_at | soft;
    uint64_t pairs = cr_lf_all & ~uint64_t(skip);
    uint64_t taken = heads << 1 | heads << 2;
    if ((rule & ~(heads | pairs | pairs << 1 | taken)) != 0) {
      BlockEnd e = decode_block(b, skip, out, o);
      e = decode_block(b + 32, e.skip, out, e.o);
      o = e.o;
      skip = e.skip;
      j += 64;
      continue;
    }
    // Every rule byte is settled, so a byte goes but for these.
    uint64_t keep = ~(uint64_t(skip) | taken | soft);
    char *q = pack_kept(escapes_decoded(b, c0, eq0, nibble), static_cast<uint32_t>(keep), out + o);
    q = pack_kept(escapes_decoded(b + 32, c1, eq1, nibble), static_cast<uint32_t>(keep >> 32), q);
    o = static_cast<size_t>(q - out);
    // A head at the last byte takes two bytes past the window, a head
    // before it or a pair at it one (a CR there is a pair's or a soft
    // break's from the byte before); the three exclude each other, so the
    // bytes taken come with no branch.
    out[o] = '\n';  // the LF of a pair, kept only then
    o += (pairs & ~taken) >> 63;
    skip = static_cast<uint32_t>(heads >> 63) * 3 | static_cast<uint32_t>((heads >> 62 | pairs >> 63) & 1);
    j += 64;
  }
  while (len - j >= QP_WINDOW && room - o >= 96) {  // a block writes at most 34 bytes, plus a run's store
    BlockEnd e = decode_block(in + j, skip, out, o);
    o = e.o;
    skip = e.skip;
    j += 32;
  }
  *written = o;
  return j + static_cast<unsigned>(__builtin_popcount(skip));
}

}  // namespace

size_t simd_qp_encode(const unsigned char *in, size_t len, const char *marker, size_t mlen, char *out, size_t room,
                      size_t *written) {
  if (mlen == 2 && marker[0] == '\r' && marker[1] == '\n') return encode_crlf(in, len, out, room, written);
  return encode(in, len, marker, mlen, out, room, written);
}

size_t simd_qp_decode(const unsigned char *in, size_t len, char *out, size_t room, size_t *written) {
  return decode(in, len, out, room, written);
}

#endif
