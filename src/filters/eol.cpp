// End-of-line normalisation: every CR, LF, CR LF or LF CR becomes the
// marker. The rule: eol_next.
#include "filters.hpp"
#include "run_loop.hpp"
#include "../kernels/kernels.hpp"
#include "../shell/line.hpp"

namespace {

constexpr bool is_break(int c) { return c == '\r' || c == '\n'; }

// What break byte c does after pending, the break byte that may still pair
// with it (0 when none): the one place the rule is written. A second break
// of the same kind is a line of its own; CR LF and LF CR are one break.
// Any other byte goes out as it is and leaves nothing pending.
struct EolNext {
  int32_t pending;
  bool marker;  // the marker is written
};
constexpr EolNext eol_next(unsigned char c, int32_t pending) {
  if (pending == c) return {0, true};
  if (is_break(pending)) return {0, false};  // completes CR LF or LF CR
  return {c, true};
}
static_assert(eol_next('\n', '\r').marker == false && eol_next('\n', '\n').pending == 0);

int32_t eol_step(unsigned char c, int32_t pending, const LineCall &call, luaL_Buffer *b) {
  if (!is_break(c)) {
    host_putchar(b, static_cast<char>(c));
    return 0;
  }
  EolNext next = eol_next(c, pending);
  if (next.marker) luaL_addstring(b, call.marker);
  return next.pending;
}

constexpr size_t EOL_RUN_MARKER = 64;

bool eol_run_takes(const LineCall &call, size_t len) { return call.mlen <= EOL_RUN_MARKER && len > 0; }

// A byte writes at most the marker.
int32_t eol_run(const unsigned char *in, size_t len, int32_t pending, const LineCall &call, luaL_Buffer *b) {
  const char *marker = call.marker;
  size_t mlen = call.mlen;
  size_t most = mlen > 0 ? mlen : 1;
  Writer w(b, len + len / 8, most * len);
  w.blocks(len, most, [&](size_t &i, size_t stop, char *&o) {
    auto kernel = [&](size_t at, char *&p) {
      size_t wrote = 0;  // whole blocks, within the room the span leaves
      size_t took = kernels.eol(in + at, len - at, &pending, marker, mlen, p, w.room(p), &wrote);
      p += wrote;
      return took;
    };
    auto copy = [&](size_t at, char *&p) {
      size_t k = copy_run<RunStop::BREAK>(in + at, stop - at, len - at, p, w.room(p));
      if (k > 0) pending = 0;
      p += k;
      return k;
    };
    auto rule = [&](size_t &at, char *&p) {
      EolNext next = eol_next(in[at++], pending);  // a break byte
      if (next.marker) {
        std::memcpy(p, marker, mlen);
        p += mlen;
      }
      pending = next.pending;
      return true;
    };
    return kernel_copy_rule(i, stop, o, kernel, copy, rule);
  });
  w.commit();
  return pending;
}

const char *eol_closing_text(int32_t, const LineCall &) { return nullptr; }
int32_t eol_closing_state(const LineCall &) { return 0; }

constexpr LineFilter normaliser = LineFilter{}
                                     .with_third(LineFilter::MARKER)
                                     .with_closing_text(eol_closing_text)
                                     .with_closing_state(eol_closing_state)
                                     .with_step(eol_step)
                                     .with_run_takes(eol_run_takes)
                                     .with_run(eol_run);

}  // namespace

int eol(lua_State *L) { return line_filter<normaliser>(L); }
