// Base64, b64 and unb64: the steps, the runs, the short way and the two
// codecs' tables of parts. The rule and its tables are in base64.hpp.
#include "base64.hpp"
#include "base64_runs.hpp"
#include "filters.hpp"
#include "../kernels/kernels.hpp"
#include "../shell/codec.hpp"

namespace {

template <class Out>
int base64_encode_step(unsigned char c, unsigned char *carry, int count, const CodecCall &, Out *b) {
  carry[count++] = c;
  if (count < 3) return count;
  char code[4];
  base64_encode_group(carry, 3, code);
  out_bytes(b, code, 4);
  return 0;
}

// The last group of a stream, 1 or 2 held bytes, closed with "=".
template <class Out>
void base64_encode_finish(const unsigned char *carry, int count, Out *b) {
  if (count == 1 || count == 2) {
    char code[4];
    base64_encode_group(carry, count, code);
    out_bytes(b, code, 4);
  }
}

template <class Out>
int base64_decode_step(unsigned char c, unsigned char *carry, int count, const CodecCall &, Out *b) {
  if (base64_skipped(c)) return count;
  carry[count++] = c;
  if (count < 4) return count;
  char out[3];
  out_bytes(b, out, base64_decode_group(carry, out));
  return 0;
}

// The final call pads its last group in the same block.
bool base64_encode_run_takes(const CodecCall &call, size_t left) { return left >= 3 || call.last; }

// Encodes every whole group of in, and on the final call the last 1 or 2
// bytes as the final group; returns the bytes consumed.
size_t base64_encode_run(const unsigned char *in, size_t len, const CodecCall &call, luaL_Buffer *b) {
  size_t groups = len / 3;
  int tail = call.last ? static_cast<int>(len % 3) : 0;
  size_t out = groups * 4 + (tail > 0 ? 4 : 0);
  Writer w(b, out, out);
  w.blocks(groups, 4, [&](size_t &g, size_t stop, char *&o) {
    o = base64_encode_groups(in + g * 3, len - g * 3, stop - g, o);
    g = stop;
    return true;
  });
  if (tail > 0) {
    w.reserve(4);
    base64_encode_group(in + groups * 3, tail, w.p);
    w.p += 4;
  }
  w.commit();
  return groups * 3 + static_cast<size_t>(tail);
}

// The same without the kernel, for a short call.
size_t base64_encode_short(const unsigned char *in, size_t len, const CodecCall &call, RawOut *o) {
  size_t groups = len / 3;
  int tail = call.last ? static_cast<int>(len % 3) : 0;
  char *p = o->p;
  for (size_t g = 0; g < groups; ++g, p += 4) base64_encode_group(in + g * 3, 3, p);
  if (tail > 0) {
    base64_encode_group(in + groups * 3, tail, p);
    p += 4;
  }
  o->p = p;
  return groups * 3 + static_cast<size_t>(tail);
}

// Decodes every whole group, skipping bytes outside the alphabet, and stops
// at a group that the input does not complete. Returns the bytes consumed;
// the steps take over from there with an empty carry. A unit here is an
// input byte, which writes less than one byte, but the kernel stores 32
// bytes at a time: so 32 bytes of room at the least.
size_t base64_decode_run(const unsigned char *in, size_t len, const CodecCall &, luaL_Buffer *b) {
  Writer w(b, len / 4 * 3 + 32, len / 4 * 3 + 32);
  size_t used = w.blocks(len, 32, [&](size_t &i, size_t, char *&o) { return base64_decode_span(in, len, i, o, w.end); });
  w.commit();
  return used;
}

// The same without the kernel, for a short call.
size_t base64_decode_short(const unsigned char *in, size_t len, const CodecCall &, RawOut *o) {
  size_t i = 0, wrote = 0;
  char *p = o->p;
  for (size_t took; (took = base64_decode_one(in + i, len - i, p, &wrote)) != 0; i += took) p += wrote;
  o->p = p;
  return i;
}

bool base64_decode_run_takes(const CodecCall &, size_t) { return true; }

// Four characters for every three bytes, and the last group.
size_t base64_encode_worst(size_t len, const CodecCall &) { return (len + 2) / 3 * 4 + 4; }
// The group rule writes three bytes for every group, even a padded one.
size_t base64_decode_worst(size_t len, const CodecCall &) { return len / 4 * 3 + 3; }

constexpr Codec base64_encoder = Codec{}
                                     .with_step(base64_encode_step<luaL_Buffer>)
                                     .with_run_takes(base64_encode_run_takes)
                                     .with_run(base64_encode_run)
                                     .with_finish(base64_encode_finish<luaL_Buffer>)
                                     .with_short_step(base64_encode_step<RawOut>)
                                     .with_short_run(base64_encode_short)
                                     .with_short_finish(base64_encode_finish<RawOut>)
                                     .with_worst(base64_encode_worst);
constexpr Codec base64_decoder = Codec{}
                                     .with_step(base64_decode_step<luaL_Buffer>)
                                     .with_run_takes(base64_decode_run_takes)
                                     .with_run(base64_decode_run)
                                     .with_short_step(base64_decode_step<RawOut>)
                                     .with_short_run(base64_decode_short)
                                     .with_worst(base64_decode_worst);

}  // namespace

int b64(lua_State *L) { return codec_filter<base64_encoder>(L); }
int unb64(lua_State *L) { return codec_filter<base64_decoder>(L); }
