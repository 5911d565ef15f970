// qp's and unqp's steps, one byte at a time into the carry, to the host
// buffer or a short call's array, and what a call of them may write.
#pragma once

#include "qp.hpp"
#include "qp_runs.hpp"
#include "../shell/codec.hpp"

namespace {

template <class Out>
void qp_escape(unsigned char c, Out *b) {
  out_char(b, '=');
  out_char(b, qp_hex_digits[c >> 4]);
  out_char(b, qp_hex_digits[c & 15]);
}

template <class Out>
int qp_encode_step(unsigned char c, unsigned char *carry, int count, const CodecCall &call, Out *b) {
  carry[count++] = c;
  while (count > 0) {
    QpEncodeNext next = qp_encode_next(carry, static_cast<size_t>(count));
    unsigned char first = carry[0];
    switch (next.action) {
      case QpEncode::WAIT:
        return count;
      case QpEncode::LITERAL:
        out_char(b, static_cast<char>(first));
        break;
      case QpEncode::ESCAPE:
        qp_escape(first, b);
        break;
      case QpEncode::ESCAPE_MARKER:
        qp_escape(first, b);
        out_bytes(b, call.marker, call.mlen);
        break;
      case QpEncode::MARKER:
        out_bytes(b, call.marker, call.mlen);
        break;
    }
    count -= next.used;
    for (int k = 0; k < count; ++k) carry[k] = carry[k + next.used];
  }
  return 0;
}

// The end of the stream (qp_encode_finish_at, qp_runs.hpp).
template <class Out>
void qp_encode_finish(const unsigned char *carry, int count, Out *b) {
  char text[QP_FINISH_MOST];
  out_bytes(b, text, qp_encode_finish_at(carry, count, text));
}

template <class Out>
int qp_decode_step(unsigned char c, unsigned char *carry, int count, const CodecCall &, Out *b) {
  carry[count++] = c;
  QpDecodeNext next = qp_decode_next(carry, static_cast<size_t>(count));
  switch (next.action) {
    case QpDecode::WAIT:
      return count;
    case QpDecode::BYTE:
      out_char(b, static_cast<char>(next.byte));
      break;
    case QpDecode::KEEP:
      out_bytes(b, reinterpret_cast<const char *>(carry), 3);
      break;
    case QpDecode::CRLF:
      out_bytes(b, "\r\n", 2);
      break;
    case QpDecode::DROP:
      break;
  }
  return 0;  // every action settles the whole carry
}

// Markers up to this length go through the run; longer ones are rare
// enough to leave to the steps.
constexpr size_t QP_RUN_MARKER = 64;

bool qp_encode_run_takes(const CodecCall &call, size_t) { return call.mlen <= QP_RUN_MARKER; }

// Every byte escaped with a marker after it, then the held bytes escaped
// and a soft break. Past any short call's room for long markers.
size_t qp_encode_worst(size_t len, const CodecCall &call) {
  return call.mlen > QP_RUN_MARKER ? SIZE_MAX : (3 + call.mlen) * len + 4 * 3 + 3;
}

bool qp_decode_run_takes(const CodecCall &, size_t) { return true; }

// An escape kept as it stands is 3 bytes for 3; nothing writes more than it reads.
size_t qp_decode_worst(size_t len, const CodecCall &) { return len; }

}  // namespace
