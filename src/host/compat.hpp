// The differences between Lua hosts in the official API: names that moved,
// how globals and package.loaded are reached, how numbers come back, how
// the collector is paid for memory it does not see, and which allocator
// holds the staging block. The rest of the module calls these helpers and
// never tests a version itself; buffer.hpp holds the one other place that
// does, reading the host buffer's fields.
#pragma once

extern "C" {
#include <lua.h>
#include <lauxlib.h>
}

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(_WIN32)
#define MIME_EXPORT __declspec(dllexport)
#else
#define MIME_EXPORT __attribute__((visibility("default")))
#endif

// ---- names, globals and numbers ----

#if !defined(LUA_VERSION_NUM)  // Lua 5.0

typedef luaL_reg host_reg;
inline void host_putchar(luaL_Buffer *B, char c) { luaL_putchar(B, c); }
inline void host_push_globals(lua_State *L) { lua_pushvalue(L, LUA_GLOBALSINDEX); }
inline size_t host_rawlen(lua_State *L, int i) { return lua_strlen(L, i); }
inline void host_push_state(lua_State *L, long long v) {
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
inline void host_push_state(lua_State *L, long long v) {
  lua_pushinteger(L, static_cast<lua_Integer>(v));
}
#else
inline void host_push_state(lua_State *L, long long v) {
  lua_pushnumber(L, static_cast<lua_Number>(v));
}
#endif

// From 5.1 on, getfenv of the C function require yields the package table
// itself (not the globals), so package.loaded is looked up from the globals.
inline void host_push_require_env(lua_State *L) { host_push_globals(L); }

#endif

// ---- the collector ----
//
// host_collect_all runs a full cycle. host_pay_collector gives the
// collector its chances for a result string of `bytes`, host_pay_hidden
// for staging blocks it cannot see (see output.hpp for what they are).

#if defined(LUA_VERSION_NUM) && LUA_VERSION_NUM >= 502

inline void host_collect_all(lua_State *L) { lua_gc(L, LUA_GCCOLLECT, 0); }
// The collector counts debt in bytes: a result string is paid for as it is
// made, and the stage is as unseen as the buffer's box would be.
inline void host_pay_collector(lua_State *, size_t) {}
inline void host_pay_hidden(lua_State *, size_t) {}

#elif !defined(LUA_VERSION_NUM)

// 5.0 collects all at once at its threshold.
inline void host_pay_collector(lua_State *, size_t) {}
inline void host_pay_hidden(lua_State *, size_t) {}
inline void host_collect_all(lua_State *L) { lua_setgcthreshold(L, 0); }

#else  // 5.1 and LuaJIT

inline void host_collect_all(lua_State *L) { lua_gc(L, LUA_GCCOLLECT, 0); }

// The incremental collector works one step per allocation once it is due,
// however large the allocation, and the buffer's pieces gave it one chance
// per LUAL_BUFFERSIZE bytes: a single large string would leave it far
// behind. So a result string gives it the same chances. Pushing the empty
// string checks the collector as any allocation does and, interned after
// the first, allocates nothing: a step runs only while the collector is
// due, a paused one stays paused, and inside a finalizer the host holds
// steps off itself. (Forced steps here, as lua_gc's LUA_GCSTEP makes,
// cost a stream of mid-size outputs a whole cycle per call.)
inline void host_pay_collector(lua_State *L, size_t bytes) {
  size_t chances = bytes / LUAL_BUFFERSIZE;
  if (chances == 0) return;
  luaL_checkstack(L, 1, "collector step");
  for (size_t i = 0; i < chances; ++i) {
    lua_pushlstring(L, "", 0);
    lua_settop(L, -2);
  }
}

inline char host_pay_key;  // registry: true while a forced payment runs

inline int host_pay_steps(lua_State *L) {
  lua_gc(L, LUA_GCSTEP, static_cast<int>(lua_tonumber(L, 1)));
  return 0;
}

inline void host_set_paying(lua_State *L, int on) {
  lua_pushlightuserdata(L, &host_pay_key);
  lua_pushboolean(L, on);
  lua_rawset(L, LUA_REGISTRYINDEX);
}

// Staging blocks that calls which raised left to the collector (the
// ledger's count beyond the call at hand): memory it does not count, held
// by holders it sees as a few bytes. While there are such blocks, a call
// that grows its own adds their debt by forced steps, one for each
// LUAL_BUFFERSIZE bytes (a step is worth 1 KiB of debt), or they pile up
// unseen. A call that returns frees or keeps its own block and owes
// nothing for it. A step may run finalizers, and one that calls a filter
// must not pay again from in there: each payment would run the next
// finalizer a level deeper, until the C stack runs out. So a payment runs
// protected, to clear its mark whatever happens, and the error of a
// finalizer is raised on after.
inline void host_pay_hidden(lua_State *L, size_t bytes) {
  size_t steps = bytes / LUAL_BUFFERSIZE;
  if (steps == 0) return;
  luaL_checkstack(L, 3, "collector step");
  lua_pushlightuserdata(L, &host_pay_key);
  lua_rawget(L, LUA_REGISTRYINDEX);
  int paying = lua_toboolean(L, -1);
  lua_settop(L, -2);
  if (paying) return;
  host_set_paying(L, 1);
  lua_pushcclosure(L, host_pay_steps, 0);
  lua_pushnumber(L, static_cast<lua_Number>(steps < 0x7fffffff ? steps : 0x7fffffff));
  int status = lua_pcall(L, 1, 0, 0);
  host_set_paying(L, 0);  // the key exists now: nothing is allocated
  if (status != 0) lua_error(L);
}

#endif

// ---- the staging block's allocator ----
//
// 5.0 has no allocator of its own to ask. LuaJIT's own (its luaconf.h
// names LUA_LJDIR) maps every block of 128 KiB or more afresh and unmaps it
// when it is freed, so a stage through it would cost a page fault per page
// in every large call; the C library's keeps a freed block for the next,
// as the 5.x hosts' default allocator, which is the C library's, does.
#if !defined(LUA_VERSION_NUM) || defined(LUA_LJDIR)
inline void *host_stage_alloc(lua_State *, void *p, size_t, size_t size) {
  if (size == 0) {
    std::free(p);
    return nullptr;
  }
  return std::realloc(p, size);
}
#else
// The block comes from the state's own allocator, unknown to its collector.
inline void *host_stage_alloc(lua_State *L, void *p, size_t old, size_t size) {
  void *ud = nullptr;
  lua_Alloc alloc = lua_getallocf(L, &ud);
  return alloc(ud, p, old, size);
}
#endif
