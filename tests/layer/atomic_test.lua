-- Files that appear whole or not at all (morvmime.atomic, and the helper
-- module morvmime_sys under it): both ways of writing them, links planted
-- at the names they use, and the tool and extract killed midway by
-- SIGTERM, SIGHUP and SIGINT, which must leave nothing behind.
local atomic = require "morvmime.atomic"

local files = require "tests.layer.files"
local q, run, slurp, spit = files.q, files.run, files.slurp, files.spit
local tempdir = files.tempdir

local posix = package.config:sub(1, 1) == "/"

local function capture(cmd)
  local p = io.popen(cmd)
  local s = p:read("*a")
  p:close()
  return s
end

-- Every name in a directory, dot files and links included.
local function listing(dir)
  local names = {}
  for line in capture("ls -A " .. q(dir)):gmatch("[^\n]+") do names[#names + 1] = line end
  table.sort(names)
  return names
end

-- This host and the directory of its build, as in cli_test.lua.
local build = type(jit) == "table" and "luajit" or "lua" .. _VERSION:match("%d+%.%d+")
local host = os.getenv("MORVMIME_LUA") or build
local cpath = os.getenv("MORVMIME_CPATH")
local cpath_of_build = cpath or ("build/" .. build .. "/?.so")

local function mode(path) return (capture("stat -c %a " .. q(path)):gsub("%s+$", "")) end

describe("morvmime_sys", function()
  it("is there on a POSIX host, and the C module's table stays the filters and _VERSION", function()
    if not posix then return pending("the helper is for POSIX hosts") end
    assert.is_true(atomic.native)
    local sys = require "morvmime_sys"
    local keys = {}
    for k in pairs(sys) do keys[#keys + 1] = k end
    table.sort(keys)
    assert.are.same({ "converter", "create", "list", "pump", "to_utf8", "utf8_repair" }, keys)
    local mime = require "morvostrandmime"
    keys = {}
    for k in pairs(mime) do keys[#keys + 1] = k end
    table.sort(keys)
    assert.are.same({ "_VERSION", "b64", "dot", "eol", "qp", "qpwrp", "unb64", "unqp", "wrp" }, keys)
  end)

  it("never opens what is planted at the name it creates", function()
    if not posix then return pending("the helper is for POSIX hosts") end
    local sys = require "morvmime_sys"
    local dir = tempdir()
    local outside = dir .. "/outside"
    spit(outside, "kept")
    assert(run("ln -s " .. q(outside) .. " " .. q(dir .. "/to-file")))
    assert(run("ln -s " .. q(dir .. "/nowhere") .. " " .. q(dir .. "/dangling")))
    assert(run("mkdir " .. q(dir .. "/sub")))
    spit(dir .. "/plain", "also kept")
    for _, c in ipairs {
      { "to-file", "File exists" }, { "dangling", "File exists" }, { "plain", "File exists" },
      { "sub", "File exists" }, { "a/b", "Invalid argument" }, { "..", "Invalid argument" },
      { "", "Invalid argument" },
    } do
      local f, reason = sys.create(dir, c[1])
      assert.is_nil(f, c[1])
      assert.are.equal(c[2], reason, c[1])
    end
    assert.are.equal("kept", slurp(outside))
    assert.are.equal("also kept", slurp(dir .. "/plain"))
    assert.is_nil(io.open(dir .. "/nowhere", "rb"))
    assert.are.same({ "dangling", "outside", "plain", "sub", "to-file" }, listing(dir))
    -- a fresh name: created, written, renamed
    local f = assert(sys.create(dir, "fresh"))
    assert.is_true(f:write("new"))
    assert.is_true(f:commit(dir .. "/done"))
    assert.are.equal("new", slurp(dir .. "/done"))
    assert.is_nil(io.open(dir .. "/fresh", "rb"))
    run("rm -rf " .. q(dir))
  end)
end)

-- The same cases for the helper and for pure Lua.
local kinds = { { "pure Lua", atomic.lua_open } }
if atomic.native then table.insert(kinds, 1, { "morvmime_sys", atomic.open }) end

for _, kind in ipairs(kinds) do
  local open = kind[2]
  describe("atomic.open with " .. kind[1], function()
    local dir
    before_each(function() dir = tempdir() end)
    after_each(function() run("rm -rf " .. q(dir)) end)

    it("shows the file only when committed, with what was written", function()
      local target = dir .. "/out"
      local f = assert(open(target))
      assert.matches("^" .. dir:gsub("%p", "%%%0") .. "/%.morvmime%-%x+%.tmp$", f.temp)
      local big = ("0123456789"):rep(20000)
      for _, s in ipairs { "a", "", big, "b", big } do assert.is_true(f:write(s)) end
      assert.is_nil(io.open(target, "rb"))
      assert.is_true(f:commit())
      assert.is_true(slurp(target) == "a" .. big .. "b" .. big)
      assert.are.same({ "out" }, listing(dir))
      f:abort() -- after a commit: nothing to do
      assert.are.same({ "out" }, listing(dir))
    end)

    it("abort leaves the target as it was", function()
      local target = dir .. "/out"
      spit(target, "old")
      local f = assert(open(target))
      assert.is_true(f:write("new"))
      f:abort()
      f:abort()
      assert.are.equal("old", slurp(target))
      assert.are.same({ "out" }, listing(dir))
    end)

    it("replaces a link at the target instead of writing through it", function()
      if not posix then return pending("symbolic links") end
      local outside = dir .. "/outside"
      spit(outside, "kept")
      assert(run("ln -s " .. q(outside) .. " " .. q(dir .. "/link")))
      assert(run("ln -s " .. q(dir .. "/nowhere") .. " " .. q(dir .. "/dangling")))
      for _, name in ipairs { "link", "dangling" } do
        local f = assert(open(dir .. "/" .. name))
        f:write(name)
        assert.is_true(f:commit())
        assert.is_false(run("test -L " .. q(dir .. "/" .. name)))
        assert.are.equal(name, slurp(dir .. "/" .. name))
      end
      assert.are.equal("kept", slurp(outside))
      assert.is_nil(io.open(dir .. "/nowhere", "rb"))
      assert.are.same({ "dangling", "link", "outside" }, listing(dir))
    end)

    -- in a process of its own for each umask
    it("gives the default permissions, as io.open does", function()
      if not posix then return pending("POSIX modes") end
      for _, c in ipairs { { "022", "644" }, { "077", "600" }, { "002", "664" } } do
        local code = string.format([[
          package.path = "lua/?.lua;" .. package.path
          package.cpath = %q .. ";" .. package.cpath
          local atomic = require "morvmime.atomic"
          local open = %s and atomic.open or atomic.lua_open
          assert(io.open(%q, "wb")):close()
          assert(assert(open(%q)):commit())
        ]], cpath_of_build, tostring(kind[1] ~= "pure Lua"), dir .. "/by-io", dir .. "/by-atomic")
        assert(run("umask " .. c[1] .. " && " .. q(host) .. " -e " .. q(code)))
        assert.are.same({ c[2], c[2] }, { mode(dir .. "/by-io"), mode(dir .. "/by-atomic") })
        os.remove(dir .. "/by-io")
        os.remove(dir .. "/by-atomic")
      end
    end)

    it("may replace the file that is being read", function()
      local target = dir .. "/same"
      spit(target, ("line\n"):rep(50000))
      local r = assert(io.open(target, "rb"))
      local f = assert(open(target))
      for chunk in function() return r:read(4096) end do f:write((chunk:gsub("\n", "\r\n"))) end
      r:close()
      assert.is_true(f:commit())
      assert.is_true(slurp(target) == ("line\r\n"):rep(50000))
    end)

    it("says why it fails without naming its temporary file, and leaves none", function()
      local f, reason = open(dir .. "/no such dir/out")
      assert.is_nil(f)
      assert.are.equal("No such file or directory", reason)
      -- the rename fails: a directory holds the name
      assert(run("mkdir " .. q(dir .. "/taken") .. " && touch " .. q(dir .. "/taken/x")))
      f = assert(open(dir .. "/taken"))
      f:write("x")
      local ok, why = f:commit()
      assert.is_nil(ok)
      assert.is_nil(why:find("morvmime", 1, true), why)
      assert.is_nil(why:find(dir, 1, true), why)
      assert.are.same({ "taken" }, listing(dir))
    end)
  end)
end

-- The tool as users run it (as in cli_test.lua).
local tool = q(host) .. " "
  .. (cpath and ("-e " .. q("package.cpath = " .. string.format("%q", cpath) .. " .. ';' .. package.cpath")) or "")
  .. " bin/morvmime"

local signals = { TERM = 15, HUP = 1 }

-- Runs COMMAND (shell words) under tests/layer/kill_midway.sh: the exit
-- status and what DIR holds afterwards.
local function kill_midway(sig, dir, input, command)
  local out = capture("sh tests/layer/kill_midway.sh " .. sig .. " " .. q(dir) .. " " .. q(input) .. " "
    .. command .. " 2>&1")
  local status, rest = out:match("(%d+)\n(.*)$")
  assert(status, out)
  local names = {}
  for line in rest:gmatch("[^\n]+") do names[#names + 1] = line end
  table.sort(names)
  return tonumber(status), names
end

describe("killed midway", function()
  if not posix then return end
  local scratch, dir, input
  before_each(function()
    scratch = tempdir()
    dir = scratch .. "/out"
    assert(run("mkdir " .. q(dir)))
    input = scratch .. "/input"
    local t = {}
    for i = 1, 40000 do t[i] = string.format("%08d line of the input\n", i) end
    spit(input, table.concat(t)) -- about 1 MB
    spit(dir .. "/FILE", "old contents")
  end)
  after_each(function() run("rm -rf " .. q(scratch)) end)

  -- Each signal the handler catches, and SIGINT, which the interpreter
  -- turns into an error (status 1) that the tool cleans up after.
  local cases = { { "TERM", 128 + signals.TERM }, { "HUP", 128 + signals.HUP }, { "INT", 1 } }

  for _, c in ipairs(cases) do
    it("by SIG" .. c[1] .. ", encode -o FILE leaves FILE as it was and nothing beside it", function()
      local status, names = kill_midway(c[1], dir, input, tool .. " encode base64 -o " .. q(dir .. "/FILE"))
      assert.are.same({ c[2], { "FILE" } }, { status, names })
      assert.are.equal("old contents", slurp(dir .. "/FILE"))
    end)
  end

  for _, c in ipairs(cases) do
    it("by SIG" .. c[1] .. ", extract leaves no part behind", function()
      -- the message stops inside a base64 attachment; its writer keeps the pipe open
      local head = "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
        .. "Content-Disposition: attachment; filename=big.bin\r\n"
        .. "Content-Transfer-Encoding: base64\r\n\r\n"
      local msg = scratch .. "/msg"
      spit(msg, head .. require("morvmime").base64_encode(slurp(input)))
      local status, names = kill_midway(c[1], dir, msg, tool .. " extract -q -d " .. q(dir) .. " -")
      assert.are.same({ c[2], { "FILE" } }, { status, names })
    end)
  end

  -- bin/morvmime run from the checkout with no path given finds the
  -- helper in build/<host>/, as it finds the C module
  it("by SIGTERM, the tool from the checkout alone leaves nothing either", function()
    local f = io.open("build/" .. build .. "/morvmime_sys.so", "rb")
    if not f then return pending("no build/" .. build .. "/ in the checkout") end
    f:close()
    local status, names = kill_midway("TERM", dir, input,
      "env -u LUA_CPATH -u LUA_CPATH_5_2 -u LUA_CPATH_5_3 -u LUA_CPATH_5_4 " .. q(host)
      .. " bin/morvmime encode qp -o " .. q(dir .. "/FILE"))
    assert.are.same({ 128 + signals.TERM, { "FILE" } }, { status, names })
  end)

  it("an ignored SIGHUP stays ignored (nohup): the tool goes on to the end", function()
    local status, names = kill_midway("ignored-HUP", dir, input, tool .. " encode base64 -o " .. q(dir .. "/FILE"))
    assert.are.same({ 0, { "FILE" } }, { status, names })
    local text = slurp(input)
    assert.is_true(slurp(dir .. "/FILE") == require("morvmime").base64_encode(text .. text))
  end)
end)

-- Without the helper (a copy of bin/ and lua/ whose package.cpath finds
-- the C module alone) the tool writes its files the pure-Lua way.
describe("the tool without morvmime_sys", function()
  if not posix then return end
  local scratch
  before_each(function()
    scratch = tempdir()
    assert(run("mkdir " .. q(scratch .. "/c") .. " && cp -R bin lua " .. q(scratch)))
  end)
  after_each(function() run("rm -rf " .. q(scratch)) end)

  it("writes -o FILE and extracts, with nothing left beside them", function()
    local module = cpath_of_build:match("[^;]+"):gsub("%?", "morvostrandmime")
    assert(run("cp " .. q(module) .. " " .. q(scratch .. "/c/")))
    local copy = q(host) .. " -e " .. q("package.cpath = " .. string.format("%q", scratch .. "/c/?.so"))
      .. " " .. q(scratch .. "/bin/morvmime")
    local probe = capture(q(host) .. " -e " .. q("package.cpath = " .. string.format("%q", scratch .. "/c/?.so")
      .. "; package.path = " .. string.format("%q", scratch .. "/lua/?.lua")
      .. "; io.write(tostring(require('morvmime.atomic').native))"))
    assert.are.equal("false", probe)
    local out = scratch .. "/out"
    assert(run("mkdir " .. q(out)))
    spit(scratch .. "/in", "hello\n")
    assert.is_true(run(copy .. " encode base64 -o " .. q(out .. "/hello.b64") .. " " .. q(scratch .. "/in")))
    assert.are.equal("aGVsbG8K\r\n", slurp(out .. "/hello.b64"))
    spit(scratch .. "/m.eml", "Content-Disposition: attachment; filename=a.txt\r\n\r\nbody\r\n")
    assert.is_true(run(copy .. " extract -d " .. q(out) .. " " .. q(scratch .. "/m.eml") .. " >/dev/null"))
    assert.are.equal("body\r\n", slurp(out .. "/a.txt"))
    assert.are.same({ "a.txt", "hello.b64" }, listing(out))
  end)
end)
