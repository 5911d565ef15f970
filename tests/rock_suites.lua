-- `luarocks test`: the module's suites and the layer's, run by busted on
-- the interpreter LuaRocks uses, against the module `luarocks make` built
-- in build.luarocks/. Says what is missing instead of failing obscurely.
local lua = arg and arg[-1] or "lua"
local function sh_quote(s) return "'" .. s:gsub("'", "'\\''") .. "'" end
local function have(cmd) return os.execute("command -v " .. cmd .. " >/dev/null 2>&1") end
local function ok(status) return status == true or status == 0 end

local function missing(what, how)
  io.stderr:write("luarocks test: ", what, "\n  ", how, "\n")
  os.exit(1)
end

if not ok(have("busted")) then
  missing("busted is not installed",
    "install it (Debian: apt-get install lua-busted; LuaRocks: luarocks install busted) and run luarocks test again")
end
local module
for _, name in ipairs{ "morvostrandmime.so", "MorvOstrandMime.dll" } do
  local f = io.open("build.luarocks/" .. name, "rb")
  if f then f:close() module = "build.luarocks/" .. name break end
end
if not module then
  missing("the module is not built in build.luarocks/", "run luarocks make first, with the same --lua-version")
end

local common = "busted --lua=" .. sh_quote(lua) .. " --output=utfTerminal"
local runs = {
  "MIME_MODULE=" .. sh_quote(module) .. " " .. common .. " --cpath='build.luarocks/?.so' --no-recursive tests",
  -- busted hands --lpath to a shell of its own, which must not split it at ";".
  -- The tool's tests run it on this interpreter with the module built here.
  "MORVMIME_LUA=" .. sh_quote(lua) .. " MORVMIME_CPATH='build.luarocks/?.so' " ..
    common .. " --cpath='build.luarocks/?.so' " .. sh_quote("--lpath='lua/?.lua;lua/?/init.lua'") .. " tests/layer",
}
for _, command in ipairs(runs) do
  print(command)
  if not ok(os.execute(command)) then os.exit(1) end
end
