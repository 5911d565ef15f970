// Everything that differs between Lua hosts lives here: the filters and the
// registration code call these helpers and never test a version themselves.
#pragma once

extern "C" {
#include <lua.h>
#include <lauxlib.h>
}

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
#define MIME_EXPORT __declspec(dllexport)
#else
#define MIME_EXPORT __attribute__((visibility("default")))
#endif

#if !defined(LUA_VERSION_NUM)  // Lua 5.0

typedef luaL_reg host_reg;
inline void host_putchar(luaL_Buffer *B, char c) { luaL_putchar(B, c); }
inline void host_push_globals(lua_State *L) { lua_pushvalue(L, LUA_GLOBALSINDEX); }
inline size_t host_rawlen(lua_State *L, int i) { return lua_strlen(L, i); }
inline void host_push_count(lua_State *L, long long v) {
  lua_pushnumber(L, static_cast<lua_Number>(v));
}
// 5.0 keeps package.loaded in the environment of require, as its loader does.
inline void host_push_require_env(lua_State *L) {
  lua_pushstring(L, "require");
  lua_gettable(L, LUA_GLOBALSINDEX);
  lua_getfenv(L, -1);
  lua_remove(L, -2);
}

#else  // 5.1 and later, LuaJIT

typedef luaL_Reg host_reg;
inline void host_putchar(luaL_Buffer *B, char c) { luaL_addchar(B, c); }

#if LUA_VERSION_NUM == 501
inline void host_push_globals(lua_State *L) { lua_pushvalue(L, LUA_GLOBALSINDEX); }
inline size_t host_rawlen(lua_State *L, int i) { return lua_objlen(L, i); }
#else
inline void host_push_globals(lua_State *L) { lua_pushglobaltable(L); }
inline size_t host_rawlen(lua_State *L, int i) { return lua_rawlen(L, i); }
#endif

#if LUA_VERSION_NUM >= 503  // integer subtype: state numbers come back as integers
inline void host_push_count(lua_State *L, long long v) {
  lua_pushinteger(L, static_cast<lua_Integer>(v));
}
#else
inline void host_push_count(lua_State *L, long long v) {
  lua_pushnumber(L, static_cast<lua_Number>(v));
}
#endif

// From 5.1 on, getfenv of the C function require yields the package table
// itself (not the globals), so package.loaded is looked up from the globals.
inline void host_push_require_env(lua_State *L) { host_push_globals(L); }

#endif

// Raw block access for the fast loops. host_prep returns room for *got
// bytes (want or more, or a whole block when want is smaller) at the
// buffer's write position; host_commit hands over the n bytes written there
// and must come before any other buffer call.
#if defined(LUA_VERSION_NUM) && LUA_VERSION_NUM >= 502

constexpr size_t HOST_BLOCK = 16384;
inline char *host_prep(luaL_Buffer *B, size_t want, size_t *got, bool *staged) {
  *got = want;
  *staged = false;
  return luaL_prepbuffsize(B, want);
}
inline void host_commit(luaL_Buffer *B, size_t n, bool) { luaL_addsize(B, n); }

#else

// The buffer's own block has the fixed size LUAL_BUFFERSIZE, and the strings
// made of full blocks are merged again and again as the output grows. A loop
// that expects much more output stages it in one userdata on top of the
// stack, where the collector leaves it alone, and hands it over as a single
// string. (Each fast loop runs once per chunk, so this costs one allocation
// per large chunk.)
constexpr size_t HOST_BLOCK = LUAL_BUFFERSIZE;
constexpr size_t HOST_STAGE_MIN = 8 * static_cast<size_t>(LUAL_BUFFERSIZE);
inline char *host_prep(luaL_Buffer *B, size_t want, size_t *got, bool *staged) {
  if (want >= HOST_STAGE_MIN) {
    luaL_checkstack(B->L, 2, "output buffer");
    *got = want;
    *staged = true;
    return static_cast<char *>(lua_newuserdata(B->L, want));
  }
  *got = LUAL_BUFFERSIZE;
  *staged = false;
  return luaL_prepbuffer(B);
}
inline void host_commit(luaL_Buffer *B, size_t n, bool staged) {
  if (!staged) {
    luaL_addsize(B, n);
    return;
  }
  lua_State *L = B->L;
  lua_pushlstring(L, static_cast<const char *>(lua_touserdata(L, -1)), n);
  lua_remove(L, -2);
  luaL_addvalue(B);
}

#endif
static_assert(HOST_BLOCK >= 256, "fast loops assume a block of at least 256 bytes");
