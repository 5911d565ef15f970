// Base64 (RFC 2045 section 6.8, alphabet of RFC 4648): b64 and unb64.
#include "mime.hpp"

#include <array>

namespace {

constexpr char base64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr unsigned char B64_SKIP = 255;
constexpr unsigned char B64_PAD = '=';

// Digit value of each alphabet character, 0 for "=", B64_SKIP otherwise.
constexpr std::array<unsigned char, 256> build_base64_decode_table() {
  std::array<unsigned char, 256> t{};
  for (auto &v : t) v = B64_SKIP;
  for (unsigned i = 0; i < 64; ++i)
    t[static_cast<unsigned char>(base64_alphabet[i])] = static_cast<unsigned char>(i);
  t[B64_PAD] = 0;
  return t;
}
constexpr auto base64_decode_table = build_base64_decode_table();
static_assert(base64_decode_table['A'] == 0 && base64_decode_table['/'] == 63);
static_assert(base64_decode_table['='] == 0 && base64_decode_table['\n'] == B64_SKIP);

// The fast decoder's view: each digit pre-shifted to its place in the group
// value, with a flag bit for "=" and every skipped byte, so one OR of four
// entries gives the value of a plain group or says it is not one.
constexpr uint32_t B64_NOT_DIGIT = 0x80000000u;
constexpr std::array<uint32_t, 256> build_base64_shifted_table(unsigned shift) {
  auto t = build_base64_decode_table();
  std::array<uint32_t, 256> s{};
  for (unsigned c = 0; c < 256; ++c)
    s[c] = t[c] < 64 && c != B64_PAD ? static_cast<uint32_t>(t[c]) << shift : B64_NOT_DIGIT;
  return s;
}
constexpr auto base64_digit18 = build_base64_shifted_table(18);
constexpr auto base64_digit12 = build_base64_shifted_table(12);
constexpr auto base64_digit6 = build_base64_shifted_table(6);
constexpr auto base64_digit0 = build_base64_shifted_table(0);

// Two output characters for each 12-bit value, so a group takes two lookups.
constexpr std::array<std::array<char, 2>, 4096> build_base64_pair_table() {
  std::array<std::array<char, 2>, 4096> t{};
  for (unsigned v = 0; v < 4096; ++v) {
    t[v][0] = base64_alphabet[v >> 6];
    t[v][1] = base64_alphabet[v & 63];
  }
  return t;
}
constexpr auto base64_pair_table = build_base64_pair_table();

int base64_encode_byte(unsigned char c, unsigned char *carry, int count, luaL_Buffer *b) {
  carry[count++] = c;
  if (count < 3) return count;
  uint32_t v = static_cast<uint32_t>(carry[0]) << 16 | static_cast<uint32_t>(carry[1]) << 8 | carry[2];
  char code[4];
  code[3] = base64_alphabet[v & 63];
  v >>= 6;
  code[2] = base64_alphabet[v & 63];
  v >>= 6;
  code[1] = base64_alphabet[v & 63];
  v >>= 6;
  code[0] = base64_alphabet[v];
  luaL_addlstring(b, code, 4);
  return 0;
}

// The last group of a stream, 1 or 2 held bytes, closed with "=".
void base64_pad_group(const unsigned char *held, int count, char *code) {
  code[0] = code[1] = code[2] = code[3] = '=';
  uint32_t v;
  if (count == 1) {
    v = static_cast<uint32_t>(held[0]) << 4;
    code[1] = base64_alphabet[v & 63];
    code[0] = base64_alphabet[v >> 6];
  } else {
    v = (static_cast<uint32_t>(held[0]) << 8 | held[1]) << 2;
    code[2] = base64_alphabet[v & 63];
    v >>= 6;
    code[1] = base64_alphabet[v & 63];
    code[0] = base64_alphabet[v >> 6];
  }
}

int base64_finish(const unsigned char *carry, int count, luaL_Buffer *b) {
  if (count == 1 || count == 2) {
    char code[4];
    base64_pad_group(carry, count, code);
    luaL_addlstring(b, code, 4);
  }
  return 0;
}

int base64_decode_byte(unsigned char c, unsigned char *carry, int count, luaL_Buffer *b) {
  if (base64_decode_table[c] > 64) return count;  // not Base64 text: skipped
  carry[count++] = c;
  if (count < 4) return count;
  uint32_t v = static_cast<uint32_t>(base64_decode_table[carry[0]]) << 18 |
               static_cast<uint32_t>(base64_decode_table[carry[1]]) << 12 |
               static_cast<uint32_t>(base64_decode_table[carry[2]]) << 6 |
               base64_decode_table[carry[3]];
  char out[3] = {static_cast<char>(v >> 16), static_cast<char>(v >> 8 & 0xff), static_cast<char>(v & 0xff)};
  size_t n = carry[2] == B64_PAD ? 1 : carry[3] == B64_PAD ? 2 : 3;
  luaL_addlstring(b, out, n);
  return 0;
}

// Encodes every whole group of in, and with pad the last 1 or 2 bytes as
// the final group; returns the bytes consumed.
size_t base64_encode_run(const unsigned char *in, size_t len, bool pad, luaL_Buffer *b) {
  size_t groups = len / 3;
  int tail = pad ? static_cast<int>(len % 3) : 0;
  size_t out = groups * 4 + (tail > 0 ? 4 : 0);
  Writer w(b, out, out);
  const unsigned char *s = in;
  for (size_t left = groups; left > 0;) {
    size_t n = w.span(left, 4);
    char *o = w.p;
    size_t wide = base64_encode_wide(s, len - static_cast<size_t>(s - in), o, n * 4);
    s += wide;
    o += wide / 3 * 4;
    for (size_t k = wide / 3; k < n; ++k, s += 3, o += 4) {
      uint32_t v = static_cast<uint32_t>(s[0]) << 16 | static_cast<uint32_t>(s[1]) << 8 | s[2];
      std::memcpy(o, base64_pair_table[v >> 12].data(), 2);
      std::memcpy(o + 2, base64_pair_table[v & 4095].data(), 2);
    }
    w.p = o;
    left -= n;
  }
  if (tail > 0) {
    w.reserve(4);
    base64_pad_group(in + groups * 3, tail, w.p);
    w.p += 4;
  }
  w.commit();
  return groups * 3 + static_cast<size_t>(tail);
}

// Decodes every whole group, skipping bytes outside the alphabet, and stops
// at a group that the input does not complete. Returns the bytes consumed;
// the steps take over from there with an empty carry.
size_t base64_decode_run(const unsigned char *in, size_t len, luaL_Buffer *b) {
  Writer w(b, len / 4 * 3 + 32, len / 4 * 3 + 32);
  size_t i = 0;
  bool more = true;
  bool try_wide = true;  // off after a miss until a skipped byte (a line end) comes by
  while (more) {
    w.reserve(32);  // a wide block stores 32 bytes
    try_wide = true;  // a miss may have been for want of room
    char *o = w.p;
    while (w.end - o >= 32) {
      size_t from = i;
      while (i < len && base64_decode_table[in[i]] == B64_SKIP) ++i;
      if (try_wide || i != from) {
        size_t written = 0;
        size_t wide = base64_decode_wide(in + i, len - i, o, static_cast<size_t>(w.end - o), &written);
        i += wide;
        o += written;
        try_wide = wide > 0;
        if (try_wide) continue;
      }
      if (len - i < 4) {
        more = false;
        break;
      }
      uint32_t v = base64_digit18[in[i]] | base64_digit12[in[i + 1]] | base64_digit6[in[i + 2]] |
                   base64_digit0[in[i + 3]];
      if (v & B64_NOT_DIGIT) {
        // A group with "=" in it or bytes to skip inside: its four
        // characters gathered as the steps gather them.
        unsigned char g[4];
        int k = 0;
        size_t j = i;
        while (k < 4 && j < len) {
          unsigned char c = in[j++];
          if (base64_decode_table[c] != B64_SKIP) g[k++] = c;
        }
        if (k < 4) {  // the input ends inside the group: the steps hold it
          more = false;
          break;
        }
        v = static_cast<uint32_t>(base64_decode_table[g[0]]) << 18 |
            static_cast<uint32_t>(base64_decode_table[g[1]]) << 12 |
            static_cast<uint32_t>(base64_decode_table[g[2]]) << 6 | base64_decode_table[g[3]];
        o[0] = static_cast<char>(v >> 16);
        o[1] = static_cast<char>(v >> 8 & 0xff);
        o[2] = static_cast<char>(v & 0xff);
        o += g[2] == B64_PAD ? 1 : g[3] == B64_PAD ? 2 : 3;
        i = j;
        try_wide = true;
        continue;
      }
      o[0] = static_cast<char>(v >> 16);
      o[1] = static_cast<char>(v >> 8 & 0xff);
      o[2] = static_cast<char>(v & 0xff);
      o += 3;
      i += 4;
    }
    w.p = o;
  }
  w.commit();
  return i;
}

void b64_feed(CodecState *s, const unsigned char *in, size_t len, luaL_Buffer *b) {
  size_t i = 0;
  while (i < len) {
    // The final call of a stream pads its last group in the same block.
    if (FAST_PATHS && s->count == 0 && (len - i >= 3 || s->last)) i += base64_encode_run(in + i, len - i, s->last, b);
    if (i < len) s->count = base64_encode_byte(in[i++], s->carry, s->count, b);
  }
}

void b64_finish(CodecState *s, luaL_Buffer *b) { s->count = base64_finish(s->carry, s->count, b); }

void unb64_feed(CodecState *s, const unsigned char *in, size_t len, luaL_Buffer *b) {
  size_t i = 0;
  while (i < len) {
    if (FAST_PATHS && s->count == 0) i += base64_decode_run(in + i, len - i, b);
    if (i < len) s->count = base64_decode_byte(in[i++], s->carry, s->count, b);
  }
}

constexpr Codec base64_encoder{b64_feed, b64_finish, false};
constexpr Codec base64_decoder{unb64_feed, nullptr, false};

}  // namespace

int b64(lua_State *L) { return codec_filter(L, base64_encoder); }
int unb64(lua_State *L) { return codec_filter(L, base64_decoder); }
