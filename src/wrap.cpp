// Line wrapping: wrp breaks Base64 text with CRLF, qpwrp breaks
// quoted-printable text with soft line breaks and keeps escapes whole.
#include "mime.hpp"

namespace {

// Room left never wraps around below INT32_MIN.
inline int32_t lower(int32_t room) { return room > INT32_MIN ? room - 1 : room; }

// Whether byte c (not CR or LF) needs a break first: in qpwrp an "=" needs
// 3 columns for its escape and 1 for a later soft break, any other byte 2.
template <bool QP>
constexpr bool line_full(unsigned char c, int32_t room) {
  return QP ? room < (c == '=' ? 4 : 2) : room <= 0;
}

template <bool QP>
int32_t wrap_step(unsigned char c, int32_t room, int32_t length, luaL_Buffer *b) {
  switch (c) {
    case '\n':
      luaL_addstring(b, "\r\n");
      return length;
    case '\r':
      return room;
    default:
      if (line_full<QP>(c, room)) {
        luaL_addstring(b, QP ? "=\r\n" : "\r\n");
        room = length;
      }
      host_putchar(b, static_cast<char>(c));
      return lower(room);
  }
}

// The same rules over a raw block; a byte writes at most 4 bytes.
template <bool QP>
int32_t wrap_run(const unsigned char *in, size_t len, int32_t room, int32_t length, luaL_Buffer *b) {
  // A break of up to 3 bytes every length - 1 bytes at the least.
  size_t per_line = length > 2 ? static_cast<size_t>(length) - 1 : 1;
  Writer w(b, len + 3 * (len / per_line + 1), 4 * len);
  for (size_t i = 0; i < len;) {
    size_t stop = i + w.span(len - i, 4);
    char *o = w.p;
    while (i < stop) {
      // Text that fits on the line as it stands: in qpwrp a byte needs 2
      // columns left before it and an "=" 4, in wrp any byte 1. While 4 are
      // left after the run, qpwrp need not stop at each "=".
      if (QP && room >= 4) {
        size_t fits = static_cast<size_t>(room) - 3;
        size_t k = copy_run<Run::NO_BREAK>(in + i, stop - i < fits ? stop - i : fits, len - i, o,
                                           static_cast<size_t>(w.end - o));
        o += k;
        i += k;
        room -= static_cast<int32_t>(k);
        if (i == stop) break;
      }
      if (room > (QP ? 1 : 0)) {
        size_t fits = static_cast<size_t>(room) - (QP ? 1 : 0);
        size_t k = copy_run<QP ? Run::NO_BREAK_EQ : Run::NO_BREAK>(in + i, stop - i < fits ? stop - i : fits, len - i, o,
                                                                    static_cast<size_t>(w.end - o));
        o += k;
        i += k;
        room -= static_cast<int32_t>(k);
        if (i == stop) break;
      }
      unsigned char c = in[i++];
      if (c == '\n') {
        o[0] = '\r';
        o[1] = '\n';
        o += 2;
        room = length;
        continue;
      }
      if (c == '\r') continue;
      if (line_full<QP>(c, room)) {
        if (QP) *o++ = '=';
        o[0] = '\r';
        o[1] = '\n';
        o += 2;
        room = length;
      }
      *o++ = static_cast<char>(c);
      room = lower(room);
    }
    w.p = o;
  }
  w.commit();
  return room;
}

template <bool QP>
int wrap_filter(lua_State *L) {
  int32_t room = to_int32(luaL_checknumber(L, 1));
  Chunk in = read_chunk(L, 2);
  int32_t length = to_int32(luaL_optnumber(L, 3, 76));
  if (!in.present) {
    if (room < length)
      lua_pushstring(L, QP ? "=\r\n" : "\r\n");
    else
      lua_pushnil(L);
    host_push_count(L, length);
    return 2;
  }
  HostOutput out;
  host_buffinit(L, &out);
  luaL_Buffer *b = &out.b;
  if (FAST_PATHS) {
    room = wrap_run<QP>(in.data, in.len, room, length, b);
  } else {
    for (size_t i = 0; i < in.len; ++i)
      room = wrap_step<QP>(in.data[i], room, length, b);
  }
  host_pushresult(&out);
  host_push_count(L, room);
  return 2;
}

}  // namespace

int wrp(lua_State *L) { return wrap_filter<false>(L); }
int qpwrp(lua_State *L) { return wrap_filter<true>(L); }
