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
void push_result_or_nil(luaL_Buffer *b, lua_State *L);

// The bytes a codec filter has not settled yet, plus the line marker for
// qp. Lives in the filter's frame, so it must stay plain data.
struct CodecState {
  unsigned char carry[4];
  int count;
  const char *marker;
};
static_assert(std::is_trivially_destructible_v<CodecState>);

struct Codec {
  void (*feed)(CodecState *s, const unsigned char *in, size_t len, luaL_Buffer *b);
  void (*finish)(CodecState *s, luaL_Buffer *b);  // may be null
  bool takes_marker;                               // reads argument 3 as a line marker
};
int codec_filter(lua_State *L, const Codec &codec);

// Writes straight into the host buffer's block. reserve() guarantees n free
// bytes (n <= HOST_BLOCK); commit() hands the written bytes to the buffer and
// must run before any other buffer call.
struct Writer {
  luaL_Buffer *b;
  char *base;
  char *p;
  char *end;

  explicit Writer(luaL_Buffer *buf) : b(buf), base(nullptr), p(nullptr), end(nullptr) {}
  void reserve(size_t n) {
    if (static_cast<size_t>(end - p) < n) {
      commit();
      size_t got = 0;
      base = p = host_prep(b, HOST_BLOCK, &got);
      end = p + got;
    }
  }
  void commit() {
    if (base != nullptr) luaL_addsize(b, static_cast<size_t>(p - base));
    base = p = end = nullptr;
  }
};
static_assert(std::is_trivially_destructible_v<Writer>);
