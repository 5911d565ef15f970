// Directory listing for morvmime_sys: the layer reads Maildir folders,
// and Lua's io library cannot list a directory.
//
//   sys.list(dir [, max]) -> { name, ... }, or nil, reason, errno
//       The names in dir but "." and "..", in the order readdir gives
//       them, at most max (default 1000000) of them, and true as the
//       second value when more were left out.
//
// The DIR stream lives in a userdata with __gc, made before opendir: a
// Lua call that raises (out of memory) leaves it to the collector.
extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <sys/types.h>

namespace {

const char kDirType[] = "morvmime_sys.dir";

struct Dir {
  DIR *d;
};

int dir_gc(lua_State *L) {
  Dir *h = static_cast<Dir *>(luaL_checkudata(L, 1, kDirType));
  if (h->d != nullptr) {
    closedir(h->d);
    h->d = nullptr;
  }
  return 0;
}

int sys_list(lua_State *L) {
  const char *path = luaL_checkstring(L, 1);
  lua_Integer max = luaL_optinteger(L, 2, 1000000);
  lua_settop(L, 1);
  Dir *h = static_cast<Dir *>(lua_newuserdata(L, sizeof(Dir)));
  h->d = nullptr;
  luaL_getmetatable(L, kDirType);
  lua_setmetatable(L, -2);
  h->d = opendir(path);
  if (h->d == nullptr) {
    int err = errno;
    lua_pushnil(L);
    lua_pushstring(L, std::strerror(err));
    lua_pushinteger(L, err);
    return 3;
  }
  lua_newtable(L);
  lua_Integer n = 0;
  bool more = false;
  while (true) {
    errno = 0;
    struct dirent *e = readdir(h->d);
    if (e == nullptr) break;
    const char *name = e->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    if (n >= max) {
      more = true;
      break;
    }
    lua_pushstring(L, name);
    lua_rawseti(L, -2, static_cast<int>(++n));
  }
  int err = errno;
  closedir(h->d);
  h->d = nullptr;
  if (err != 0 && !more) {
    lua_pushnil(L);
    lua_pushstring(L, std::strerror(err));
    lua_pushinteger(L, err);
    return 3;
  }
  lua_pushboolean(L, more ? 1 : 0);
  return 2;
}

}  // namespace

// Called by luaopen_morvmime_sys with the module table on top of the stack.
void dir_register(lua_State *L) {
  luaL_newmetatable(L, kDirType);
  lua_pushcfunction(L, dir_gc);
  lua_setfield(L, -2, "__gc");
  lua_pop(L, 1);
  lua_pushcfunction(L, sys_list);
  lua_setfield(L, -2, "list");
}
