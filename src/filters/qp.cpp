// Quoted-printable, qp and unqp: the runs over long input and the two
// codecs' tables of parts. The rule and its tables are in qp.hpp, the
// steps in qp_steps.hpp, the short way in qp_short.hpp.
#include "filters.hpp"
#include "qp_short.hpp"
#include "run_loop.hpp"
#include "../kernels/kernels.hpp"

namespace {

// The run's copy of printable text: bytes 33 to 126 but "=" and spaces are
// literal, except a space at its end before a CR, which the rule must see.
// The last two bytes of the input are left to the rule, which knows how far
// a blank must look ahead.
inline size_t qp_encode_copy(const unsigned char *in, size_t i, size_t len, size_t stop, char *o, size_t room) {
  size_t limit = len > 2 ? (len - 2 < stop ? len - 2 : stop) : 0;
  if (i >= limit) return 0;
  size_t k = copy_run<RunStop::QP_SPECIAL>(in + i, limit - i, len - i, o, room);
  if (k > 0 && in[i + k - 1] == ' ' && in[i + k] == '\r') --k;
  return k;
}

// Encodes from an empty carry for as long as every decision can be made
// inside in; returns the bytes consumed. A unit (a byte, CR LF, or a blank
// with CR LF) writes at most 3 + mlen bytes.
size_t qp_encode_run(const unsigned char *in, size_t len, const CodecCall &call, luaL_Buffer *b) {
  const char *marker = call.marker;
  size_t mlen = call.mlen;
  Writer w(b, len + len / 8, (3 + mlen) * len);
  if (len < QP_SHORT && (3 + mlen) * len <= HOST_BLOCK) {
    // Short (a small chunk of a stream): one reservation for the worst case.
    w.reserve((3 + mlen) * len);
    RawOut o{w.p, w.end};
    size_t i = qp_encode_short(in, len, call, &o);
    w.p = o.p;
    w.commit();
    return i;
  }
  size_t used = w.blocks(len, 3 + mlen, [&](size_t &i, size_t stop, char *&o) {
    auto kernel = [&](size_t at, char *&p) {
      size_t wrote = 0;  // whole blocks, within the room the span leaves
      size_t took = kernels.qp_encode(in + at, len - at, marker, mlen, p, w.room(p), &wrote);
      p += wrote;
      return took;
    };
    auto copy = [&](size_t at, char *&p) {
      size_t k = qp_encode_copy(in, at, len, stop, p, w.room(p));
      p += k;
      return k;
    };
    auto rule = [&](size_t &at, char *&p) {
      QpEncodeNext next = qp_encode_next(in + at, len - at);
      if (next.action == QpEncode::WAIT) return false;  // a CR or blank whose look-ahead runs past the input
      p = qp_put_encoded(p, next.action, in[at], marker, mlen);
      at += next.used;
      return true;
    };
    return kernel_copy_rule(i, stop, o, kernel, copy, rule);
  });
  w.commit();
  return used;
}

// Decodes from an empty carry while every unit lies inside in; a unit
// writes at most 3 bytes.
size_t qp_decode_run(const unsigned char *in, size_t len, const CodecCall &call, luaL_Buffer *b) {
  Writer w(b, len, 3 * len);
  if (len < QP_SHORT) {
    // Short (a small chunk of a stream): one reservation for the worst case.
    w.reserve(3 * len);
    RawOut o{w.p, w.end};
    size_t i = qp_decode_short(in, len, call, &o);
    w.p = o.p;
    w.commit();
    return i;
  }
  size_t used = w.blocks(len, 3, [&](size_t &i, size_t stop, char *&o) {
    auto kernel = [&](size_t at, char *&p) {
      size_t wrote = 0;
      size_t took = kernels.qp_decode(in + at, len - at, p, w.room(p), &wrote);
      p += wrote;
      return took;
    };
    auto copy = [&](size_t at, char *&p) {
      size_t k = copy_run<RunStop::QP_SPECIAL>(in + at, stop - at, len - at, p, w.room(p));
      p += k;
      return k;
    };
    auto rule = [&](size_t &at, char *&p) {
      QpDecodeNext next = qp_decode_next(in + at, len - at);
      if (next.action == QpDecode::WAIT) return false;
      p = qp_put_decoded(p, next, in + at);
      at += next.used;
      return true;
    };
    return kernel_copy_rule(i, stop, o, kernel, copy, rule);
  });
  w.commit();
  return used;
}

constexpr Codec qp_encoder = Codec{}
                                 .with_step(qp_encode_step<luaL_Buffer>)
                                 .with_run_takes(qp_encode_run_takes)
                                 .with_run(qp_encode_run)
                                 .with_finish(qp_encode_finish<luaL_Buffer>)
                                 .with_marker()
                                 .with_short_step(qp_encode_step<RawOut>)
                                 .with_short_run(qp_encode_short)
                                 .with_short_finish(qp_encode_finish<RawOut>)
                                 .with_worst(qp_encode_worst)
                                 .with_short_whole(qp_encode_whole);
constexpr Codec qp_decoder = Codec{}
                                 .with_step(qp_decode_step<luaL_Buffer>)
                                 .with_run_takes(qp_decode_run_takes)
                                 .with_run(qp_decode_run)
                                 .with_short_step(qp_decode_step<RawOut>)
                                 .with_short_run(qp_decode_short)
                                 .with_worst(qp_decode_worst)
                                 .with_short_whole(qp_decode_whole);

}  // namespace

int qp(lua_State *L) { return codec_filter<qp_encoder>(L); }
int unqp(lua_State *L) { return codec_filter<qp_decoder>(L); }
