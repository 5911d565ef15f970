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

// Raw block access for the fast loops. host_prep returns room for at least
// *got bytes at the buffer's write position; the caller commits what it wrote
// with luaL_addsize before any other buffer call. Before 5.2 the block is
// the fixed LUAL_BUFFERSIZE array, so requests must not exceed HOST_BLOCK.
#if defined(LUA_VERSION_NUM) && LUA_VERSION_NUM >= 502
constexpr size_t HOST_BLOCK = 16384;
inline char *host_prep(luaL_Buffer *B, size_t want, size_t *got) {
  *got = want;
  return luaL_prepbuffsize(B, want);
}
#else
constexpr size_t HOST_BLOCK = LUAL_BUFFERSIZE;
inline char *host_prep(luaL_Buffer *B, size_t, size_t *got) {
  *got = LUAL_BUFFERSIZE;
  return luaL_prepbuffer(B);
}
#endif
static_assert(HOST_BLOCK >= 256, "fast loops assume a block of at least 256 bytes");
