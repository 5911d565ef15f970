// Line wrapping's rule and the loop inside its run's blocks, free of Lua
// headers: wrp's and qpwrp's runs (wrap.cpp) and the helper's fused pump
// (src/sys/pump.cpp) both go through them, so the two write the same bytes
// by construction.
#pragma once

#include <cstddef>
#include <cstdint>

#include "../kernels/kernels.hpp"

// Room left never wraps around below INT32_MIN.
constexpr int32_t saturating_decrement(int32_t room) { return room > INT32_MIN ? room - 1 : room; }

// The columns a byte (not CR or LF) needs left before it: in qpwrp an "="
// needs 3 for its escape and 1 for a later soft break, any other byte 2
// (itself and the soft break); in wrp every byte 1.
template <bool QP>
constexpr int32_t wrap_columns_needed(bool eq) {
  return QP ? (eq ? 4 : 2) : 1;
}

// What byte c does on a line with room columns left: the one place the
// wrapping rule is written. LF ends the line with CRLF, CR is dropped, any
// other byte goes on the line, after a break when the line is full.
enum class Wrap : unsigned char { LINE_END, DROP, BYTE, BREAK_BYTE };
struct WrapNext {
  Wrap action;
  int32_t room;
};
template <bool QP>
constexpr WrapNext wrap_next(unsigned char c, int32_t room, int32_t length) {
  if (c == '\n') return {Wrap::LINE_END, length};
  if (c == '\r') return {Wrap::DROP, room};
  if (room < wrap_columns_needed<QP>(c == '=')) return {Wrap::BREAK_BYTE, saturating_decrement(length)};
  return {Wrap::BYTE, saturating_decrement(room)};
}
static_assert(wrap_next<true>('=', 3, 76).action == Wrap::BREAK_BYTE && wrap_next<true>('a', 3, 76).room == 2);
static_assert(wrap_next<false>('a', 1, 76).action == Wrap::BYTE && wrap_next<false>('a', 0, 76).room == 75);

template <bool QP>
constexpr const char *wrap_break() {
  return QP ? "=\r\n" : "\r\n";
}

// The run's writing of what wrap_next decided for byte c.
template <bool QP>
inline char *wrap_put(char *o, Wrap action, unsigned char c) {
  switch (action) {
    case Wrap::LINE_END:
      o[0] = '\r';
      o[1] = '\n';
      return o + 2;
    case Wrap::DROP:
      return o;
    case Wrap::BREAK_BYTE:
      if (QP) *o++ = '=';
      o[0] = '\r';
      o[1] = '\n';
      o[2] = static_cast<char>(c);
      return o + 3;
    default:  // Wrap::BYTE
      *o = static_cast<char>(c);
      return o + 1;
  }
}

// Copies the bytes that fit on the line as it stands: none of them needs
// more than `need` columns (the rule's most for the bytes this stop set
// lets through), so none meets a full line.
template <RunStop K>
inline size_t wrap_copy_fitting(const unsigned char *in, size_t i, size_t len, size_t stop, int32_t &room,
                                int32_t need, char *&o, size_t out_room) {
  if (room < need) return 0;
  size_t fits = static_cast<size_t>(room - need) + 1;
  size_t k = copy_run<K>(in + i, stop - i < fits ? stop - i : fits, len - i, o, out_room);
  o += k;
  room -= static_cast<int32_t>(k);
  return k;
}

// in[i..stop) from room at o, with room up to end for 4 bytes a byte (a
// soft break and the byte), moving i, room and o on. Every byte is
// settled: the state between blocks is room alone.
template <bool QP>
inline void wrap_span(const unsigned char *in, size_t len, size_t &i, size_t stop, int32_t &room, int32_t length,
                      char *&o, const char *end) {
  // The kernel settles whole lines while the input and the block leave
  // room for its 32-byte moves; what it leaves goes on below. On lines
  // shorter than twice what a byte needs, a break comes every byte or
  // two, which the loop below writes faster.
  auto out_room = [&o, end] { return static_cast<size_t>(end - o); };
  if (length >= 2 * wrap_columns_needed<QP>(false)) {
    size_t written = 0;
    i += (QP ? kernels.qpwrp : kernels.wrp)(in + i, stop - i, len - i, &room, length, o, out_room(), &written);
    o += written;
  }
  while (i < stop) {
    // While the line has room for an "=", qpwrp need not stop at each.
    if (QP) {
      i += wrap_copy_fitting<RunStop::BREAK>(in, i, len, stop, room, wrap_columns_needed<QP>(true), o, out_room());
      if (i == stop) break;
    }
    constexpr RunStop stops = QP ? RunStop::BREAK_OR_EQ : RunStop::BREAK;
    i += wrap_copy_fitting<stops>(in, i, len, stop, room, wrap_columns_needed<QP>(false), o, out_room());
    if (i == stop) break;
    unsigned char c = in[i++];
    WrapNext next = wrap_next<QP>(c, room, length);
    o = wrap_put<QP>(o, next.action, c);
    room = next.room;
  }
}
