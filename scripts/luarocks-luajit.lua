-- LuaRocks configuration for LuaJIT with Debian's LuaRocks, which knows only
-- the Lua interpreters: the 5.1 tree layout, with LuaJIT running the
-- installed morvmime tool. Use with --lua-version=5.1 and LuaJIT's headers:
--   LUAROCKS_CONFIG=scripts/luarocks-luajit.lua luarocks --lua-version=5.1 make \
--     --tree rocks-jit LUA_INCDIR="$(pkg-config --variable=includedir luajit)"
lua_interpreter = "luajit"
