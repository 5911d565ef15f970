// Base64's rule and tables (RFC 2045 section 6.8, alphabet of RFC 4648):
// base64_encode_group makes every character the encoder writes,
// base64_decode_group turns every group the decoder reads into bytes, and
// base64_skipped says which bytes the decoder leaves out. Free of Lua
// headers, for the kernels to share.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

inline constexpr char base64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
inline constexpr unsigned char B64_SKIP = 255;
inline constexpr unsigned char B64_PAD = '=';

// Two characters for each 12-bit value: the alphabet laid out so that a
// group takes two lookups.
constexpr std::array<std::array<char, 2>, 4096> build_base64_pair_table() {
  std::array<std::array<char, 2>, 4096> t{};
  for (unsigned v = 0; v < 4096; ++v) {
    t[v][0] = base64_alphabet[v >> 6];
    t[v][1] = base64_alphabet[v & 63];
  }
  return t;
}
inline constexpr auto base64_pair_table = build_base64_pair_table();

// The encoding rule: count (1 to 3) bytes of held to 4 characters, the
// places of missing bytes filled with "=".
inline void base64_encode_group(const unsigned char *held, int count, char *code) {
  uint32_t v = static_cast<uint32_t>(held[0]) << 16;
  if (count > 1) v |= static_cast<uint32_t>(held[1]) << 8;
  if (count > 2) v |= held[2];
  std::memcpy(code, base64_pair_table[v >> 12].data(), 2);
  std::memcpy(code + 2, base64_pair_table[v & 4095].data(), 2);
  if (count < 3) code[3] = '=';
  if (count < 2) code[2] = '=';
}

// Digit value of each alphabet character, 0 for "=", B64_SKIP otherwise.
constexpr std::array<unsigned char, 256> build_base64_decode_table() {
  std::array<unsigned char, 256> t{};
  for (auto &v : t) v = B64_SKIP;
  for (unsigned i = 0; i < 64; ++i)
    t[static_cast<unsigned char>(base64_alphabet[i])] = static_cast<unsigned char>(i);
  t[B64_PAD] = 0;
  return t;
}
inline constexpr auto base64_decode_table = build_base64_decode_table();
static_assert(base64_decode_table['A'] == 0 && base64_decode_table['/'] == 63);
static_assert(base64_decode_table['='] == 0 && base64_decode_table['\n'] == B64_SKIP);

// Bytes outside the alphabet and "=" are skipped wherever they stand.
constexpr bool base64_skipped(unsigned char c) { return base64_decode_table[c] == B64_SKIP; }
// The alphabet's characters: what is neither skipped nor "=".
constexpr bool base64_digit(unsigned char c) { return !base64_skipped(c) && c != B64_PAD; }
static_assert(base64_digit('+') && base64_digit('9') && !base64_digit('=') && !base64_digit('-'));

inline void base64_put_bytes(uint32_t v, char *out) {
  out[0] = static_cast<char>(v >> 16);
  out[1] = static_cast<char>(v >> 8 & 0xff);
  out[2] = static_cast<char>(v & 0xff);
}

// The decoding rule: four characters (skipped bytes already left out) to
// their bytes, 1 to 3 of them as "=" stands in the third or fourth place.
// Writes 3 bytes and returns how many count.
inline size_t base64_decode_group(const unsigned char *g, char *out) {
  uint32_t v = static_cast<uint32_t>(base64_decode_table[g[0]]) << 18 |
               static_cast<uint32_t>(base64_decode_table[g[1]]) << 12 |
               static_cast<uint32_t>(base64_decode_table[g[2]]) << 6 | base64_decode_table[g[3]];
  base64_put_bytes(v, out);
  return g[2] == B64_PAD ? 1 : g[3] == B64_PAD ? 2 : 3;
}

// The same table for the run, each digit pre-shifted to its place in the
// group value, with a flag bit for "=" and every skipped byte: one OR of
// four entries gives the value of a group of four digits, which
// base64_decode_group would give too, or says it is not one.
inline constexpr uint32_t B64_NOT_DIGIT = 0x80000000u;
constexpr std::array<uint32_t, 256> build_base64_shifted_table(unsigned shift) {
  std::array<uint32_t, 256> s{};
  for (unsigned c = 0; c < 256; ++c) {
    unsigned d = base64_decode_table[c];
    s[c] = d < 64 && c != B64_PAD ? static_cast<uint32_t>(d) << shift : B64_NOT_DIGIT;
  }
  return s;
}
inline constexpr auto base64_digit18 = build_base64_shifted_table(18);
inline constexpr auto base64_digit12 = build_base64_shifted_table(12);
inline constexpr auto base64_digit6 = build_base64_shifted_table(6);
inline constexpr auto base64_digit0 = build_base64_shifted_table(0);
