// Charset conversion for morvmime_sys: text of a message, in whatever
// charset it names, to UTF-8, through the C library's iconv(3).
//
//   sys.to_utf8(charset, s) -> text, replaced
//       s converted from charset (a name iconv_open takes; the layer maps
//       the names mail uses onto those) to UTF-8. Every invalid or
//       unconvertible sequence becomes U+FFFD and is counted in replaced;
//       a sequence cut off by the end of s is one U+FFFD. nil when iconv
//       does not know charset.
//   sys.converter(charset) -> a converter for a stream (see below)
//   sys.utf8_repair(s) -> text, replaced
//       s with every ill-formed UTF-8 sequence replaced by U+FFFD, one for
//       each maximal subpart (as Unicode recommends and Python does).
//
// Memory: the output is built in a luaL_Buffer from a fixed block on the
// C stack, at most 4 bytes per input byte (a byte becomes at most one
// U+FFFD or one character of 4 bytes; UTF-7 gives less), so a hostile
// input costs a small multiple of its size. The iconv descriptor lives in
// a userdata with __gc: an error raised by the buffer (out of memory)
// longjmps past this frame, which holds nothing with a destructor.
extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include <cerrno>
#include <cstddef>
#include <cstring>

#include <iconv.h>

namespace {

const char kConverterType[] = "morvmime_sys.iconv";
const char kReplacement[] = "\xEF\xBF\xBD";
constexpr size_t kBlock = 4096;

struct Converter {
  iconv_t cd;
  bool open;
};

int converter_gc(lua_State *L) {
  Converter *c = static_cast<Converter *>(luaL_checkudata(L, 1, kConverterType));
  if (c->open) {
    iconv_close(c->cd);
    c->open = false;
  }
  return 0;
}

// The length of the well-formed UTF-8 sequence at p (n bytes left), or
// the negated length of its maximal ill-formed subpart (at least 1).
long utf8_sequence(const unsigned char *p, size_t n) {
  unsigned c = p[0];
  if (c < 0x80) return 1;
  size_t need;
  unsigned lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (size_t k = 1; k < need; ++k) {
    if (k >= n) return -static_cast<long>(k);
    unsigned d = p[k];
    unsigned l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (d < l || d > h) return -static_cast<long>(k);
  }
  return static_cast<long>(need);
}

int sys_utf8_repair(lua_State *L) {
  size_t n;
  const unsigned char *s = reinterpret_cast<const unsigned char *>(luaL_checklstring(L, 1, &n));
  size_t i = 0, from = 0;
  lua_Integer replaced = 0;
  // valid text, the common case, is handed back as it is
  while (i < n) {
    long len = utf8_sequence(s + i, n - i);
    if (len < 0) break;
    i += static_cast<size_t>(len);
  }
  if (i == n) {
    lua_pushvalue(L, 1);
    lua_pushinteger(L, 0);
    return 2;
  }
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  while (i < n) {
    long len = utf8_sequence(s + i, n - i);
    if (len > 0) {
      i += static_cast<size_t>(len);
      continue;
    }
    luaL_addlstring(&b, reinterpret_cast<const char *>(s + from), i - from);
    luaL_addlstring(&b, kReplacement, 3);
    ++replaced;
    i += static_cast<size_t>(-len);
    from = i;
  }
  luaL_addlstring(&b, reinterpret_cast<const char *>(s + from), n - from);
  luaL_pushresult(&b);
  lua_pushinteger(L, replaced);
  return 2;
}

// Converts s[0..n) with c->cd into the buffer. With last, an incomplete
// sequence at the end is one U+FFFD and the shift state is ended; without
// it, that sequence is left for the next call: the number of its bytes is
// returned in *rest.
lua_Integer convert(Converter *c, luaL_Buffer *b, const char *s, size_t n, bool last, size_t *rest) {
  lua_Integer replaced = 0;
  char block[kBlock];
  char *in = const_cast<char *>(s);
  size_t inleft = n;
  bool flushing = false;
  *rest = 0;
  while (true) {
    char *out = block;
    size_t outleft = kBlock;
    size_t r = flushing ? iconv(c->cd, nullptr, nullptr, &out, &outleft) : iconv(c->cd, &in, &inleft, &out, &outleft);
    int err = errno;
    luaL_addlstring(b, block, kBlock - outleft);
    if (r != static_cast<size_t>(-1)) {
      if (flushing || !last) break;
      flushing = true;
      continue;
    }
    if (err == E2BIG) continue;
    if (flushing) break;  // the shift state could not be ended: nothing more to write
    if (err == EINVAL && !last) {
      // the start of a character whose end comes with the next piece
      *rest = inleft;
      break;
    }
    luaL_addlstring(b, kReplacement, 3);
    ++replaced;
    if (err == EINVAL) {
      // an incomplete sequence ends the input
      in += inleft;
      inleft = 0;
    } else {
      // EILSEQ: skip the byte that could not start a character, go on
      ++in;
      --inleft;
    }
  }
  return replaced;
}

// A converter in a userdata with __gc, created before iconv_open so that
// nothing raised later can lose the descriptor. nil when iconv does not
// know the charset.
Converter *open_converter(lua_State *L, const char *charset) {
  Converter *c = static_cast<Converter *>(lua_newuserdata(L, sizeof(Converter)));
  c->open = false;
  luaL_getmetatable(L, kConverterType);
  lua_setmetatable(L, -2);
  iconv_t cd = iconv_open("UTF-8", charset);
  if (cd == reinterpret_cast<iconv_t>(-1)) return nullptr;
  c->cd = cd;
  c->open = true;
  return c;
}

int sys_to_utf8(lua_State *L) {
  const char *charset = luaL_checkstring(L, 1);
  size_t n;
  const char *s = luaL_checklstring(L, 2, &n);
  Converter *c = open_converter(L, charset);
  if (c == nullptr) {
    lua_pushnil(L);
    return 1;
  }
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  size_t rest;
  lua_Integer replaced = convert(c, &b, s, n, true, &rest);
  iconv_close(c->cd);
  c->open = false;
  luaL_pushresult(&b);
  lua_pushinteger(L, replaced);
  return 2;
}

//   sys.converter(charset) -> conv, or nil when iconv does not know it
//   conv:convert(s, last) -> text, replaced, rest
//       A stream: the shift state of a stateful charset (ISO-2022-JP,
//       UTF-7) lasts from call to call, and a character cut off at the end
//       of s is left in rest (a few bytes) for the caller to put before
//       the next piece. With last, nothing is left and the state is ended.
int sys_converter(lua_State *L) {
  const char *charset = luaL_checkstring(L, 1);
  if (open_converter(L, charset) == nullptr) {
    lua_pushnil(L);
    return 1;
  }
  return 1;
}

int converter_convert(lua_State *L) {
  Converter *c = static_cast<Converter *>(luaL_checkudata(L, 1, kConverterType));
  size_t n;
  const char *s = luaL_checklstring(L, 2, &n);
  bool last = lua_toboolean(L, 3) != 0;
  if (!c->open) return luaL_error(L, "convert: the converter has ended");
  lua_settop(L, 2);  // s stays referenced while the buffer grows
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  size_t rest;
  lua_Integer replaced = convert(c, &b, s, n, last, &rest);
  luaL_pushresult(&b);
  lua_pushinteger(L, replaced);
  lua_pushlstring(L, s + (n - rest), rest);
  if (last) {
    iconv_close(c->cd);
    c->open = false;
  }
  return 3;
}

}  // namespace

// Called by luaopen_morvmime_sys with the module table on top of the stack.
void charset_register(lua_State *L) {
  luaL_newmetatable(L, kConverterType);
  lua_pushcfunction(L, converter_gc);
  lua_setfield(L, -2, "__gc");
  lua_newtable(L);
  lua_pushcfunction(L, converter_convert);
  lua_setfield(L, -2, "convert");
  lua_setfield(L, -2, "__index");
  lua_pop(L, 1);
  lua_pushcfunction(L, sys_converter);
  lua_setfield(L, -2, "converter");
  lua_pushcfunction(L, sys_to_utf8);
  lua_setfield(L, -2, "to_utf8");
  lua_pushcfunction(L, sys_utf8_repair);
  lua_setfield(L, -2, "utf8_repair");
}
