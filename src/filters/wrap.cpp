// Line wrapping: wrp breaks Base64 text with CRLF, qpwrp breaks
// quoted-printable text with soft line breaks and keeps escapes whole.
// The rule: wrap_next.
#include "filters.hpp"
#include "../kernels/kernels.hpp"
#include "../shell/line.hpp"

namespace {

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

template <bool QP>
int32_t wrap_step(unsigned char c, int32_t room, const LineCall &call, luaL_Buffer *b) {
  WrapNext next = wrap_next<QP>(c, room, call.length);
  switch (next.action) {
    case Wrap::LINE_END:
      luaL_addstring(b, "\r\n");
      break;
    case Wrap::DROP:
      break;
    case Wrap::BREAK_BYTE:
      luaL_addstring(b, wrap_break<QP>());
      host_putchar(b, static_cast<char>(c));
      break;
    case Wrap::BYTE:
      host_putchar(b, static_cast<char>(c));
      break;
  }
  return next.room;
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

// A byte writes at most 4 bytes: a soft break and itself.
template <bool QP>
int32_t wrap_run(const unsigned char *in, size_t len, int32_t room, const LineCall &call, luaL_Buffer *b) {
  int32_t length = call.length;
  // A break of up to 3 bytes every length - 1 bytes at the least.
  size_t per_line = length > 2 ? static_cast<size_t>(length) - 1 : 1;
  Writer w(b, len + 3 * (len / per_line + 1), 4 * len);
  w.blocks(len, 4, [&](size_t &i, size_t stop, char *&o) {
    // The kernel settles whole lines while the input and the block leave
    // room for its 32-byte moves; what it leaves goes on below. On lines
    // shorter than twice what a byte needs, a break comes every byte or
    // two, which the loop below writes faster.
    if (length >= 2 * wrap_columns_needed<QP>(false)) {
      size_t written = 0;
      i += (QP ? kernels.qpwrp : kernels.wrp)(in + i, stop - i, len - i, &room, length, o, w.room(o), &written);
      o += written;
    }
    while (i < stop) {
      // While the line has room for an "=", qpwrp need not stop at each.
      if (QP) {
        i += wrap_copy_fitting<RunStop::BREAK>(in, i, len, stop, room, wrap_columns_needed<QP>(true), o, w.room(o));
        if (i == stop) break;
      }
      constexpr RunStop stops = QP ? RunStop::BREAK_OR_EQ : RunStop::BREAK;
      i += wrap_copy_fitting<stops>(in, i, len, stop, room, wrap_columns_needed<QP>(false), o, w.room(o));
      if (i == stop) break;
      unsigned char c = in[i++];
      WrapNext next = wrap_next<QP>(c, room, length);
      o = wrap_put<QP>(o, next.action, c);
      room = next.room;
    }
    return true;
  });
  w.commit();
  return room;
}

// At the end of input an open line is closed with a break.
template <bool QP>
const char *wrap_closing_text(int32_t room, const LineCall &call) {
  return room < call.length ? wrap_break<QP>() : nullptr;
}
int32_t wrap_closing_state(const LineCall &call) { return call.length; }
bool wrap_run_takes(const LineCall &, size_t) { return true; }

template <bool QP>
constexpr LineFilter wrapper = LineFilter{}
                                  .with_third(LineFilter::LENGTH)
                                  .with_closing_text(wrap_closing_text<QP>)
                                  .with_closing_state(wrap_closing_state)
                                  .with_step(wrap_step<QP>)
                                  .with_run_takes(wrap_run_takes)
                                  .with_run(wrap_run<QP>);

}  // namespace

int wrp(lua_State *L) { return line_filter<wrapper<false>>(L); }
int qpwrp(lua_State *L) { return line_filter<wrapper<true>>(L); }
