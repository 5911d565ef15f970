// AVX2 quoted-printable kernels: 32 bytes are classified at once, the runs
// between the bytes that need a rule are copied whole, and each such byte
// is settled inline from its mask bit, its look-ahead always in the input.
#include "simd.hpp"

#if defined(MIME_AVX2_KERNELS)
#include <immintrin.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace {

#define MIME_AVX2 __attribute__((target("avx2,bmi")))

constexpr char hex_digits[] = "0123456789ABCDEF";

constexpr std::array<unsigned char, 256> build_hex_values() {
  std::array<unsigned char, 256> t{};
  for (auto &v : t) v = 255;
  for (unsigned i = 0; i < 10; ++i) t['0' + i] = static_cast<unsigned char>(i);
  for (unsigned i = 0; i < 6; ++i) t['A' + i] = t['a' + i] = static_cast<unsigned char>(10 + i);
  return t;
}
constexpr auto hex_values = build_hex_values();

// A block is worked on only with this much input from its start, so that a
// rule's look-ahead (2 bytes past the block at most) and the 32-byte loads
// of a run starting anywhere in it stay inside the input.
constexpr size_t QP_WINDOW = 72;

// The bytes that both directions treat by a rule: controls but tab, DEL
// and above, and "=". Every other byte is copied as it is by either,
// blanks included (the encoder looks back at them from a CR LF).
MIME_AVX2 inline uint32_t rule_bytes(const unsigned char *p) {
  __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
  // Signed: bytes from 128 up compare below 32 too.
  __m256i m = _mm256_andnot_si256(_mm256_cmpeq_epi8(c, _mm256_set1_epi8('\t')),
                                  _mm256_cmpgt_epi8(_mm256_set1_epi8(32), c));
  m = _mm256_or_si256(m, _mm256_cmpeq_epi8(c, _mm256_set1_epi8(127)));
  m = _mm256_or_si256(m, _mm256_cmpeq_epi8(c, _mm256_set1_epi8('=')));
  return static_cast<uint32_t>(_mm256_movemask_epi8(m));
}

MIME_AVX2 inline void copy32(const unsigned char *from, char *to) {
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(to), _mm256_loadu_si256(reinterpret_cast<const __m256i *>(from)));
}

// "=" and the two hex digits of each byte, as one little-endian word: an
// escape is one load and one store.
constexpr std::array<uint32_t, 256> build_escapes() {
  std::array<uint32_t, 256> t{};
  for (unsigned c = 0; c < 256; ++c)
    t[c] = '=' | uint32_t(static_cast<unsigned char>(hex_digits[c >> 4])) << 8 |
           uint32_t(static_cast<unsigned char>(hex_digits[c & 15])) << 16;
  return t;
}
constexpr auto escapes = build_escapes();

// Writes 4 bytes, the last one for a later write to cover.
inline char *put_escape(char *o, unsigned char c) {
  std::memcpy(o, &escapes[c], 4);
  return o + 3;
}

inline bool is_blank(unsigned char c) { return c == ' ' || c == '\t'; }

// Drops the mask bits below position `from` (which may reach 34).
inline uint32_t bits_from(uint32_t mask, unsigned from) { return from >= 32 ? 0 : mask & (~uint32_t(0) << from); }

MIME_AVX2 inline uint32_t equal_bits(__m256i v, char c) {
  return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_set1_epi8(c))));
}

// Copies the run from `from` to the end of the block at `block` and
// returns how far the block moves the input: past its end, or past the
// byte after it that a rule took along.
MIME_AVX2 inline unsigned close_block(const unsigned char *block, unsigned from, char *out, size_t *o) {
  if (from >= 32) return from;
  copy32(block + from, out + *o);
  *o += 32 - from;
  return 32;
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
  // A CR waits for the byte after it and a blank for two, so the steps
  // would still hold a CR at the end, or the bytes from a blank among the
  // last two: those are given back, until none is left there. Each went
  // out as itself or escaped (a CR LF never follows a blank held back, or
  // the blank would be settled).
  while (j >= 1 && (in[j - 1] == '\r' || is_blank(in[j - 1]) || (j >= 2 && is_blank(in[j - 2])))) {
    unsigned char c = in[--j];
    o -= is_blank(c) || (c >= 33 && c <= 126 && c != '=') ? 1 : 3;
  }
  *written = o;
  return j;
}

MIME_AVX2 size_t decode(const unsigned char *in, size_t len, char *out, size_t room, size_t *written) {
  size_t j = 0, o = 0;
  while (len - j >= QP_WINDOW && room - o >= 96) {  // a block writes at most 34 bytes, plus a run's store
    const unsigned char *b = in + j;
    __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(b));
    __m256i c1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(b + 1));
    // A CR LF pair that no "=" or CR just before it can take apart decodes
    // to itself, so it is copied with the run. The bytes before the block
    // are settled and take nothing from it.
    uint32_t eq = equal_bits(c, '='), cr = equal_bits(c, '\r');
    uint32_t pairs = cr & equal_bits(c1, '\n') & ~(cr << 1 | eq << 1 | eq << 2);
    uint32_t mask = rule_bytes(b) & ~(pairs | pairs << 1);
    unsigned from = 0;
    while (mask != 0) {
      unsigned p = static_cast<unsigned>(__builtin_ctz(mask));
      copy32(in + j + from, out + o);
      o += p - from;
      const unsigned char *s = in + j + p;
      if (s[0] == '=') {
        unsigned hi = hex_values[s[1]], lo = hex_values[s[2]];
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
    j += close_block(b, from, out, &o) + tail_pair;
    if (tail_pair) out[o++] = '\n';
  }
  *written = o;
  return j;
}

}  // namespace

size_t simd_qp_encode(const unsigned char *in, size_t len, const char *marker, size_t mlen, char *out, size_t room,
                      size_t *written) {
  return encode(in, len, marker, mlen, out, room, written);
}

size_t simd_qp_decode(const unsigned char *in, size_t len, char *out, size_t room, size_t *written) {
  return decode(in, len, out, room, written);
}

#endif
