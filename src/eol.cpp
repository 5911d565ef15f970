// End-of-line normalisation: every CR, LF, CR LF or LF CR becomes the marker.
#include "mime.hpp"

namespace {

constexpr bool is_break(int c) { return c == '\r' || c == '\n'; }

// pending is the break byte that may still pair with c (0 when none).
int eol_step(unsigned char c, int pending, const char *marker, luaL_Buffer *b) {
  if (!is_break(c)) {
    host_putchar(b, static_cast<char>(c));
    return 0;
  }
  if (pending == c) {  // a second break of the same kind
    luaL_addstring(b, marker);
    return 0;
  }
  if (is_break(pending)) return 0;  // completes CR LF or LF CR
  luaL_addstring(b, marker);
  return c;
}

constexpr size_t EOL_FAST_MARKER = 64;

// A byte writes at most the marker.
int eol_run(const unsigned char *in, size_t len, int pending, const char *marker, size_t mlen, luaL_Buffer *b) {
  size_t most = mlen > 0 ? mlen : 1;
  Writer w(b, len + len / 8, most * len);
  for (size_t i = 0; i < len;) {
    size_t stop = i + w.span(len - i, most);
    char *o = w.p;
    while (i < stop) {
      size_t k = copy_run<Run::NO_BREAK>(in + i, stop - i, len - i, o, static_cast<size_t>(w.end - o));
      if (k > 0) {
        o += k;
        i += k;
        pending = 0;
        if (i == stop) break;
      }
      unsigned char c = in[i++];  // a break byte
      if (pending == c || !is_break(pending)) {
        std::memcpy(o, marker, mlen);
        o += mlen;
        pending = pending == c ? 0 : c;
      } else {
        pending = 0;
      }
    }
    w.p = o;
  }
  w.commit();
  return pending;
}

}  // namespace

int eol(lua_State *L) {
  int pending = to_int32(luaL_checknumber(L, 1));
  Chunk in = read_chunk(L, 2);
  const char *marker = luaL_optstring(L, 3, "\r\n");
  if (!in.present) {
    lua_pushnil(L);
    host_push_count(L, 0);
    return 2;
  }
  HostOutput out;
  host_buffinit(L, &out);
  luaL_Buffer *b = &out.b;
  size_t mlen = std::strlen(marker);
  if (FAST_PATHS && mlen <= EOL_FAST_MARKER && in.len > 0) {
    pending = eol_run(in.data, in.len, pending, marker, mlen, b);
  } else {
    for (size_t i = 0; i < in.len; ++i) pending = eol_step(in.data[i], pending, marker, b);
  }
  host_pushresult(&out);
  host_push_count(L, pending);
  return 2;
}
