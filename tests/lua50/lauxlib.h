/* The part of the Lua 5.0 auxiliary library that the module uses. */
#ifndef lauxlib_h
#define lauxlib_h
#include <stdio.h>
#include "lua.h"
#define LUALIB_API LUA_API
typedef struct luaL_reg {
  const char *name;
  lua_CFunction func;
} luaL_reg;
LUALIB_API lua_Number luaL_checknumber(lua_State *L, int numArg);
LUALIB_API lua_Number luaL_optnumber(lua_State *L, int nArg, lua_Number def);
LUALIB_API const char *luaL_optlstring(lua_State *L, int numArg, const char *def, size_t *l);
LUALIB_API int luaL_error(lua_State *L, const char *fmt, ...);
LUALIB_API void luaL_checkstack(lua_State *L, int sz, const char *msg);
/* Passes NULL for the length, so a caller that must handle embedded zeros needs luaL_optlstring
   itself. */
#define luaL_optstring(L, n, d) (luaL_optlstring(L, (n), (d), NULL))
#define LUAL_BUFFERSIZE BUFSIZ
typedef struct luaL_Buffer {
  /* Next free byte in buffer; p - buffer is the count of bytes not yet flushed. */
  char *p;
  int level;
  lua_State *L;
  char buffer[LUAL_BUFFERSIZE];
} luaL_Buffer;
/* Flushes through luaL_prepbuffer only when p has reached the end of buffer, then stores c. B is
   evaluated several times, so it must have no side effects. */
#define luaL_putchar(B, c) \
  ((void)((B)->p < ((B)->buffer + LUAL_BUFFERSIZE) || luaL_prepbuffer(B)), (*(B)->p++ = (char)(c)))
/* No bounds check: the n bytes must already be written at p and fit in buffer. */
#define luaL_addsize(B, n) ((B)->p += (n))
LUALIB_API void luaL_buffinit(lua_State *L, luaL_Buffer *B);
LUALIB_API char *luaL_prepbuffer(luaL_Buffer *B);
LUALIB_API void luaL_addlstring(luaL_Buffer *B, const char *s, size_t l);
LUALIB_API void luaL_addstring(luaL_Buffer *B, const char *s);
LUALIB_API void luaL_addvalue(luaL_Buffer *B);
LUALIB_API void luaL_pushresult(luaL_Buffer *B);
#endif
