// Quoted-printable, qp and unqp: the runs over long input and the two
// codecs' tables of parts. The rule and its tables are in qp.hpp, the
// steps in qp_steps.hpp, the short way in qp_short.hpp.
#include "filters.hpp"
#include "qp_short.hpp"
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
    while (i < stop) {
      size_t wrote = 0;  // whole blocks, within the room the span leaves
      i += kernels.qp_encode(in + i, len - i, marker, mlen, o, w.room(o), &wrote);
      o += wrote;
      if (i >= stop) break;
      size_t k = qp_encode_copy(in, i, len, stop, o, w.room(o));
      o += k;
      i += k;
      if (i == stop) break;
      QpEncodeNext next = qp_encode_next(in + i, len - i);
      if (next.action == QpEncode::WAIT) return false;  // a CR or blank whose look-ahead runs past the input
      o = qp_put_encoded(o, next.action, in[i], marker, mlen);
      i += next.used;
    }
    return true;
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
    while (i < stop) {
      size_t wrote = 0;
      i += kernels.qp_decode(in + i, len - i, o, w.room(o), &wrote);
      o += wrote;
      if (i >= stop) break;
      size_t k = copy_run<RunStop::QP_SPECIAL>(in + i, stop - i, len - i, o, w.room(o));
      o += k;
      i += k;
      if (i == stop) break;
      QpDecodeNext next = qp_decode_next(in + i, len - i);
      if (next.action == QpDecode::WAIT) return false;
      o = qp_put_decoded(o, next, in + i);
      i += next.used;
    }
    return true;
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
