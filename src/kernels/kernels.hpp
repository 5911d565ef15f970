// The kernel table the runs call through, and the run copiers' stop sets.
// Free of Lua headers: the kernel tests and benchmark build against it
// alone. The table is filled once per process (table.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

// Bytes a run copies unchanged until one of its stop set comes: the sets
// are named for the bytes that stop the copy.
enum class RunStop : unsigned char {
  BREAK,         // CR, LF
  BREAK_OR_EQ,   // CR, LF, "="
  BREAK_OR_DOT,  // CR, LF, "."
  QP_SPECIAL,    // bytes below 32, above 126, and "="
};
constexpr unsigned RUN_STOP_KINDS = 4;
constexpr bool run_stops(RunStop kind, unsigned char c) {
  switch (kind) {
    case RunStop::BREAK:
      return c == '\r' || c == '\n';
    case RunStop::BREAK_OR_EQ:
      return c == '\r' || c == '\n' || c == '=';
    case RunStop::BREAK_OR_DOT:
      return c == '\r' || c == '\n' || c == '.';
    default:  // RunStop::QP_SPECIAL
      return c < 32 || c > 126 || c == '=';
  }
}

// A run copier copies the longest prefix of in[0..n) that holds no byte of
// its stop set to out and returns its length. It may read up to avail bytes
// of in (avail >= n) and write up to room bytes of out, past the run too.
using RunCopier = size_t (*)(const unsigned char *in, size_t n, size_t avail, char *out, size_t room);

// The bulk kernels the runs call, chosen once per process (table.cpp):
// the AVX2 ones where the machine has them, otherwise word-at-a-time
// copiers and codec kernels that consume nothing. Each codec kernel starts
// from an empty carry, leaves the steps the same carry they would have had,
// and returns the input bytes consumed (see avx2.hpp for each one's
// contract); *written receives the output bytes.
struct Kernels {
  RunCopier copy[RUN_STOP_KINDS];  // indexed by RunStop
  // Whole 24-byte blocks to 32 characters; written is consumed / 3 * 4.
  size_t (*base64_encode)(const unsigned char *in, size_t len, char *out, size_t room);
  size_t (*base64_decode)(const unsigned char *in, size_t len, char *out, size_t room, size_t *written);
  size_t (*qp_encode)(const unsigned char *in, size_t len, const char *marker, size_t mlen, char *out, size_t room,
                      size_t *written);
  size_t (*qp_decode)(const unsigned char *in, size_t len, char *out, size_t room, size_t *written);
  // Line wrapping of in[0..n) from *room, which it updates; reads up to len.
  using Wrap = size_t (*)(const unsigned char *in, size_t n, size_t len, int32_t *room, int32_t length, char *out,
                          size_t out_room, size_t *written);
  Wrap wrp;
  Wrap qpwrp;
  // The line filters from their state, updated to the bytes consumed.
  size_t (*eol)(const unsigned char *in, size_t len, int32_t *pending, const char *marker, size_t mlen, char *out,
                size_t room, size_t *written);
  size_t (*dot)(const unsigned char *in, size_t len, int32_t *state, char *out, size_t room, size_t *written);
};
extern const Kernels kernels;

// Runs are often empty (the LF after a CR): those cost one test.
template <RunStop K>
inline size_t copy_run(const unsigned char *in, size_t n, size_t avail, char *out, size_t room) {
  return n == 0 || run_stops(K, in[0]) ? 0 : kernels.copy[static_cast<unsigned>(K)](in, n, avail, out, room);
}
