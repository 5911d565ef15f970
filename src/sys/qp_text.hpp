// The text-mode qp pump's fast path over plain text (qp_text.cpp): eol, qp
// and qpwrp in one pass where all three would copy the bytes unchanged
// but for CR before each LF.
#pragma once

#include <cstddef>
#include <cstdint>

// Whether the fast path may start: eol holds no CR (a pending LF is fine:
// with no CR after it, every LF is a line of its own either way), qp holds
// nothing (the caller checks) and no 32-byte window's inner lines can
// need more than one soft break (width 33 or more).
constexpr bool qp_text_fast_ready(int32_t pending, size_t width) {
  return (pending == 0 || pending == '\n') && width >= 33;
}

// Takes whole 32-byte windows of in[0..n) while each holds only bytes
// that qp writes as they are (33 to 126 but "=", and blanks not before a
// CR or LF) and LFs; stops 2
// bytes or more before n, so that the next byte of every blank taken is
// seen and the stream's end is the stages' own. Writes each window with CR
// before each LF and qpwrp's soft break where its open line is full, at
// o, moving o on, and leaves pending (eol's) and room (qpwrp's) as the
// stages would. o needs room for 2 * n + n / 8 + 128 bytes.
// Returns the bytes taken, 0 where the machine has no AVX2.
size_t qp_text_fast(const unsigned char *in, size_t n, int32_t &pending, int32_t &room, int32_t length, char *&o);
