// eol's rule and the loop inside its run's blocks, free of Lua headers:
// the run (eol.cpp) and the helper's fused pump (src/sys/pump.cpp) both go
// through them, so the two write the same bytes by construction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "run_loop.hpp"
#include "../kernels/kernels.hpp"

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

// in[i..stop) from the pending break byte at o, with room up to end for
// mlen bytes a byte (mlen at most 64), moving i, pending and o on. Every
// byte is settled: the state between blocks is pending alone.
inline void eol_span(const unsigned char *in, size_t len, size_t &i, size_t stop, int32_t &pending,
                     const char *marker, size_t mlen, char *&o, const char *end) {
  auto kernel = [&](size_t at, char *&p) {
    size_t wrote = 0;  // whole blocks, within the room the span leaves
    size_t took = kernels.eol(in + at, len - at, &pending, marker, mlen, p, static_cast<size_t>(end - p), &wrote);
    p += wrote;
    return took;
  };
  auto copy = [&](size_t at, char *&p) {
    size_t k = copy_run<RunStop::BREAK>(in + at, stop - at, len - at, p, static_cast<size_t>(end - p));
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
  kernel_copy_rule(i, stop, o, kernel, copy, rule);
}
