// Quoted-printable, qp and unqp: the runs over long input and the two
// codecs' tables of parts. The rule and its tables are in qp.hpp, the
// loops inside a run's blocks in qp_runs.hpp (the helper's pump shares
// them), the steps in qp_steps.hpp, the short way in qp_short.hpp.
#include "filters.hpp"
#include "qp_runs.hpp"
#include "qp_short.hpp"
#include "../kernels/kernels.hpp"

namespace {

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
    return qp_encode_span(in, len, i, stop, o, w.end, marker, mlen);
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
    return qp_decode_span(in, len, i, stop, o, w.end);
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
