// AVX2 Base64 kernels: 24 bytes to 32 characters per step one way, 32
// characters to 24 bytes the other, the decoder squeezing out line breaks
// and other skipped bytes in the registers instead of leaving its loop.
#include "../avx2.hpp"

#if defined(MIME_AVX2_KERNELS)
#include "../../filters/base64.hpp"
#include "begin.hpp"

namespace {

// Six-bit indices to characters: an offset picked by a class number, 0
// for A..Z, 1 for a..z, 2..11 for the digits, 12 "+", 13 "/".
MIME_AVX2 inline __m256i index_to_chars(__m256i idx) {
  const __m256i offsets = _mm256_setr_epi8('A', 'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                           '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 0, 0,  //
                                           'A', 'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                           '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 0, 0);
  __m256i cls = _mm256_subs_epu8(idx, _mm256_set1_epi8(51));            // 0 up to 51, then 1..12
  cls = _mm256_sub_epi8(cls, _mm256_cmpgt_epi8(idx, _mm256_set1_epi8(25)));  // one more from 26 on
  return _mm256_add_epi8(_mm256_shuffle_epi8(offsets, cls), idx);
}

// 12 input bytes in each 128-bit lane, gathered by `gather` as b1 b0 b2 b1
// per 32-bit slot, from which the four 6-bit indices are cut with one
// multiply each way.
MIME_AVX2 inline __m256i encode_block(__m256i v, __m256i gather) {
  v = _mm256_shuffle_epi8(v, gather);
  __m256i ac = _mm256_mulhi_epu16(_mm256_and_si256(v, _mm256_set1_epi32(0x0fc0fc00)), _mm256_set1_epi32(0x04000040));
  __m256i bd = _mm256_mullo_epi16(_mm256_and_si256(v, _mm256_set1_epi32(0x003f03f0)), _mm256_set1_epi32(0x01000010));
  return index_to_chars(_mm256_or_si256(ac, bd));
}

// Inputs come from memory more often than not: each loop asks for its
// bytes this far ahead of its loads.
constexpr size_t AHEAD = 2048;

MIME_AVX2 inline void prefetch(const unsigned char *p) {  // past the input too: a hint never faults
  _mm_prefetch(reinterpret_cast<const char *>(reinterpret_cast<uintptr_t>(p) + AHEAD), _MM_HINT_T0);
}

// A block's 24 bytes come from one 32-byte load 4 bytes before it: lane 0
// then holds them at 4..15, lane 1 at 0..11, and one shuffle with a control
// per lane gathers both. The first block of a call has nothing before it to
// read, so it loads its two halves apart and both lanes start at 0.
MIME_AVX2 size_t encode(const unsigned char *in, size_t len, char *out, size_t room) {
  const __m256i gather_first = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                                1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  const __m256i gather = _mm256_setr_epi8(5, 4, 6, 5, 8, 7, 9, 8, 11, 10, 12, 11, 14, 13, 15, 14,  //
                                          1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  if (len < 28 || room < 32) return 0;
  {
    __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
    __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 12));
    store32(out, encode_block(_mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1), gather_first));
  }
  size_t i = 24, o = 32;
  // Four blocks a step: their loads and shuffles overlap.
  while (len - i >= 100 && room - o >= 128) {
    const unsigned char *s = in + i - 4;
    prefetch(s);
    prefetch(s + 64);
    __m256i a = encode_block(load32(s), gather);
    __m256i b = encode_block(load32(s + 24), gather);
    __m256i c = encode_block(load32(s + 48), gather);
    __m256i d = encode_block(load32(s + 72), gather);
    store32(out + o, a);
    store32(out + o + 32, b);
    store32(out + o + 64, c);
    store32(out + o + 96, d);
    i += 96;
    o += 128;
  }
  while (len - i >= 28 && room - o >= 32) {
    store32(out + o, encode_block(load32(in + i - 4), gather));
    i += 24;
    o += 32;
  }
  return i;
}

// Digit values of the alphabet characters, and which bytes are alphabet
// characters, from two nibble lookups: a byte is one when its low-nibble
// class and its high-nibble class share no bit. The digit is the byte plus
// an offset chosen by its high nibble, "/" having its own.
struct Classified {
  __m256i digits;  // valid where the byte is an alphabet character
  __m256i bad;     // zero where the byte is an alphabet character
};

MIME_AVX2 inline Classified classify(__m256i c) {
  const __m256i lut_lo = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1a,
                                          0x1b, 0x1b, 0x1b, 0x1a,  //
                                          0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1a,
                                          0x1b, 0x1b, 0x1b, 0x1a);
  const __m256i lut_hi = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                          0x10, 0x10, 0x10, 0x10,  //
                                          0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                          0x10, 0x10, 0x10, 0x10);
  const __m256i lut_roll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                            0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  __m256i hi = _mm256_and_si256(_mm256_srli_epi32(c, 4), nibble);
  __m256i lo = _mm256_and_si256(c, nibble);
  __m256i slash = _mm256_cmpeq_epi8(c, _mm256_set1_epi8('/'));
  __m256i roll = _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(slash, hi));
  Classified r;
  r.digits = _mm256_add_epi8(c, roll);
  r.bad = _mm256_and_si256(_mm256_shuffle_epi8(lut_lo, lo), _mm256_shuffle_epi8(lut_hi, hi));
  return r;
}

MIME_AVX2 inline bool all_valid(const Classified &c) { return _mm256_testz_si256(c.bad, c.bad) != 0; }
MIME_AVX2 inline uint32_t valid_mask(const Classified &c) {
  return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(c.bad, _mm256_setzero_si256())));
}
MIME_AVX2 inline uint32_t pad_mask(__m256i c) {
  return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(c, _mm256_set1_epi8('='))));
}

// 32 digits, 8 groups of 4, to 24 bytes at the front of the result.
MIME_AVX2 inline __m256i pack_groups(__m256i digits) {
  const __m256i order = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                                         2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  __m256i pairs = _mm256_maddubs_epi16(digits, _mm256_set1_epi32(0x01400140));  // a << 6 | b per 16 bits
  __m256i quads = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));      // the 24-bit group per 32 bits
  return _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(quads, order), _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7));
}

// Appends the kept digits of a block to the stage, packed: each 8-byte
// lane squeezed by the table and stored after the one before. Returns how
// many were kept.
MIME_AVX2 inline unsigned compress(__m256i digits, uint32_t keep, unsigned char *to) {
  const __m128i upper = _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 8, 8, 8, 8, 8, 8, 8, 8);  // the second 8 bytes
  unsigned n = 0;
  for (unsigned half = 0; half < 2; ++half) {
    __m128i v = half == 0 ? _mm256_castsi256_si128(digits) : _mm256_extracti128_si256(digits, 1);
    unsigned m0 = keep >> (16 * half) & 0xff, m1 = keep >> (16 * half + 8) & 0xff;
    __m128i ctl = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(bit_positions.idx[m0])),
                                     _mm_loadl_epi64(reinterpret_cast<const __m128i *>(bit_positions.idx[m1])));
    __m128i x = _mm_shuffle_epi8(v, _mm_add_epi8(ctl, upper));
    _mm_storel_epi64(reinterpret_cast<__m128i *>(to + n), x);
    n += static_cast<unsigned>(__builtin_popcount(m0));
    _mm_storel_epi64(reinterpret_cast<__m128i *>(to + n), _mm_unpackhi_epi64(x, x));
    n += static_cast<unsigned>(__builtin_popcount(m1));
  }
  return n;
}

// 0xff in the first n bytes of the 32 loaded from front_mask + 32 - n.
alignas(64) constexpr unsigned char front_mask[64] = {
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// The longest run of skipped bytes that a block steps over in the
// registers (a line break, with some blanks around it).
constexpr size_t MAX_GAP = 32;

// A block of 32 input bytes whose skipped bytes are one run (the CR LF of
// a line end, say) that starts at p, of r bytes: its 32 characters are the
// p before the run and the 32 - p after it, so a second load r bytes
// further on, blended with the first below p, holds them all. Returns r,
// with the blended digits in *digits, or 0 when the block is not of that
// kind (two runs, a "=" after the block, a run too long or past the
// input); the block itself holds no "=". The run may reach past the
// block: then the second load is made further on again.
MIME_AVX2 inline size_t gap_block(const unsigned char *in, size_t left, uint32_t skipped, const Classified &a,
                                  __m256i *digits) {
  unsigned p = static_cast<unsigned>(__builtin_ctz(skipped));
  uint32_t before = (uint32_t(1) << p) - 1;  // p < 32 as the block has a skipped byte
  size_t r = 0;
  for (;;) {
    uint32_t run = skipped >> p;  // its bit 0 is the first byte of what is left of the run
    unsigned n = ~run == 0 ? 32 : static_cast<unsigned>(__builtin_ctz(~run));
    r += n;
    if (r > MAX_GAP || left - 32 < r) return 0;
    __m256i next = load32(in + r);
    Classified b = classify(next);
    skipped = ~valid_mask(b) & ~before;
    if (skipped == 0) {
      __m256i mask = load32(front_mask + 32 - p);
      *digits = _mm256_blendv_epi8(b.digits, a.digits, mask);
      return r;
    }
    // Only the run itself may go on, and only when it reached the end.
    if ((skipped & (uint32_t(1) << p)) == 0 || (pad_mask(next) & ~before) != 0) return 0;
  }
}

// A short break (LF, or CR LF), the R bytes at p of the block, R known in
// advance: the second load and the step after it then depend only on a
// branch the processor predicts (line after line has the same break), not
// on the classification, so no load waits for the one before.
template <unsigned R>
MIME_AVX2 inline bool short_gap_block(const unsigned char *in, size_t left, unsigned p, const Classified &a,
                                      __m256i *digits) {
  if (left < 32 + R) return false;
  Classified b = classify(load32(in + R));
  uint32_t before = (uint32_t(1) << p) - 1;
  if ((~valid_mask(b) & ~before) != 0) return false;
  __m256i mask = load32(front_mask + 32 - p);
  *digits = _mm256_blendv_epi8(b.digits, a.digits, mask);
  return true;
}

// Lines of the same length (a multiple of 4, at least 32 characters) and
// the same break, a line's worth or two at a time. A step starts at a
// group start `lead` (0 to 3) characters before a break, so it holds
// those, the break, and the next line's characters up to `lead` before its
// own end (with two lines, the break after that line and the next one's
// too): its first 32 characters are a blend of a load at the step and one
// past the break, the others lie at fixed offsets past the breaks, the
// last load overlapping the one before it. The first step that is not as
// expected, or the end of the input or of the room, ends the lines, at a
// group start.
struct Lines {
  size_t length;     // characters per line
  unsigned brk_len;  // 1 or 2
  unsigned brk;      // its bytes, the first in the low byte
  unsigned lead;     // characters before the break in a step
};

MIME_AVX2 inline bool break_at(const unsigned char *p, const Lines &l) {
  unsigned got = l.brk_len == 2 ? static_cast<unsigned>(p[0] | p[1] << 8) : p[0];
  return got == l.brk;
}

// The characters of a step from digit d on, 32 of them: d counts the
// step's characters, the first `lead` at s, the next up to `second` past
// the first break (at after + d), the rest past the second (at after2 + d).
// A block across a break is a blend of a load on each side.
MIME_AVX2 inline __m256i step_block(const unsigned char *after, const unsigned char *after2, size_t d,
                                    size_t second) {
  if (d + 32 <= second) return load32(after + d);
  if (d >= second) return load32(after2 + d);
  __m256i mask = load32(front_mask + 32 - (second - d));
  return _mm256_blendv_epi8(load32(after2 + d), load32(after + d), mask);
}

// LINES lines a step. A step's characters are 32-character blocks at
// fixed offsets from the step, the last overlapping the one before when
// the count is not a multiple of 32; so two lines a step share that waste
// (76 characters take 3 blocks, 152 take 5). One test of the blocks and
// the breaks says whether the step was as expected.
template <unsigned LINES>
MIME_AVX2 inline void decode_line_steps(const unsigned char *in, size_t len, char *out, size_t room, const Lines &l,
                                        size_t *i, size_t *o) {
  const size_t n = l.length, chars = LINES * n, step = LINES * (n + l.brk_len), bytes = LINES * (n / 4 * 3);
  const size_t second = l.lead + n;  // the step's characters before its second break
  const size_t slack = LINES > 1 ? 32 : 0;  // a blend across the second break loads up to 32 bytes past the step
  const __m256i lead = load32(front_mask + 32 - l.lead);
  while (len - *i >= step + slack && room - *o >= bytes + 64) {
    const unsigned char *s = in + *i, *after = s + l.brk_len;  // after: where characters are past the break
    char *d = out + *o;
    for (size_t k = 0; k < step; k += 64) prefetch(s + k);
    __m256i first = _mm256_blendv_epi8(load32(after), load32(s), lead);
    Classified c = classify(first);
    __m256i bad = c.bad;
    store32(d, pack_groups(c.digits));
    size_t k = 32;
    for (; k + 32 <= chars; k += 32) {
      c = classify(step_block(after, after + l.brk_len, k, second));
      bad = _mm256_or_si256(bad, c.bad);
      store32(d + k / 4 * 3, pack_groups(c.digits));
    }
    if (k < chars) {
      c = classify(step_block(after, after + l.brk_len, chars - 32, second));
      bad = _mm256_or_si256(bad, c.bad);
      store32(d + (chars - 32) / 4 * 3, pack_groups(c.digits));
    }
    if (!_mm256_testz_si256(bad, bad) || !break_at(s + l.lead, l) || (LINES > 1 && !break_at(after + second, l)))
      return;
    *i += step;
    *o += bytes;
  }
}

// Lines two at a time while two whole ones are there, then the one left.
MIME_AVX2 inline void decode_lines(const unsigned char *in, size_t len, char *out, size_t room, const Lines &l,
                                   size_t *i, size_t *o) {
  decode_line_steps<2>(in, len, out, room, l, i, o);
  decode_line_steps<1>(in, len, out, room, l, i, o);
}

// Blocks of plain digits, or with one short run to skip, go straight to
// the output; once two breaks of the same kind are seen, a line apart, the
// lines go through decode_lines. Other blocks have their digits packed
// into a stage, from which whole 32-digit blocks are decoded; such a block
// moves the input on by a whole block, so no load waits for the
// classification of the one before. While the stage holds digits, every
// block goes through it, to keep them in order. At the end the whole
// groups left in the stage are decoded, and the input consumed is cut back
// to the first digit not decoded, if there is one.
MIME_AVX2 size_t decode(const unsigned char *in, size_t len, char *out, size_t room, size_t *written) {
  // Digits are read back LAG bytes after they were stored: a load that
  // spans several recent small stores would wait for all of them.
  constexpr size_t LAG = 128;
  constexpr size_t STAGE_LIMIT = 2048;  // moved back to the front past this
  constexpr size_t UNKNOWN = ~size_t(0);
  alignas(32) unsigned char stage[STAGE_LIMIT + LAG + 96];
  size_t i = 0, o = 0, rd = 0, wr = 0;
  size_t line_from = UNKNOWN;  // where the current line began, if known
  Lines lines{0, 0, 0, 0};     // the break that ended the line before
  // A block adds at most 32 digits to the stage, after which up to two
  // blocks are decoded from it (24 bytes each, 32 stored).
  while (len - i >= 32 && room - o >= 64) {
    prefetch(in + i);
    __m256i block = load32(in + i);
    Classified c = classify(block);
    __m256i digits = c.digits;
    if (!all_valid(c)) {
      uint32_t skipped = ~valid_mask(c);
      uint32_t pad = pad_mask(block);
      unsigned p = static_cast<unsigned>(__builtin_ctz(skipped));
      uint32_t run = skipped >> p;
      bool moved = false;  // digits holds the block's 32, i is past its break
      if (pad == 0 && (run == 1 || run == 3)) {
        unsigned r = run == 1 ? 1 : 2;
        unsigned brk = r == 1 ? in[i + p] : static_cast<unsigned>(in[i + p] | in[i + p + 1] << 8);
        size_t length = i + p - line_from;
        if (line_from != UNKNOWN && wr == rd && r == lines.brk_len && brk == lines.brk && length >= 32 &&
            length % 4 == 0) {
          // The line just ended is as long as the one before and ended the
          // same way: from the last group start before its break on, a
          // line's worth at a time.
          lines.length = length;
          lines.lead = p % 4;
          store32(out + o, pack_groups(c.digits));
          o += p / 4 * 3;
          i += p - lines.lead;
          decode_lines(in, len, out, room, lines, &i, &o);
          line_from = UNKNOWN;
          continue;
        }
        lines.brk_len = r;
        lines.brk = brk;
        line_from = i + p + r;
        if (r == 2) {
          if (short_gap_block<2>(in + i, len - i, p, c, &digits)) {
            i += 2;
            moved = true;
          }
        } else if (short_gap_block<1>(in + i, len - i, p, c, &digits)) {
          i += 1;
          moved = true;
        }
      }
      if (!moved) {
        size_t gap = pad == 0 ? gap_block(in + i, len - i, skipped, c, &digits) : 0;
        line_from = UNKNOWN;
        if (gap == 1 || gap == 2) {  // a break across the block's end
          lines.brk_len = static_cast<unsigned>(gap);
          lines.brk = gap == 1 ? in[i + p] : static_cast<unsigned>(in[i + p] | in[i + p + 1] << 8);
          line_from = i + p + gap;
        }
        if (gap != 0) {
          i += gap;
        } else if (pad != 0) {
          // Only the bytes before the "=" are this kernel's; the steps
          // decide the group it stands in.
          unsigned at = static_cast<unsigned>(__builtin_ctz(pad));
          wr += compress(c.digits, ~skipped & ((uint32_t(1) << at) - 1), stage + wr);
          i += at;
          break;
        } else {
          wr += compress(c.digits, ~skipped, stage + wr);
          i += 32;
          goto staged;
        }
      }
    }
    // 32 digits: 8 whole groups.
    if (wr == rd) {
      store32(out + o, pack_groups(digits));
      i += 32;
      o += 24;
      continue;
    }
    store32(stage + wr, digits);
    wr += 32;
    i += 32;
  staged:
    for (; wr - rd >= LAG + 32; rd += 32, o += 24) {
      __m256i d = _mm256_load_si256(reinterpret_cast<const __m256i *>(stage + rd));
      store32(out + o, pack_groups(d));
    }
    if (rd >= STAGE_LIMIT) {
      for (size_t k = 0; k < wr - rd; k += 32) {
        __m256i left = _mm256_load_si256(reinterpret_cast<const __m256i *>(stage + rd + k));
        _mm256_store_si256(reinterpret_cast<__m256i *>(stage + k), left);
      }
      wr -= rd;
      rd = 0;
    }
  }
  // What is left, as far as the room goes; the digits not decoded are
  // given back, and the input consumed is cut back over them.
  size_t rest = wr - rd;
  while (rest >= 4 && room - o >= 32) {
    __m256i d = load32(stage + rd);
    size_t groups = rest / 4 < 8 ? rest / 4 : 8;
    store32(out + o, pack_groups(d));
    o += 3 * groups;
    rd += 4 * groups;
    rest -= 4 * groups;
  }
  for (; rest > 0; --rest)
    do --i;
    while (!base64_digit(in[i]));
  *written = o;
  return i;
}

}  // namespace

size_t simd_base64_encode(const unsigned char *in, size_t len, char *out, size_t room) {
  return encode(in, len, out, room);
}

size_t simd_base64_decode(const unsigned char *in, size_t len, char *out, size_t room, size_t *written) {
  return decode(in, len, out, room, written);
}

#endif
