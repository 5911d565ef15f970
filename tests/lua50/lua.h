/* Declarations of the Lua 5.0 C API that the module uses, for a compile
   check of the 5.0 branch of the host bridge: 5.0 has no LUA_VERSION_NUM,
   no integer type, luaL_reg instead of luaL_Reg and luaL_putchar instead
   of luaL_addchar. */
#ifndef lua_h
#define lua_h
#include <stddef.h>
#define LUA_API extern
#define LUA_REGISTRYINDEX (-10000)
#define LUA_GLOBALSINDEX (-10001)
#define LUA_TNONE (-1)
#define LUA_TNIL 0
#define LUA_TSTRING 4
#define LUA_TTABLE 5
typedef struct lua_State lua_State;
typedef int (*lua_CFunction)(lua_State *L);
typedef double lua_Number;
LUA_API int lua_gettop(lua_State *L);
LUA_API void lua_settop(lua_State *L, int idx);
LUA_API void lua_pushvalue(lua_State *L, int idx);
LUA_API void lua_remove(lua_State *L, int idx);
LUA_API void lua_insert(lua_State *L, int idx);
LUA_API int lua_type(lua_State *L, int idx);
LUA_API size_t lua_strlen(lua_State *L, int idx);
LUA_API void lua_pushnil(lua_State *L);
LUA_API void lua_pushnumber(lua_State *L, lua_Number n);
LUA_API void lua_pushlstring(lua_State *L, const char *s, size_t l);
LUA_API void lua_pushstring(lua_State *L, const char *s);
LUA_API void lua_pushcclosure(lua_State *L, lua_CFunction fn, int n);
LUA_API void lua_gettable(lua_State *L, int idx);
LUA_API void lua_getfenv(lua_State *L, int idx);
LUA_API void lua_newtable(lua_State *L);
LUA_API void *lua_newuserdata(lua_State *L, size_t size);
LUA_API void *lua_touserdata(lua_State *L, int idx);
LUA_API void lua_settable(lua_State *L, int idx);
LUA_API void lua_rawset(lua_State *L, int idx);
LUA_API void lua_rawget(lua_State *L, int idx);
LUA_API void lua_pushlightuserdata(lua_State *L, void *p);
LUA_API void lua_pushboolean(lua_State *L, int b);
LUA_API int lua_setmetatable(lua_State *L, int objindex);
LUA_API const char *lua_tostring(lua_State *L, int idx);
LUA_API void lua_setgcthreshold(lua_State *L, int newthreshold);
#endif
