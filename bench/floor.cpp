// benchfloor: what a C function pays to hand back the strings a codec call
// returns, and nothing else. pair(src, n) returns two new strings: the n
// bytes after src's first byte and the rest after them (n < 0: src itself
// and ""). The first byte keeps src apart from the output: an output equal
// to a live string is no new string where the host interns short strings.
// The call has the shape of a codec's, two arguments in and two strings
// out; its time on a small chunk is the floor under a codec's on the same
// chunk: the benchmark's strings:<codec> rows. Not part of the module.
extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include <cstddef>

namespace {

int pair(lua_State *L) {
  size_t len = 0;
  const char *s = luaL_checklstring(L, 1, &len);
  lua_Integer n = luaL_checkinteger(L, 2);
  if (n < 0) {  // the output is the chunk itself, as the module hands it back
    lua_settop(L, 1);
    lua_pushlstring(L, "", 0);
    return 2;
  }
  if (len > 0) {
    ++s;
    --len;
  }
  size_t k = static_cast<size_t>(n) < len ? static_cast<size_t>(n) : len;
  lua_pushlstring(L, s, k);
  lua_pushlstring(L, s + k, len - k);
  return 2;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int luaopen_benchfloor(lua_State *L) {
  lua_newtable(L);
  lua_pushcfunction(L, pair);
  lua_setfield(L, -2, "pair");
  return 1;
}
