// The entry point: registers the mime namespace and its filters.
#include "../config.hpp"
#include "../filters/filters.hpp"
#include "compat.hpp"

namespace {

// Installation order of the filters.
const host_reg function_table[] = {
    {"dot", dot},     {"b64", b64},     {"eol", eol},     {"qp", qp},     {"qpwrp", qpwrp},
    {"unb64", unb64}, {"unqp", unqp},   {"wrp", wrp},     {nullptr, nullptr},
};

// Pushes the value at the dotted path below the table at idx (absolute),
// or nil as soon as a step of the path is nil.
void lookup_dotted_field(lua_State *L, int idx, const char *path) {
  lua_pushvalue(L, idx);
  const char *dot_at;
  while ((dot_at = std::strchr(path, '.')) != nullptr) {
    lua_pushlstring(L, path, static_cast<size_t>(dot_at - path));
    lua_gettable(L, -2);
    lua_remove(L, -2);
    if (lua_type(L, -1) == LUA_TNIL) return;
    path = dot_at + 1;
  }
  lua_pushstring(L, path);
  lua_gettable(L, -2);
  lua_remove(L, -2);
}

// Pops the value on top and stores it at the dotted path below the table at
// idx (absolute), creating missing intermediate tables.
void store_dotted_field(lua_State *L, int idx, const char *path) {
  lua_pushvalue(L, idx);
  const char *dot_at;
  while ((dot_at = std::strchr(path, '.')) != nullptr) {
    size_t len = static_cast<size_t>(dot_at - path);
    lua_pushlstring(L, path, len);
    lua_gettable(L, -2);
    if (lua_type(L, -1) == LUA_TNIL) {
      lua_settop(L, -2);
      lua_newtable(L);
      lua_pushlstring(L, path, len);
      lua_pushvalue(L, -2);
      lua_settable(L, -4);
    }
    lua_remove(L, -2);
    path = dot_at + 1;
  }
  lua_pushstring(L, path);
  lua_pushvalue(L, -3);
  lua_settable(L, -3);
  lua_settop(L, -3);
}

// Finds or creates the namespace, records a new one in package.loaded and
// the globals, and fills it with the functions of l as closures over the nup
// upvalues on top of the stack. Leaves the namespace on top.
void install_namespace(lua_State *L, const char *name, const host_reg *l, int nup) {
  if (name != nullptr) {
    host_push_globals(L);
    int globals = lua_gettop(L);
    lookup_dotted_field(L, globals, name);
    if (lua_type(L, -1) == LUA_TNIL) {
      lua_settop(L, -2);
      host_push_require_env(L);
      int env = lua_gettop(L);
      lua_newtable(L);
      int ns = lua_gettop(L);
      lookup_dotted_field(L, env, "package.loaded");
      if (lua_type(L, -1) == LUA_TNIL) {
        lua_settop(L, -2);
        lua_newtable(L);
        lua_pushvalue(L, -1);
        store_dotted_field(L, env, "package.loaded");
      } else if (lua_type(L, -1) != LUA_TTABLE) {
        luaL_error(L, "name conflict for library `%s'", name);
      }
      lua_pushstring(L, name);
      lua_pushvalue(L, ns);
      lua_settable(L, -3);
      lua_settop(L, -2);
      lua_pushvalue(L, ns);
      store_dotted_field(L, globals, name);
      lua_remove(L, env);
    }
    lua_remove(L, globals);
    lua_insert(L, -(nup + 1));
  }
  for (; l->name != nullptr; ++l) {
    lua_pushstring(L, l->name);
    for (int i = 0; i < nup; ++i) lua_pushvalue(L, -(nup + 1));
    lua_pushcclosure(L, l->func, nup);
    lua_settable(L, -(nup + 3));
  }
  lua_settop(L, -(nup + 1));
}

}  // namespace

// The lookup tables are compile-time constants, so there is nothing to build.
extern "C" MIME_EXPORT int luaopen_morvostrandmime(lua_State *L) {
  install_namespace(L, "mime", function_table, 0);
  lua_pushstring(L, "_VERSION");
  lua_pushstring(L, MIME_VERSION);
  // A raw store into anything but a table would crash the host; an existing
  // global mime of another type gets the version the way it got the functions.
  if (lua_type(L, -3) == LUA_TTABLE)
    lua_rawset(L, -3);
  else
    lua_settable(L, -3);
  return 1;
}
