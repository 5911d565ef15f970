// End-of-line normalisation: every CR, LF, CR LF or LF CR becomes the
// marker. The rule (eol_next) and the loop inside the run's blocks are in
// eol_runs.hpp, which the helper's pump shares.
#include "eol_runs.hpp"
#include "filters.hpp"
#include "../shell/line.hpp"

namespace {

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
    eol_span(in, len, i, stop, pending, marker, mlen, o, w.end);
    return true;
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
