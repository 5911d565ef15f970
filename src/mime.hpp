// Declarations shared by the module's source files: the filters that the
// registration table names, the call-protocol helpers and the raw writer
// used by the fast loops.
#pragma once

#include "host.hpp"

#include <cstring>
#include <type_traits>

#define MIME_VERSION "MIME 1.0.1"

// Building with MIME_PLAIN_STEPS runs every byte through its per-byte step,
// so tests can compare the fast loops against the steps byte for byte.
#if defined(MIME_PLAIN_STEPS)
constexpr bool FAST_PATHS = false;
#else
constexpr bool FAST_PATHS = true;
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

// Bulk Base64 steps: whole 24-byte blocks to 32 characters, and whole
// groups of digits to bytes, skipping bytes outside the alphabet wherever
// they stand; decoding stops before "=" and consumes no digit of a group it
// leaves unfinished (see simd.hpp). Each reads at most 32 bytes ahead,
// stores 32 bytes at a time within room, and returns the input bytes
// consumed (0 where the machine lacks the instructions, or in a build
// without them); decoding reports the bytes it wrote in *written.
size_t base64_encode_wide(const unsigned char *in, size_t len, char *out, size_t room);
size_t base64_decode_wide(const unsigned char *in, size_t len, char *out, size_t room, size_t *written);

// Bulk quoted-printable steps from an empty carry, each leaving an empty
// carry behind (see simd.hpp): qp's with its line marker, and unqp's. They
// need 72 bytes of input and write at most 3 + mlen bytes per byte
// consumed (1 when decoding), in 32-byte stores within room; 0 consumed
// without the instructions.
size_t qp_encode_wide(const unsigned char *in, size_t len, const char *marker, size_t mlen, char *out, size_t room,
                      size_t *written);
size_t qp_decode_wide(const unsigned char *in, size_t len, char *out, size_t room, size_t *written);

// Runs of bytes that a fast loop copies unchanged: copy_run<K> copies the
// longest prefix of in[0..n) that holds no byte of the set K to out and
// returns its length. It may read up to avail bytes of in (avail >= n) and
// write up to room bytes of out, past the run too.
enum class Run {
  NO_BREAK,      // CR, LF
  NO_BREAK_EQ,   // CR, LF, "="
  NO_BREAK_DOT,  // CR, LF, "."
  QP_TEXT,       // bytes below 32, above 126, and "="
};
constexpr bool run_stops(Run kind, unsigned char c) {
  switch (kind) {
    case Run::NO_BREAK:
      return c == '\r' || c == '\n';
    case Run::NO_BREAK_EQ:
      return c == '\r' || c == '\n' || c == '=';
    case Run::NO_BREAK_DOT:
      return c == '\r' || c == '\n' || c == '.';
    default:  // Run::QP_TEXT
      return c < 32 || c > 126 || c == '=';
  }
}
template <Run K>
size_t copy_long_run(const unsigned char *in, size_t n, size_t avail, char *out, size_t room);
// Runs are often empty (the LF after a CR): those cost one test.
template <Run K>
inline size_t copy_run(const unsigned char *in, size_t n, size_t avail, char *out, size_t room) {
  return n == 0 || run_stops(K, in[0]) ? 0 : copy_long_run<K>(in, n, avail, out, room);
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

// Pushes the buffer's text, or nil in its place when it is empty.
void push_result_or_nil(HostOutput *out, lua_State *L);

// The bytes a codec filter has not settled yet, plus the line marker for
// qp. Lives in the filter's frame, so it must stay plain data.
struct CodecState {
  unsigned char carry[4];
  int count;
  const char *marker;
  bool last;  // no chunk follows this one: the stream ends with it
};
static_assert(std::is_trivially_destructible_v<CodecState>);

struct Codec {
  void (*feed)(CodecState *s, const unsigned char *in, size_t len, luaL_Buffer *b);
  void (*finish)(CodecState *s, luaL_Buffer *b);  // may be null
  bool takes_marker;                               // reads argument 3 as a line marker
};
int codec_filter(lua_State *L, const Codec &codec);

// Writes straight into the host buffer's block. The blocks asked for fit
// the output still expected: its worst case when that is small, so a short
// chunk fits the buffer's own space and allocates nothing, or else its
// typical size, so a big chunk costs one allocation instead of a run of
// regrowths; past the estimate, each block is as large as all before. A
// fast loop asks span() how many input bytes it may take when each writes
// at most `most` bytes, writes through a local copy of p (stores through
// char* would otherwise force reloads of the member) and stores it back;
// commit() hands the written bytes to the buffer and must run before any
// other buffer call.
struct Writer {
  // Room past the typical size for what the steps add after a fast loop (a
  // final group, a held blank): without it the whole output would be copied
  // into a larger block for the last few bytes.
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
  // At least 1 while remaining > 0; most <= HOST_BLOCK.
  size_t span(size_t remaining, size_t most) {
    reserve(most);
    size_t n = static_cast<size_t>(end - p) / most;
    return n < remaining ? n : remaining;
  }
  void commit() {
    if (base == nullptr) return;
    size_t n = static_cast<size_t>(p - base);
    host_commit(b, n);
    done += n;
    base = p = end = nullptr;
  }
};
static_assert(std::is_trivially_destructible_v<Writer>);
