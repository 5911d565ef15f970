// The tool's fused paths for morvmime_sys: a file handle read, coded and
// written on blocks allocated once, with no Lua string per chunk. The
// filter module's own loops (filters/base64_runs.hpp, qp_runs.hpp,
// eol_runs.hpp, wrap_runs.hpp) and its kernel table do the coding, so the
// bytes are those of the layer's streams: b64 + wrp, unb64, eol + qp +
// qpwrp, eol + unqp.
//
//   sys.pump("b64", width) -> pump     width 0: one unbroken line
//   sys.pump("unb64") -> pump
//   sys.pump("qp", width, binary) -> pump
//       width 4 or more (default 76); binary: CR LF becomes "=0D=0A" and
//       no eol runs first, as in qp_encoder{binary = true}
//   sys.pump("unqp") -> pump
//   pump:step(input, output [, most]) -> bytes read (0 at the end), or
//       nil, reason, "read" or "write"
//       input is an io file; output an io file or a file of sys.create.
//       Reads about most bytes (default 1 MiB) through the handle's own
//       stdio buffer, so Lua's reads and writes before and after stay in
//       order with the pump's.
//   pump:finish(output) -> true, or nil, reason, "write"
//       The stream's end: the last group (b64 pads it, unb64 drops a
//       partial one as the steps do) and the last line's CRLF; qp's held
//       bytes and the soft break after an open line; unqp drops what it
//       holds, as its steps do.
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
#include "../filters/eol_runs.hpp"
#include "../filters/qp_runs.hpp"
#include "../filters/wrap_runs.hpp"
#include "qp_text.hpp"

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

// Quoted-printable's blocks: 64 KiB of input, so that it and every stage's
// output (eol's, qp's, qpwrp's) stay in the cache from one stage to the
// next. Each stage's buffer holds the worst case of a whole block, of
// which plain text touches only a little more than the block.
constexpr size_t kQpIn = 65536;
constexpr size_t kQpHeld = 4;                    // what qp or unqp may hold: at most 2 bytes
constexpr size_t kQpText = kQpHeld + 2 * kQpIn;  // eol's output, after the held bytes: a marker a byte
// qp's output: an escape and the marker a unit, CR LF after eol's output
// or "=0D=0A" after a block as read
constexpr size_t kQpCoded = (3 + 2) * kQpText;
static_assert(kQpCoded >= (3 + 6) * (kQpHeld + kQpIn));
constexpr size_t kQpOut = 4 * 65536;    // qpwrp's and unqp's pending output, flushed when full
constexpr size_t kQpFlushUnits = 4096;  // flushed first when fewer units fit

enum Kind : int { ENCODE, DECODE, QP_ENCODE, QP_DECODE };

struct Pump {
  int kind;
  bool eof;       // the input's end was read
  bool finished;  // finish ran
  bool binary;    // qp: CR LF as "=0D=0A", no eol first
  size_t width;   // 0: no line breaks
  size_t col;     // characters in the open line
  size_t held;    // input bytes kept at in's start for the next block (qp: at text's)
  size_t used;    // output bytes pending at out
  int32_t pending;  // qp, unqp: eol's pending break byte
  int32_t room;     // qp: qpwrp's room on the open line
  size_t least;     // text qp: the least the stages take after the fast path stops
  unsigned char *in;
  char *chars;  // a block's characters before they are cut into lines
  char *out;
  unsigned char *text;  // qp, unqp: what qp or unqp reads (eol's output), its held bytes first
  char *coded;          // qp: qp's output, which qpwrp reads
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

// ---------------------------------------------------------------- qp

struct QpMarker {
  const char *text;
  size_t len;
};
QpMarker qp_marker(const Pump *p) { return p->binary ? QpMarker{"=0D=0A", 6} : QpMarker{"\r\n", 2}; }

// Room at out for units that write at most `most` bytes each: the units
// of n that fit, after a flush when fewer than kQpFlushUnits (or n) do.
int qp_room(Pump *p, const Sink &s, size_t n, size_t most, size_t *units) {
  size_t fit = (kQpOut - p->used) / most;
  if (fit < n && fit < kQpFlushUnits) {
    int err = flush_out(p, s);
    if (err != 0) return err;
    fit = kQpOut / most;
  }
  *units = fit < n ? fit : n;
  return 0;
}

// qpwrp over c[0..n) into out, from the open line's room.
int qp_wrap_out(Pump *p, const Sink &s, const unsigned char *c, size_t n) {
  const int32_t length = static_cast<int32_t>(p->width);
  size_t j = 0;
  while (j < n) {
    size_t units = 0;
    int err = qp_room(p, s, n - j, 4, &units);
    if (err != 0) return err;
    char *o = p->out + p->used;
    wrap_span<true>(c, n, j, j + units, p->room, length, o, p->out + kQpOut);
    p->used = static_cast<size_t>(o - p->out);
  }
  return 0;
}

// in[from..n), the block just read, into text after the held bytes:
// through eol to CRLF lines, or (binary) as it is, already there. Returns
// the length of text.
size_t qp_text(Pump *p, size_t from, size_t n) {
  if (p->binary) return p->held + n;
  size_t i = from;
  char *o = reinterpret_cast<char *>(p->text + p->held);
  eol_span(p->in, n, i, n, p->pending, "\r\n", 2, o, reinterpret_cast<char *>(p->text) + kQpText);
  return static_cast<size_t>(reinterpret_cast<unsigned char *>(o) - p->text);
}

// eol, qp and qpwrp over in[from..to) (binary: qp and qpwrp over the
// block read into text): qp over text[0..len) into coded, then qpwrp into
// out; what the rule waits on is kept at text's start for what follows.
int qp_stages(Pump *p, const Sink &s, size_t from, size_t to) {
  size_t len = qp_text(p, from, to);
  QpMarker m = qp_marker(p);
  size_t i = 0;
  char *o = p->coded;
  // where the rule waits, the bytes from i on are what the steps would hold
  qp_encode_span(p->text, len, i, len, o, p->coded + kQpCoded, m.text, m.len);
  size_t kept = len - i;
  int err = qp_wrap_out(p, s, reinterpret_cast<const unsigned char *>(p->coded), static_cast<size_t>(o - p->coded));
  std::memmove(p->text, p->text + i, kept);
  p->held = kept;
  return err;
}

// In text mode, from in[from..n) where the stages are clean, the plain
// text qp_text_fast takes straight to out, with the state eol and qpwrp
// would have after it. Returns the bytes of in taken.
int qp_fast(Pump *p, const Sink &s, size_t from, size_t n, size_t *taken) {
  *taken = 0;
  if (p->held != 0 || !qp_text_fast_ready(p->pending, p->width)) return 0;
  if (kQpOut - p->used < 2 * kQpIn + kQpIn / 8 + 128) {
    int err = flush_out(p, s);
    if (err != 0) return err;
  }
  char *o = p->out + p->used;
  *taken = qp_text_fast(p->in + from, n - from, p->pending, p->room, static_cast<int32_t>(p->width), o);
  p->used = static_cast<size_t>(o - p->out);
  return 0;
}

// Where the stages, given in[..at) for at from `least` on, are sure to be
// clean: after two bytes qp writes as they are, which leave eol nothing
// pending and qp's rule nothing to wait on. n when there is none before
// the fast path's own end.
size_t qp_clean_point(const unsigned char *in, size_t least, size_t n) {
  for (size_t at = least < 2 ? 2 : least; at + 64 <= n; ++at)
    if (qp_class_table[in[at - 1]] == QPCLASS_LITERAL && qp_class_table[in[at - 2]] == QPCLASS_LITERAL) return at;
  return n;
}

// The stages take what the fast path does not, at least this much at a
// time, four times more after each stop of the fast path that took less
// than twice that (up to a block, from one block to the next): on text the
// fast path keeps stopping on (8-bit bytes on every line) the stages soon
// take each block whole after one try of the fast path at its start.
constexpr size_t kQpStagesLeast = 1024;

// The block just read through the fast path where it takes the text, and
// through the stages where it does not; binary and narrow lines through
// the stages alone.
int qp_encode_block(Pump *p, const Sink &s, size_t n) {
  if (p->binary || p->width < 33) return qp_stages(p, s, 0, n);
  size_t at = 0;
  while (at < n) {
    size_t taken = 0;
    int err = qp_fast(p, s, at, n, &taken);
    if (err != 0) return err;
    at += taken;
    size_t to = n;
    if (at == 0 && taken == 0) {
      // the stages were not clean when the block began
      to = qp_clean_point(p->in, 0, n);
    } else {
      if (at + p->least < n) to = qp_clean_point(p->in, at + p->least, n);
      p->least = taken >= 2 * p->least ? kQpStagesLeast : p->least < kQpIn ? 4 * p->least : p->least;
    }
    err = qp_stages(p, s, at, to);
    if (err != 0) return err;
    at = to;
  }
  return 0;
}

// eol then unqp over text[0..len) into out; what the rule waits on is kept
// at text's start for the next block.
int qp_decode_block(Pump *p, const Sink &s, size_t n) {
  size_t len = qp_text(p, 0, n);
  size_t i = 0;
  for (bool more = true; more && i < len;) {
    size_t units = 0;
    int err = qp_room(p, s, len - i, 3, &units);
    if (err != 0) return err;
    char *o = p->out + p->used;
    more = qp_decode_span(p->text, len, i, i + units, o, p->out + kQpOut);
    p->used = static_cast<size_t>(o - p->out);
  }
  size_t kept = len - i;
  std::memmove(p->text, p->text + i, kept);
  p->held = kept;
  return 0;
}

// The end of qp's stream: the held bytes as qp_encode_finish writes them,
// wrapped, and the soft break that closes an open line.
int qp_encode_end(Pump *p, const Sink &s) {
  char last[QP_FINISH_MOST];
  size_t n = qp_encode_finish_at(p->text, static_cast<int>(p->held), last);
  int err = qp_wrap_out(p, s, reinterpret_cast<const unsigned char *>(last), n);
  if (err != 0) return err;
  if (p->room < static_cast<int32_t>(p->width)) {
    size_t units = 0;
    err = qp_room(p, s, 1, 3, &units);
    if (err != 0) return err;
    std::memcpy(p->out + p->used, wrap_break<true>(), 3);
    p->used += 3;
    p->room = static_cast<int32_t>(p->width);
  }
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
    bool qp = p->kind == QP_ENCODE || p->kind == QP_DECODE;
    // Base64 and binary qp read after the held bytes, text qp and unqp
    // into a block of their own that eol reads.
    unsigned char *to = qp ? (p->binary ? p->text + p->held : p->in) : p->in + p->held;
    size_t want = qp ? kQpIn : kIn - p->held;
    errno = 0;
    size_t got = std::fread(to, 1, want, in);
    if (got < want) {
      if (std::ferror(in)) return push_failure(L, errno != 0 ? errno : EIO, "read");
      p->eof = true;
    }
    taken += got;
    int err = 0;
    switch (p->kind) {
      case ENCODE:
        err = encode_block(p, s, p->held + got);
        break;
      case DECODE:
        err = decode_block(p, s, p->held + got);
        break;
      case QP_ENCODE:
        err = qp_encode_block(p, s, got);
        break;
      default:
        err = qp_decode_block(p, s, got);
        break;
    }
    if (err != 0) return push_failure(L, err, "write");
  }
  // What a step wrote is out before Lua writes again.
  if (p->kind == QP_ENCODE || p->kind == QP_DECODE) {
    int err = flush_out(p, s);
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
  if (p->kind == QP_ENCODE) err = qp_encode_end(p, s);
  // unb64 and unqp drop what they hold at the end, as their steps do
  p->held = 0;
  if (err == 0) err = flush_out(p, s);
  if (err != 0) return push_failure(L, err, "write");
  lua_pushboolean(L, 1);
  return 1;
}

int sys_pump(lua_State *L) {
  static const char *const kinds[] = {"b64", "unb64", "qp", "unqp", nullptr};
  int kind = luaL_checkoption(L, 1, nullptr, kinds);
  lua_Integer width = 0;
  bool binary = false;
  if (kind == ENCODE) {
    width = luaL_optinteger(L, 2, 76);
    if (width < 0 || width > INT32_MAX) luaL_argerror(L, 2, "width out of range");
  } else if (kind == QP_ENCODE) {
    width = luaL_optinteger(L, 2, 76);
    // qpwrp splits no escape from 4 columns on, as qp_encoder requires
    if (width < 4 || width > INT32_MAX) luaL_argerror(L, 2, "width out of range");
    if (!lua_isnoneornil(L, 3)) luaL_checktype(L, 3, LUA_TBOOLEAN);
    binary = lua_toboolean(L, 3) != 0;
  }
  bool qp = kind == QP_ENCODE || kind == QP_DECODE;
  size_t head = align_up(sizeof(Pump));
  size_t in_size = qp ? (kind == QP_ENCODE && binary ? 0 : align_up(kQpIn + kSlack)) : align_up(kIn + kSlack);
  size_t chars_size = kind == ENCODE && width > 0 ? align_up(kChars + kSlack) : 0;
  size_t text_size = qp ? align_up(kQpText + kSlack) : 0;
  size_t coded_size = kind == QP_ENCODE ? align_up(kQpCoded + kSlack) : 0;
  size_t out_size = align_up((qp ? kQpOut : kOut) + kSlack);
  void *u = lua_newuserdata(L, head + in_size + chars_size + text_size + coded_size + out_size + kAlign);
  Pump *p = static_cast<Pump *>(u);
  char *base = reinterpret_cast<char *>(align_up(reinterpret_cast<uintptr_t>(u) + head));
  p->kind = kind;
  p->eof = false;
  p->finished = false;
  p->binary = binary;
  p->width = static_cast<size_t>(width);
  p->col = 0;
  p->held = 0;
  p->used = 0;
  p->pending = 0;
  p->room = static_cast<int32_t>(width);
  p->least = kQpStagesLeast;
  p->in = in_size > 0 ? reinterpret_cast<unsigned char *>(base) : nullptr;
  p->chars = chars_size > 0 ? base + in_size : nullptr;
  p->text = text_size > 0 ? reinterpret_cast<unsigned char *>(base + in_size + chars_size) : nullptr;
  p->coded = coded_size > 0 ? base + in_size + chars_size + text_size : nullptr;
  p->out = base + in_size + chars_size + text_size + coded_size;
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
