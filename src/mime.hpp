// Declarations shared by the module's source files: the filters that the
// registration table names, the call-protocol helpers, the kernel table and
// the block writer that every run writes through.
//
// Two paths move a filter's bytes: the step takes one byte at a time through
// the host buffer, the run takes a stretch of bytes through a raw block.
// Both ask the same rule (a small constexpr function in the filter's file),
// so they differ only in how bytes are moved, never in what is decided.
#pragma once

#include "host/output.hpp"

#include <cstring>
#include <type_traits>

#define MIME_VERSION "MIME 1.0.1"

// Building with MIME_STEPS_ONLY sends every byte through its step, so tests
// can compare the runs against the steps byte for byte.
#if defined(MIME_STEPS_ONLY)
constexpr bool RUNS = false;
#else
constexpr bool RUNS = true;
#endif

// Filters registered in the mime table.
int b64(lua_State *L);
int unb64(lua_State *L);
int qp(lua_State *L);
int unqp(lua_State *L);
int wrp(lua_State *L);
int qpwrp(lua_State *L);
int eol(lua_State *L);
int dot(lua_State *L);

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

// The bulk kernels the runs call, chosen once per process (kernels.cpp):
// the AVX2 ones where the machine has them, otherwise word-at-a-time
// copiers and codec kernels that consume nothing. Each codec kernel starts
// from an empty carry, leaves the steps the same carry they would have had,
// and returns the input bytes consumed (see simd.hpp for each one's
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
// The run copiers (run_copy.cpp): AVX2 ones when avx2, else word at a time.
void choose_run_copiers(bool avx2, RunCopier *copy);

// Runs are often empty (the LF after a CR): those cost one test.
template <RunStop K>
inline size_t copy_run(const unsigned char *in, size_t n, size_t avail, char *out, size_t room) {
  return n == 0 || run_stops(K, in[0]) ? 0 : kernels.copy[static_cast<unsigned>(K)](in, n, avail, out, room);
}

// A string argument; present is false for a missing argument or nil.
struct Chunk {
  const unsigned char *data;
  size_t len;
  bool present;
};
Chunk read_chunk(lua_State *L, int arg);

// Truncates toward zero; NaN gives 0 and out-of-range values saturate.
int32_t to_int32(lua_Number x);

// Writes straight into the host buffer's block. The blocks asked for fit
// the output still expected: its worst case when that is small, so a short
// chunk fits the buffer's own space and allocates nothing, or else its
// typical size, so a big chunk costs one allocation instead of a run of
// regrowths; past the estimate, each block is as large as all before.
// commit() hands the written bytes to the buffer and must run before any
// other buffer call.
struct Writer {
  // Room past the typical size for what the steps add after a run (a final
  // group, a held blank): without it the whole output would be copied into
  // a larger block for the last few bytes.
  static constexpr size_t SLACK = 64;
  luaL_Buffer *b;
  char *base;
  char *p;
  char *end;
  size_t expected;
  size_t done;

  Writer(luaL_Buffer *buf, size_t typical, size_t worst)
      : b(buf), base(nullptr), p(nullptr), end(nullptr), expected(worst <= HOST_BLOCK ? worst : typical + SLACK),
        done(0) {}
  // Guarantees n free bytes; n <= HOST_BLOCK.
  void reserve(size_t n) {
    if (static_cast<size_t>(end - p) < n) {
      commit();
      size_t want = expected > done ? expected - done : done;
      if (want > HOST_MAX_BLOCK) want = HOST_MAX_BLOCK;  // an estimate, not worth failing on
      if (want < n) want = n;
      size_t got = 0;
      base = p = host_prep(b, want, &got);
      end = p + got;
    }
  }
  // How many of the remaining units fit the block when each writes at most
  // `most` bytes: at least 1 while remaining > 0; most <= HOST_BLOCK.
  size_t span(size_t remaining, size_t most) {
    reserve(most);
    size_t n = static_cast<size_t>(end - p) / most;
    return n < remaining ? n : remaining;
  }
  // The block loop of every run, over units (bytes, or Base64 groups) that
  // write at most `most` bytes each: body(i, stop, o) works from unit i
  // while i < stop, writing at o, moves both on, and returns false to leave
  // the units from i to the steps. The body writes through a local o
  // (stores through char* would otherwise force reloads of the member p).
  // Returns the units taken; commit() is the caller's.
  template <class Body>
  size_t blocks(size_t units, size_t most, Body &&body) {
    size_t i = 0;
    for (bool more = true; more && i < units;) {
      size_t stop = i + span(units - i, most);
      char *o = p;
      more = body(i, stop, o);
      p = o;
    }
    return i;
  }
  void commit() {
    if (base == nullptr) return;
    size_t n = static_cast<size_t>(p - base);
    host_commit(b, n);
    done += n;
    base = p = end = nullptr;
  }
  size_t room(const char *o) const { return static_cast<size_t>(end - o); }
};
static_assert(std::is_trivially_destructible_v<Writer>);
