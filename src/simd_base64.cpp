// AVX2 Base64 kernels: 24 bytes to 32 characters per step one way, 32
// characters to 24 bytes the other, the decoder squeezing out line breaks
// and other skipped bytes in the registers instead of leaving its loop.
#include "simd.hpp"

#if defined(MIME_AVX2_KERNELS)
#include <immintrin.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace {

#define MIME_AVX2 __attribute__((target("avx2,popcnt")))

// For each 8-bit mask, the positions of its set bits in order: a pshufb
// control that packs the kept bytes of an 8-byte lane to its front.
struct CompressTable {
  alignas(64) unsigned char idx[256][8];
};
constexpr CompressTable build_compress_table() {
  CompressTable t{};
  for (unsigned m = 0; m < 256; ++m) {
    unsigned k = 0;
    for (unsigned b = 0; b < 8; ++b)
      if (m >> b & 1) t.idx[m][k++] = static_cast<unsigned char>(b);
    for (; k < 8; ++k) t.idx[m][k] = 0x80;  // zero: past the kept bytes
  }
  return t;
}
constexpr CompressTable compress_table = build_compress_table();
static_assert(compress_table.idx[0x81][0] == 0 && compress_table.idx[0x81][1] == 7);

MIME_AVX2 inline __m256i encode_block(__m256i v) {
  // Each 128-bit lane gathers 3 input bytes per 32-bit slot as b1 b0 b2 b1,
  // from which the four 6-bit indices are cut with one multiply each way.
  const __m256i gather = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                          1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  v = _mm256_shuffle_epi8(v, gather);
  __m256i ac = _mm256_mulhi_epu16(_mm256_and_si256(v, _mm256_set1_epi32(0x0fc0fc00)), _mm256_set1_epi32(0x04000040));
  __m256i bd = _mm256_mullo_epi16(_mm256_and_si256(v, _mm256_set1_epi32(0x003f03f0)), _mm256_set1_epi32(0x01000010));
  __m256i idx = _mm256_or_si256(ac, bd);
  // Index to character: an offset picked by a class number, 0 for 26..51,
  // 1..10 for the digits, 11 "+", 12 "/", 13 for A..Z.
  const __m256i offsets = _mm256_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                           '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0,
                                           'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                           '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  __m256i cls = _mm256_subs_epu8(idx, _mm256_set1_epi8(51));
  __m256i upper = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), idx);
  cls = _mm256_or_si256(cls, _mm256_and_si256(upper, _mm256_set1_epi8(13)));
  return _mm256_add_epi8(_mm256_shuffle_epi8(offsets, cls), idx);
}

// 24 input bytes, 12 per lane at the lane's start: bytes 0..11 and 12..23
// loaded as one 32-byte vector from 4 bytes before the block, then moved
// into place, so each step costs one load.
MIME_AVX2 inline __m256i load_block(const unsigned char *p) {
  __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p - 4));
  return _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(1, 2, 3, 0, 4, 5, 6, 0));
}

MIME_AVX2 size_t encode(const unsigned char *in, size_t len, char *out, size_t room) {
  size_t i = 0, o = 0;
  if (len < 28 || room < 32) return 0;
  // The first block loads from in itself; later ones from 4 bytes back.
  {
    __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
    __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 12));
    __m256i v = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), encode_block(v));
    i = 24;
    o = 32;
  }
  while (len - i >= 52 && room - o >= 64) {
    __m256i a = encode_block(load_block(in + i));
    __m256i b = encode_block(load_block(in + i + 24));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + o), a);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + o + 32), b);
    i += 48;
    o += 64;
  }
  while (len - i >= 28 && room - o >= 32) {
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + o), encode_block(load_block(in + i)));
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
  uint32_t valid;  // alphabet characters
  uint32_t pad;    // "="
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
  __m256i bad = _mm256_and_si256(_mm256_shuffle_epi8(lut_lo, lo), _mm256_shuffle_epi8(lut_hi, hi));
  __m256i valid = _mm256_cmpeq_epi8(bad, _mm256_setzero_si256());
  __m256i slash = _mm256_cmpeq_epi8(c, _mm256_set1_epi8('/'));
  __m256i roll = _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(slash, hi));
  Classified r;
  r.digits = _mm256_add_epi8(c, roll);
  r.valid = static_cast<uint32_t>(_mm256_movemask_epi8(valid));
  r.pad = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(c, _mm256_set1_epi8('='))));
  return r;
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
    __m128i ctl = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(compress_table.idx[m0])),
                                     _mm_loadl_epi64(reinterpret_cast<const __m128i *>(compress_table.idx[m1])));
    __m128i x = _mm_shuffle_epi8(v, _mm_add_epi8(ctl, upper));
    _mm_storel_epi64(reinterpret_cast<__m128i *>(to + n), x);
    n += static_cast<unsigned>(__builtin_popcount(m0));
    _mm_storel_epi64(reinterpret_cast<__m128i *>(to + n), _mm_unpackhi_epi64(x, x));
    n += static_cast<unsigned>(__builtin_popcount(m1));
  }
  return n;
}

constexpr bool is_alphabet(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Blocks with bytes to skip have their digits packed into a stage, from
// which whole 32-digit blocks are decoded; the input always moves on by a
// whole block, so no load waits for the classification of the one before.
// Blocks of plain digits go straight to the output while the stage is
// empty, else into it as they are. At the end the whole groups left in the
// stage are decoded, and the input consumed is cut back to the first digit
// not decoded, if there is one.
MIME_AVX2 size_t decode(const unsigned char *in, size_t len, char *out, size_t room, size_t *written) {
  // Digits are read back LAG bytes after they were stored: a load that
  // spans several recent small stores would wait for all of them.
  constexpr size_t LAG = 128;
  constexpr size_t STAGE_LIMIT = 2048;  // moved back to the front past this
  alignas(32) unsigned char stage[STAGE_LIMIT + LAG + 96];
  size_t i = 0, o = 0, rd = 0, wr = 0;
  // A block adds at most 32 digits to the stage, after which up to two
  // blocks are decoded from it (24 bytes each, 32 stored).
  while (len - i >= 32 && room - o >= 64) {
    Classified c = classify(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + i)));
    if (c.valid == ~uint32_t(0)) {  // 8 plain groups: the common case
      if (wr == rd) {
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + o), pack_groups(c.digits));
        i += 32;
        o += 24;
        continue;
      }
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(stage + wr), c.digits);
      wr += 32;
    } else if (c.pad != 0) {
      // Only the bytes before the "=" are this kernel's; the steps decide
      // the group it stands in.
      unsigned at = static_cast<unsigned>(__builtin_ctz(c.pad));
      wr += compress(c.digits, c.valid & ((uint32_t(1) << at) - 1), stage + wr);
      i += at;
      break;
    } else {
      wr += compress(c.digits, c.valid, stage + wr);
    }
    i += 32;
    for (; wr - rd >= LAG + 32; rd += 32, o += 24) {
      __m256i d = _mm256_load_si256(reinterpret_cast<const __m256i *>(stage + rd));
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + o), pack_groups(d));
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
    __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(stage + rd));
    size_t groups = rest / 4 < 8 ? rest / 4 : 8;
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + o), pack_groups(d));
    o += 3 * groups;
    rd += 4 * groups;
    rest -= 4 * groups;
  }
  for (; rest > 0; --rest)
    do --i;
    while (!is_alphabet(in[i]));
  *written = o;
  return i;
}

}  // namespace

bool simd_have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
  return yes;
}

size_t simd_base64_encode(const unsigned char *in, size_t len, char *out, size_t room) {
  return encode(in, len, out, room);
}

size_t simd_base64_decode(const unsigned char *in, size_t len, char *out, size_t room, size_t *written) {
  return decode(in, len, out, room, written);
}

#endif
