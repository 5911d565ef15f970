// Vector kernels of the runs (AVX2 on x86-64): Base64, quoted-printable,
// line wrapping and the line filters eol and dot. They depend on no Lua
// header, so the kernel benchmark and the kernel tests build them alone.
//
// Every kernel here is plain bytes in, plain bytes out: it reads only
// in[0..len), writes only out[0..room) (possibly past what it reports as
// written, in 32-byte stores), keeps no state between calls and returns the
// input bytes it consumed. What it leaves unconsumed is for the per-byte
// steps, which take over from an empty carry (the wrapping kernels hand
// back the room left instead): each kernel stops where its output and the
// steps' output would start to depend on bytes it has not seen, or on a
// rule it does not implement.
//
// Call a kernel only when simd_have_avx2() is true: they are compiled for
// AVX2 whatever the rest of the build targets (avx2/begin.hpp).
#pragma once

#include "kernels.hpp"

#include <cstddef>
#include <cstdint>

#if defined(__x86_64__) && !defined(MIME_STEPS_ONLY) && !defined(MIME_NO_SIMD) && \
    (defined(__GNUC__) || defined(__clang__))
#define MIME_AVX2_KERNELS 1

// Whether this machine runs AVX2; asked once per process.
bool simd_have_avx2();

// The AVX2 run copiers into the table's copy slots (avx2/copy.cpp).
void simd_run_copiers(RunCopier *copy);

// Base64 encode: whole 24-byte blocks to 32 characters each, from the
// alphabet of RFC 4648 with no padding. Reads from 4 bytes before a block
// (but never before in) to 28 bytes past its start, so a block needs 28
// bytes left; writes 32 per block while room allows. Returns the bytes
// consumed, a multiple of 24; the characters written are that / 3 * 4.
size_t simd_base64_encode(const unsigned char *in, size_t len, char *out, size_t room);

// Base64 decode from an empty carry, as the steps would do it byte by byte
// (base64_skipped and base64_decode_group, filters/base64.hpp): bytes
// outside the alphabet and "=" are skipped wherever they stand, line breaks
// included, and alphabet characters are decoded in groups of 4. Stops before
// the first "=" (its group has a length rule the steps own), before a
// partial group at the end of what it read, when fewer than 32 bytes are
// left, or when out has no room for a 32-byte store. Lines of one length and
// one break (CR LF or LF) are its fast case; any other mix of skipped bytes
// takes a slower path, never the steps. Returns the input consumed: up to
// the end of the last whole group it decoded, or also over skipped bytes
// that follow it, never over an alphabet character it did not decode. So the
// steps, fed from there with an empty carry, hold what they would have held.
// The bytes written (3 per group) go to *written.
size_t simd_base64_decode(const unsigned char *in, size_t len, char *out, size_t room, size_t *written);

// Quoted-printable encode from an empty carry, as the steps would do it by
// qp_encode_next (filters/qp.hpp) with the line marker marker[0..mlen):
// bytes 33 to 126 but "=" and blanks go out as they are, CR LF as the
// marker, the blank before a CR LF and every other byte as its escape. Works
// on 32-byte blocks while 72 bytes of input are left (a rule looks 2 bytes
// past its block) and room holds 32 * (3 + mlen) + 64 bytes. Consumes no
// blank at its end (the steps must see what follows it), so it never leaves
// a carry. Bytes written go to *written.
size_t simd_qp_encode(const unsigned char *in, size_t len, const char *marker, size_t mlen, char *out, size_t room,
                      size_t *written);

// Quoted-printable decode from an empty carry, as the steps would do it by
// qp_decode_next (filters/qp.hpp): "=XX" to its byte, "=" CR LF to nothing,
// another "=" with its two bytes copied; CR LF kept, a CR with the byte
// after it dropped; tab and 32 to 126 copied, every other byte dropped.
// Works on windows of 64 bytes while 136 bytes of input are left and 192
// bytes of room, then on 32-byte blocks while 72 bytes of input are left
// and 96 bytes of room; it settles each rule it starts, so it never leaves
// a carry. Bytes written go to *written.
size_t simd_qp_decode(const unsigned char *in, size_t len, char *out, size_t room, size_t *written);

// Line wrapping from room *room with line length `length`, as wrap_next
// (filters/wrap.cpp) of wrp (simd_wrp) or qpwrp (simd_qpwrp) would do it
// byte by byte: LF goes out as CR LF and sets the room to length, CR is
// dropped, any other byte goes out as it is and takes a column; when the
// room is below what it needs (1 column in wrp; 2 in qpwrp, 4 for an "="), a break ("\r\n", or
// "=\r\n" in qpwrp) goes before it and the room after it is length - 1
// (no lower than INT32_MIN).
// Settles bytes of in[0..n) only, reads in[0..len) (len >= n): works while
// 32 bytes of input are left from where it stands and out has 36 bytes of
// room. The steps hold nothing between bytes, so it may stop anywhere:
// *room is left as the steps would leave it after the bytes it consumed,
// and the bytes written go to *written.
size_t simd_wrp(const unsigned char *in, size_t n, size_t len, int32_t *room, int32_t length, char *out,
                size_t out_room, size_t *written);
size_t simd_qpwrp(const unsigned char *in, size_t n, size_t len, int32_t *room, int32_t length, char *out,
                  size_t out_room, size_t *written);
// eol from the pending break byte *pending, as eol_step (filters/eol.cpp)
// would do it with the marker marker[0..mlen): CR, LF, CR LF and LF CR each
// give the marker, every other byte goes out as it is. Works on 32-byte
// blocks while 64 bytes of input are left and room holds 32 * mlen + 64
// bytes; takes no marker longer than 64 bytes. Leaves in *pending what the steps would
// hold after the bytes consumed (untouched when it consumes none).
size_t simd_eol(const unsigned char *in, size_t len, int32_t *pending, const char *marker, size_t mlen, char *out,
                size_t room, size_t *written);

// dot from the dot state *state, as dot_step (filters/dot.cpp) would do
// it: every byte goes out as it is, a "." after CR LF (or first, in state
// 2) twice. Works on 32-byte blocks while 64 bytes of input are left and 96
// bytes of room; leaves in *state the state after the bytes consumed
// (untouched when it consumes none).
size_t simd_dot(const unsigned char *in, size_t len, int32_t *state, char *out, size_t room, size_t *written);

#endif
