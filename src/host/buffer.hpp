// The host buffer's own fields, which differ from version to version: the
// one place that reads them. Everything else in the module uses the buffer
// through these helpers and the official luaL_ calls.
//
// From 5.2 on a buffer is one contiguous block, its own or a box; before,
// it is a fixed block of LUAL_BUFFERSIZE bytes with the pieces it has
// filled on the stack above it (their count is the buffer's level).
#pragma once

#include "compat.hpp"

#if defined(LUA_VERSION_NUM) && LUA_VERSION_NUM >= 502

// The largest block a run asks for by its worst case; the buffer's own
// block or its box gives exactly what is asked.
constexpr size_t HOST_BLOCK = 16384;

// Starts the buffer and returns the stack slots it takes in its own block:
// 5.4 keeps a placeholder there, 5.2 and 5.3 none.
inline int host_buffer_init(lua_State *L, luaL_Buffer *B) {
  int top = lua_gettop(L);
  luaL_buffinit(L, B);
  return lua_gettop(L) - top;
}
inline size_t host_buffer_room(const luaL_Buffer *B) { return B->size - B->n; }
inline char *host_buffer_pos(luaL_Buffer *B) { return B->b + B->n; }
inline size_t host_buffer_bytes(const luaL_Buffer *B) { return B->n; }
inline void host_buffer_move(luaL_Buffer *B, char *to) {
  std::memcpy(to, B->b, B->n);
  B->n = 0;
}
#if LUA_VERSION_NUM >= 504
inline bool host_in_own_block(const luaL_Buffer *B) { return B->b == B->init.b; }
#else
inline bool host_in_own_block(const luaL_Buffer *B) { return B->b == B->initb; }
#endif
// The stage goes below the buffer's slots and starts only from the own
// block: a box may be a to-be-closed slot (5.4), which must not move.
inline bool host_may_stage(const luaL_Buffer *B, size_t) { return host_in_own_block(B); }
// The stack slots the buffer holds now, from the count host_buffer_init gave.
inline int host_buffer_slots(const luaL_Buffer *, int init_slots) { return init_slots; }
inline char *host_buffer_grow(luaL_Buffer *B, size_t want, size_t *got) {
  *got = want;
  return luaL_prepbuffsize(B, want);
}
// A buffer in its own block, its text taken: frees its slot, if any.
inline void host_buffer_drop(luaL_Buffer *B, int init_slots) {
  if (init_slots != 0) lua_settop(B->L, -1 - init_slots);
}
// An emptied buffer: its slot and box go, as the host itself lets them go.
inline void host_buffer_close(luaL_Buffer *B) {
  luaL_pushresult(B);
  lua_settop(B->L, -2);
}
inline void host_buffer_result(luaL_Buffer *B) { luaL_pushresult(B); }

#else  // 5.0, 5.1 and LuaJIT

// The own block has the fixed size LUAL_BUFFERSIZE, and the buffer's
// pieces are strings on the stack above it.
constexpr size_t HOST_BLOCK = LUAL_BUFFERSIZE;
constexpr size_t HOST_STAGE_MIN = static_cast<size_t>(LUAL_BUFFERSIZE) + 1;

// 5.0, 5.1 and LuaJIT all name the count of pieces on the stack lvl.
#define HOST_BUFFER_LEVEL(B) ((B)->lvl)

// The own block takes no stack slot; the level counts the pieces.
inline int host_buffer_init(lua_State *L, luaL_Buffer *B) {
  luaL_buffinit(L, B);
  return 0;
}
inline size_t host_buffer_room(const luaL_Buffer *B) {
  return static_cast<size_t>(B->buffer + LUAL_BUFFERSIZE - B->p);
}
inline char *host_buffer_pos(luaL_Buffer *B) { return B->p; }
inline size_t host_buffer_bytes(const luaL_Buffer *B) {
  size_t n = static_cast<size_t>(B->p - B->buffer);
  for (int i = HOST_BUFFER_LEVEL(B); i > 0; --i) n += host_rawlen(B->L, -i);
  return n;
}
// The pieces, then the block; the pieces leave the stack.
inline void host_buffer_move(luaL_Buffer *B, char *to) {
  lua_State *L = B->L;
  int level = HOST_BUFFER_LEVEL(B);
  for (int i = level; i > 0; --i) {
    size_t len = host_rawlen(L, -i);
    std::memcpy(to, lua_tostring(L, -i), len);
    to += len;
  }
  std::memcpy(to, B->buffer, static_cast<size_t>(B->p - B->buffer));
  lua_settop(L, -level - 1);
  HOST_BUFFER_LEVEL(B) = 0;
  B->p = B->buffer;
}
inline bool host_in_own_block(const luaL_Buffer *B) { return HOST_BUFFER_LEVEL(B) == 0; }
// Less than a block more is a new piece: luaL_prepbuffer makes a string of
// whatever the block holds, even a few bytes, so the room is used first.
inline bool host_may_stage(const luaL_Buffer *, size_t want) { return want >= HOST_STAGE_MIN; }
inline int host_buffer_slots(const luaL_Buffer *B, int) { return HOST_BUFFER_LEVEL(B); }
inline char *host_buffer_grow(luaL_Buffer *B, size_t, size_t *got) {
  *got = LUAL_BUFFERSIZE;
  return luaL_prepbuffer(B);
}
inline void host_buffer_drop(luaL_Buffer *, int) {}  // the own block holds no stack slot
inline void host_buffer_close(luaL_Buffer *) {}      // moved: no pieces are left
inline void host_buffer_result(luaL_Buffer *B) {
  // All in the block: no pieces to join. (An empty result is left to the
  // host, which may keep an empty string at hand.)
  if (HOST_BUFFER_LEVEL(B) == 0 && B->p != B->buffer)
    lua_pushlstring(B->L, B->buffer, static_cast<size_t>(B->p - B->buffer));
  else
    luaL_pushresult(B);
}

#endif
