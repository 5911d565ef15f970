// SMTP dot-stuffing (RFC 2821 section 4.5.2): a "." that begins a line is
// doubled. The rule: dot_next.
#include "filters.hpp"
#include "run_loop.hpp"
#include "../kernels/kernels.hpp"
#include "../shell/line.hpp"

namespace {

enum : int32_t { DOT_MID_LINE = 0, DOT_AFTER_CR = 1, DOT_LINE_START = 2 };

// What a byte does to the line state: the one place the dot-stuffing rule
// is written. Every byte goes out as it is; a "." at a line start twice.
struct DotNext {
  int32_t state;
  bool doubled;
};
constexpr DotNext dot_next(unsigned char c, int32_t state) {
  switch (c) {
    case '\n':
      return {state == DOT_AFTER_CR ? DOT_LINE_START : DOT_MID_LINE, false};
    case '\r':
      return {DOT_AFTER_CR, false};
    case '.':
      return {DOT_MID_LINE, state == DOT_LINE_START};
    default:
      return {DOT_MID_LINE, false};
  }
}
static_assert(dot_next('.', DOT_LINE_START).doubled && !dot_next('.', DOT_AFTER_CR).doubled);
static_assert(dot_next('\n', DOT_AFTER_CR).state == DOT_LINE_START && dot_next('\n', DOT_LINE_START).state == 0);

int32_t dot_step(unsigned char c, int32_t state, const LineCall &, luaL_Buffer *b) {
  DotNext next = dot_next(c, state);
  host_putchar(b, static_cast<char>(c));
  if (next.doubled) host_putchar(b, '.');
  return next.state;
}

bool dot_run_takes(const LineCall &, size_t len) { return len > 0; }

// A byte writes at most 2 bytes.
int32_t dot_run(const unsigned char *in, size_t len, int32_t state, const LineCall &, luaL_Buffer *b) {
  Writer w(b, len + len / 64, 2 * len);
  w.blocks(len, 2, [&](size_t &i, size_t stop, char *&o) {
    auto kernel = [&](size_t at, char *&p) {
      size_t wrote = 0;
      size_t took = kernels.dot(in + at, len - at, &state, p, w.room(p), &wrote);
      p += wrote;
      return took;
    };
    auto copy = [&](size_t at, char *&p) {
      size_t k = copy_run<RunStop::BREAK_OR_DOT>(in + at, stop - at, len - at, p, w.room(p));
      if (k > 0) state = DOT_MID_LINE;  // what dot_next gives for every byte copied
      p += k;
      return k;
    };
    auto rule = [&](size_t &at, char *&p) {
      unsigned char c = in[at++];  // CR, LF or "."
      DotNext next = dot_next(c, state);
      *p++ = static_cast<char>(c);
      if (next.doubled) *p++ = '.';
      state = next.state;
      return true;
    };
    return kernel_copy_rule(i, stop, o, kernel, copy, rule);
  });
  w.commit();
  return state;
}

const char *dot_closing_text(int32_t, const LineCall &) { return nullptr; }
int32_t dot_closing_state(const LineCall &) { return DOT_LINE_START; }

constexpr LineFilter stuffer = LineFilter{}
                                  .with_unsigned_state()
                                  .with_closing_text(dot_closing_text)
                                  .with_closing_state(dot_closing_state)
                                  .with_step(dot_step)
                                  .with_run_takes(dot_run_takes)
                                  .with_run(dot_run);

}  // namespace

int dot(lua_State *L) { return line_filter<stuffer>(L); }
