// The tool's fused Base64 path for morvmime_sys: a file handle read, coded
// and written on blocks allocated once, with no Lua string per chunk. The
// filter module's own loops (filters/base64_runs.hpp) and its kernel table
// do the coding, so the bytes are those of b64 + wrp and unb64.
//
//   sys.pump("b64", width) -> pump     width 0: one unbroken line
//   sys.pump("unb64") -> pump
//   pump:step(input, output [, most]) -> bytes read (0 at the end), or
//       nil, reason, "read" or "write"
//       input is an io file; output an io file or a file of sys.create.
//       Reads about most bytes (default 1 MiB) through the handle's own
//       stdio buffer, so Lua's reads and writes before and after stay in
//       order with the pump's.
//   pump:finish(output) -> true, or nil, reason, "write"
//       The last group (b64 pads it, unb64 drops a partial one as the
//       steps do) and the last line's CRLF.
//
// Lines of width W come out as base64_encoder{width = W} writes them:
// W characters and CRLF, the last line too; width 0 writes no line break.
//
// The pump is one userdata of plain data: its blocks follow the header, so
// an error raised anywhere leaves nothing to the collector but it.
extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "../filters/base64_runs.hpp"

void *sys_file_at(lua_State *L, int idx);                 // sys.cpp
int sys_file_put(void *file, const char *s, size_t n);  // sys.cpp

namespace {

const char kPumpType[] = "morvmime_sys.pump";

// 192 KiB of input a block: a multiple of both 3 and 4, and with its
// output small enough to stay in the cache between the coding and the
// write (which copies it into the page cache or a pipe).
constexpr size_t kIn = 3 * 65536;
constexpr size_t kChars = kIn / 3 * 4;  // the characters of a block of input
constexpr size_t kOut = kChars;         // pending output, flushed when full
// Slack past each block: the kernels read past a block's end and the line
// copier stores 32 bytes at a time.
constexpr size_t kSlack = 128;
constexpr size_t kAlign = 64;

enum Kind : int { ENCODE, DECODE };

struct Pump {
  int kind;
  bool eof;       // the input's end was read
  bool finished;  // finish ran
  size_t width;   // 0: no line breaks
  size_t col;     // characters in the open line
  size_t held;    // input bytes kept at in's start for the next block
  size_t used;    // output bytes pending at out
  unsigned char *in;
  char *chars;  // a block's characters before they are cut into lines
  char *out;
};

size_t align_up(size_t n) { return (n + kAlign - 1) / kAlign * kAlign; }

// Where output goes: exactly one of the two is set.
struct Sink {
  FILE *f;
  void *file;
};

// The FILE* of an open io file at idx, or nullptr: from 5.2 on the handle
// is a luaL_Stream, whose closef is cleared on close; in 5.1 and LuaJIT
// its first field is the FILE*, cleared on close.
FILE *io_file_at(lua_State *L, int idx) {
  void *u = lua_touserdata(L, idx);
  if (u == nullptr || !lua_getmetatable(L, idx)) return nullptr;
  luaL_getmetatable(L, "FILE*");
  bool io = lua_rawequal(L, -1, -2) != 0;
  lua_pop(L, 2);
  if (!io) return nullptr;
#if LUA_VERSION_NUM >= 502
  luaL_Stream *s = static_cast<luaL_Stream *>(u);
  return s->closef == nullptr ? nullptr : s->f;
#else
  return *static_cast<FILE **>(u);
#endif
}

Sink check_sink(lua_State *L, int idx) {
  Sink s{io_file_at(L, idx), nullptr};
  if (s.f == nullptr) s.file = sys_file_at(L, idx);
  if (s.f == nullptr && s.file == nullptr) luaL_argerror(L, idx, "an open io file or a file of sys.create expected");
  return s;
}

// 0, or the errno of the failed write.
int sink_put(const Sink &s, const char *p, size_t n) {
  if (n == 0) return 0;
  if (s.file != nullptr) return sys_file_put(s.file, p, n);
  errno = 0;
  if (std::fwrite(p, 1, n, s.f) == n) return 0;
  return errno != 0 ? errno : EIO;
}

int flush_out(Pump *p, const Sink &s) {
  int err = sink_put(s, p->out, p->used);
  p->used = 0;
  return err;
}

// The characters chars[0..n) cut into lines from the open one, into out.
// A whole line of 32 characters or more goes by 32-byte stores, which may
// write past it into the slack (the CR LF or the next line overwrites
// them) and read past chars[n] into its slack.
int put_lines(Pump *p, const Sink &s, const char *c, size_t n) {
  const size_t w = p->width;
  while (n > 0) {
    size_t take = w - p->col < n ? w - p->col : n;
    if (kOut - p->used < take + 2) {
      int err = flush_out(p, s);
      if (err != 0) return err;
      if (take > kOut - 2) take = kOut - 2;
    }
    char *o = p->out + p->used;
    if (take >= 32) {
      for (size_t k = 0; k < take; k += 32) std::memcpy(o + k, c + k, 32);
    } else {
      std::memcpy(o, c, take);
    }
    o += take;
    c += take;
    n -= take;
    p->col += take;
    if (p->col == w) {
      o[0] = '\r';
      o[1] = '\n';
      o += 2;
      p->col = 0;
    }
    p->used = static_cast<size_t>(o - p->out);
  }
  return 0;
}

// The characters of out's pending bytes, or lines of them, written.
int put_chars(Pump *p, const Sink &s, const char *c, size_t n) {
  if (p->width == 0) {
    // already at out (encode_block wrote them there)
    p->used += n;
    return flush_out(p, s);
  }
  return put_lines(p, s, c, n);
}

// in[0..len) coded; what a later block completes is kept at in's start.
int encode_block(Pump *p, const Sink &s, size_t len) {
  size_t groups = len / 3;
  char *dest = p->width == 0 ? p->out + p->used : p->chars;
  char *end = base64_encode_groups(p->in, len, groups, dest);
  size_t kept = len - groups * 3;
  std::memmove(p->in, p->in + groups * 3, kept);
  p->held = kept;
  return put_chars(p, s, dest, static_cast<size_t>(end - dest));
}

int decode_block(Pump *p, const Sink &s, size_t len) {
  size_t i = 0;
  while (true) {
    char *o = p->out;
    bool room_out = base64_decode_span(p->in, len, i, o, p->out + kOut + kSlack);
    p->used = static_cast<size_t>(o - p->out);
    int err = flush_out(p, s);
    if (err != 0) return err;
    if (!room_out) break;
  }
  // Fewer than 4 characters are left, with any skipped bytes between them:
  // only the characters matter to the group they start.
  size_t k = 0;
  for (; i < len; ++i)
    if (!base64_skipped(p->in[i])) p->in[k++] = p->in[i];
  p->held = k;
  return 0;
}

int push_failure(lua_State *L, int err, const char *side) {
  lua_pushnil(L);
  lua_pushstring(L, std::strerror(err));
  lua_pushstring(L, side);
  return 3;
}

Pump *check_pump(lua_State *L) { return static_cast<Pump *>(luaL_checkudata(L, 1, kPumpType)); }

int pump_step(lua_State *L) {
  Pump *p = check_pump(L);
  FILE *in = io_file_at(L, 2);
  if (in == nullptr) luaL_argerror(L, 2, "an open io file expected");
  Sink s = check_sink(L, 3);
  lua_Integer most = luaL_optinteger(L, 4, 1 << 20);
  if (most < 1) most = 1;
  if (p->finished) luaL_error(L, "step: pump already finished");
  size_t taken = 0;
  while (!p->eof && (taken == 0 || taken < static_cast<size_t>(most))) {
    size_t want = kIn - p->held;
    errno = 0;
    size_t got = std::fread(p->in + p->held, 1, want, in);
    if (got < want) {
      if (std::ferror(in)) return push_failure(L, errno != 0 ? errno : EIO, "read");
      p->eof = true;
    }
    taken += got;
    size_t len = p->held + got;
    int err = p->kind == ENCODE ? encode_block(p, s, len) : decode_block(p, s, len);
    if (err != 0) return push_failure(L, err, "write");
  }
  lua_pushinteger(L, static_cast<lua_Integer>(taken));
  return 1;
}

int pump_finish(lua_State *L) {
  Pump *p = check_pump(L);
  Sink s = check_sink(L, 2);
  if (p->finished) luaL_error(L, "finish: pump already finished");
  p->finished = true;
  int err = 0;
  if (p->kind == ENCODE) {
    if (p->held > 0) {
      char *dest = p->width == 0 ? p->out + p->used : p->chars;
      base64_encode_group(p->in, static_cast<int>(p->held), dest);
      err = put_chars(p, s, dest, 4);
    }
    if (err == 0 && p->width > 0 && p->col > 0) {
      p->out[p->used++] = '\r';
      p->out[p->used++] = '\n';
      p->col = 0;
    }
  }
  // unb64 drops a partial group at the end, as its steps do
  p->held = 0;
  if (err == 0) err = flush_out(p, s);
  if (err != 0) return push_failure(L, err, "write");
  lua_pushboolean(L, 1);
  return 1;
}

int sys_pump(lua_State *L) {
  static const char *const kinds[] = {"b64", "unb64", nullptr};
  int kind = luaL_checkoption(L, 1, nullptr, kinds);
  lua_Integer width = kind == ENCODE ? luaL_optinteger(L, 2, 76) : 0;
  if (width < 0 || width > INT32_MAX) luaL_argerror(L, 2, "width out of range");
  size_t head = align_up(sizeof(Pump));
  size_t in_size = align_up(kIn + kSlack);
  size_t chars_size = kind == ENCODE && width > 0 ? align_up(kChars + kSlack) : 0;
  size_t out_size = align_up(kOut + kSlack);
  void *u = lua_newuserdata(L, head + in_size + chars_size + out_size + kAlign);
  Pump *p = static_cast<Pump *>(u);
  char *base = reinterpret_cast<char *>(align_up(reinterpret_cast<uintptr_t>(u) + head));
  p->kind = kind;
  p->eof = false;
  p->finished = false;
  p->width = static_cast<size_t>(width);
  p->col = 0;
  p->held = 0;
  p->used = 0;
  p->in = reinterpret_cast<unsigned char *>(base);
  p->chars = chars_size > 0 ? base + in_size : nullptr;
  p->out = base + in_size + chars_size;
  luaL_getmetatable(L, kPumpType);
  lua_setmetatable(L, -2);
  return 1;
}

}  // namespace

void pump_register(lua_State *L) {
  luaL_newmetatable(L, kPumpType);
  lua_newtable(L);
  lua_pushcfunction(L, pump_step);
  lua_setfield(L, -2, "step");
  lua_pushcfunction(L, pump_finish);
  lua_setfield(L, -2, "finish");
  lua_setfield(L, -2, "__index");
  lua_pop(L, 1);
  lua_pushcfunction(L, sys_pump);
  lua_setfield(L, -2, "pump");
}
