// SMTP dot-stuffing (RFC 2821 section 4.5.2): a "." that begins a line is doubled.
#include "mime.hpp"

namespace {

// Doubles each "." that stands first on a line, in text that arrives in chunks. A three-value
// state remembers how the previous bytes ended, so a CR LF split between two calls is still seen.
// dot takes that state as an argument, sends the chunk through dot_run or byte by byte through
// dot_step, and returns the new state for the caller to pass back.
enum : int32_t { DOT_MID_LINE = 0, DOT_AFTER_CR = 1, DOT_LINE_START = 2 };

int32_t dot_step(unsigned char c, int32_t state, luaL_Buffer *b) {
  host_putchar(b, static_cast<char>(c));
  switch (c) {
    case '\n':
      // Only an LF right after a CR starts a line: from state 0, CR LF "." goes 1, 2, 0 and writes
      // two dots, while a bare LF gives 0.
      return state == DOT_AFTER_CR ? DOT_LINE_START : DOT_MID_LINE;
    case '\r':
      return DOT_AFTER_CR;
    case '.':
      if (state == DOT_LINE_START) host_putchar(b, '.');
      return DOT_MID_LINE;
    default:
      return DOT_MID_LINE;
  }
}

// A byte writes at most 2 bytes.
int32_t dot_run(const unsigned char *in, size_t len, int32_t state, luaL_Buffer *b) {
  Writer w(b, len + len / 64, 2 * len);
  for (size_t i = 0; i < len;) {
    size_t stop = i + w.span(len - i, 2);
    char *o = w.p;
    while (i < stop) {
      size_t k = copy_run<Run::NO_BREAK_DOT>(in + i, stop - i, len - i, o, static_cast<size_t>(w.end - o));
      if (k > 0) {
        o += k;
        i += k;
        state = DOT_MID_LINE;
        // Without this, the read below would pass the block that span granted.
        if (i == stop) break;
      }
      unsigned char c = in[i++];  // CR, LF or "."
      *o++ = static_cast<char>(c);
      if (c == '\n') {
        state = state == DOT_AFTER_CR ? DOT_LINE_START : DOT_MID_LINE;
      } else if (c == '\r') {
        state = DOT_AFTER_CR;
      } else {
        if (c == '.' && state == DOT_LINE_START) *o++ = '.';
        state = DOT_MID_LINE;
      }
    }
    w.p = o;
  }
  w.commit();
  return state;
}

}  // namespace

int dot(lua_State *L) {
  int32_t state = to_int32(luaL_checknumber(L, 1));
  Chunk in = read_chunk(L, 2);
  if (!in.present) {
    lua_pushnil(L);
    // A nil chunk ends the stream, and this state makes a leading "." in the next one count as
    // first on its line.
    host_push_count(L, DOT_LINE_START);
    return 2;
  }
  HostOutput out;
  host_buffinit(L, &out);
  luaL_Buffer *b = &out.b;
  if (FAST_PATHS && in.len > 0) {
    state = dot_run(in.data, in.len, state, b);
  } else {
    for (size_t i = 0; i < in.len; ++i) state = dot_step(in.data[i], state, b);
  }
  host_pushresult(&out);
  host_push_count(L, static_cast<uint32_t>(state));  // unsigned, unlike the other line filters
  return 2;
}
