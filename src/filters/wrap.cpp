// Line wrapping: wrp breaks Base64 text with CRLF, qpwrp breaks
// quoted-printable text with soft line breaks and keeps escapes whole.
// The rule (wrap_next) and the loop inside the run's blocks are in
// wrap_runs.hpp, which the helper's pump shares.
#include "filters.hpp"
#include "wrap_runs.hpp"
#include "../shell/line.hpp"

namespace {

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

// A byte writes at most 4 bytes: a soft break and itself.
template <bool QP>
int32_t wrap_run(const unsigned char *in, size_t len, int32_t room, const LineCall &call, luaL_Buffer *b) {
  int32_t length = call.length;
  // A break of up to 3 bytes every length - 1 bytes at the least.
  size_t per_line = length > 2 ? static_cast<size_t>(length) - 1 : 1;
  Writer w(b, len + 3 * (len / per_line + 1), 4 * len);
  w.blocks(len, 4, [&](size_t &i, size_t stop, char *&o) {
    wrap_span<QP>(in, len, i, stop, room, length, o, w.end);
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
