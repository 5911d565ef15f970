// AVX2 kernels of eol and dot: 32 bytes are searched at once for the bytes
// a rule decides (the line-end bytes, and for dot the "." that begins a
// line), the text between them is moved in 32-byte stores, and only those
// bytes are decided one by one. LF text to CR LF, the common case of eol,
// is spread out by shuffles instead.
#include "../avx2.hpp"

#if defined(MIME_AVX2_KERNELS)
#include "begin.hpp"

#include <array>

namespace {

// A block is worked on only with this much input from its start: a copy
// from anywhere in it loads 32 bytes.
constexpr size_t LINE_WINDOW = 64;

// For each 8 bytes and each set of LFs among them: the shuffle that puts a
// CR before each LF, from the 8 bytes followed by 8 CRs.
constexpr std::array<std::array<unsigned char, 16>, 256> build_crlf_spreads() {
  std::array<std::array<unsigned char, 16>, 256> table{};
  for (unsigned e = 0; e < 256; ++e) {
    unsigned k = 0;
    for (unsigned i = 0; i < 8; ++i) {
      if (e >> i & 1) table[e][k++] = 8;  // a CR
      table[e][k++] = static_cast<unsigned char>(i);
    }
    while (k < 16) table[e][k++] = 0x80;
  }
  return table;
}
constexpr auto crlf_spreads = build_crlf_spreads();

// LF text to the marker CR LF: in a block without CR every LF gives CR LF,
// whatever came before it, unless it completes a CR pending from before.
// Spreads such blocks out by shuffles with no branch per line; returns the
// bytes consumed, stopping at the first block it cannot take.
MIME_AVX2 size_t eol_lf_to_crlf(const unsigned char *in, size_t len, int32_t *pending, char *out, size_t room,
                                size_t *written) {
  const __m128i crs = _mm_set1_epi8('\r');
  int32_t pend = *pending;
  size_t j = 0, o = 0;
  while (len - j >= LINE_WINDOW && room - o >= 96) {
    __m256i c = load32(in + j);
    uint32_t lf = equal_bits(c, '\n');
    if (equal_bits(c, '\r') != 0 || (pend == '\r' && (lf & 1))) break;
    __m128i halves[2] = {_mm256_castsi256_si128(c), _mm256_extracti128_si256(c, 1)};
    for (unsigned g = 0; g < 4; ++g) {
      __m128i s = g & 1 ? _mm_unpackhi_epi64(halves[g >> 1], crs) : _mm_unpacklo_epi64(halves[g >> 1], crs);
      unsigned e = lf >> (8 * g) & 255;
      __m128i idx = _mm_loadu_si128(reinterpret_cast<const __m128i *>(crlf_spreads[e].data()));
      _mm_storeu_si128(reinterpret_cast<__m128i *>(out + o), _mm_shuffle_epi8(s, idx));
      o += 8 + static_cast<unsigned>(__builtin_popcount(e));
    }
    // What is pending after the LFs that end the block: an LF after an LF
    // pending is a line of its own and leaves nothing, so it alternates.
    unsigned run = lf == ~0u ? 32 : static_cast<unsigned>(__builtin_clz(~lf));
    unsigned before = run == 32 && pend == '\n';
    pend = (run + before) & 1 ? '\n' : 0;
    j += 32;
  }
  *pending = pend;
  *written = o;
  return j;
}

}  // namespace

MIME_AVX2 size_t simd_eol(const unsigned char *in, size_t len, int32_t *pending, const char *marker, size_t mlen,
                          char *out, size_t room, size_t *written) {
  *written = 0;
  if (mlen > 64) return 0;
  size_t j = 0, o = 0;
  int32_t pend = *pending == '\r' || *pending == '\n' ? *pending : 0;
  if (mlen == 2 && marker[0] == '\r' && marker[1] == '\n') j = eol_lf_to_crlf(in, len, &pend, out, room, &o);
  // The marker padded to 64 bytes, so that writing it is one or two
  // stores whatever its length.
  unsigned char pad[64] = {};
  std::memcpy(pad, marker, mlen);
  const __m256i m0 = load32(pad), m1 = load32(pad + 32);
  const size_t block_most = 32 * mlen + 64;
  while (len - j >= LINE_WINDOW && room - o >= block_most) {
    const unsigned char *b = in + j;
    __m256i c = load32(b);
    uint32_t mask = equal_bits(c, '\r') | equal_bits(c, '\n');
    unsigned from = 0;  // start of the text not yet copied
    while (mask != 0) {
      unsigned p = static_cast<unsigned>(__builtin_ctz(mask));
      store32(out + o, load32(b + from));
      o += p - from;
      // A break byte pairs with the one just before it when that is the
      // other kind; the same kind again, or after text, is a new line.
      int32_t cb = b[p];
      if (p != from) pend = 0;
      bool marks = pend == 0 || pend == cb;
      pend = pend == 0 ? cb : 0;
      store32(out + o, m0);
      if (mlen > 32) store32(out + o + 32, m1);
      o += marks ? mlen : 0;
      from = p + 1;
      mask &= mask - 1;
    }
    if (from < 32) {
      store32(out + o, load32(b + from));
      o += 32 - from;
      pend = 0;
    }
    j += 32;
  }
  if (j > 0) *pending = pend;
  *written = o;
  return j;
}

MIME_AVX2 size_t simd_dot(const unsigned char *in, size_t len, int32_t *state, char *out, size_t room,
                          size_t *written) {
  // The two bytes before the block, as the state tells them: CR LF when a
  // line starts there, CR when the last byte was one.
  uint32_t cr_before = *state == 1, line_before = *state == 2;
  size_t j = 0, o = 0;
  while (len - j >= LINE_WINDOW && room - o >= 96) {  // a block writes at most 64 bytes, plus a store
    const unsigned char *b = in + j;
    __m256i c = load32(b);
    uint32_t cr = equal_bits(c, '\r'), lf = equal_bits(c, '\n');
    uint32_t ends = lf & (cr << 1 | cr_before);  // LF after CR: a line starts after it
    uint32_t doubled = equal_bits(c, '.') & (ends << 1 | line_before);
    unsigned from = 0;
    while (doubled != 0) {
      unsigned p = static_cast<unsigned>(__builtin_ctz(doubled));
      store32(out + o, load32(b + from));
      o += p + 1 - from;
      out[o++] = '.';
      from = p + 1;
      doubled &= doubled - 1;
    }
    if (from < 32) {
      store32(out + o, load32(b + from));
      o += 32 - from;
    }
    cr_before = cr >> 31;
    line_before = ends >> 31;
    j += 32;
  }
  if (j > 0) *state = line_before ? 2 : cr_before ? 1 : 0;
  *written = o;
  return j;
}

#endif
