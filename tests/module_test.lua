-- The entry point: where the namespace comes from, what it holds, where it
-- is recorded, and the one error of its own. Cases that touch the globals
-- run under support.preserving_globals, so the other suites see them as
-- they were.
local support = require "tests.support"

local FUNCTIONS = { "dot", "b64", "eol", "qp", "qpwrp", "unb64", "unqp", "wrp" }
local CONFLICT = "name conflict for library `mime'"

-- Sample calls of every filter, for comparing tables opened at different times.
local SAMPLES = {
  { "b64", "hello" }, { "b64", "he", "llo" }, { "unb64", "aGVsbG8=" }, { "unb64", "aGV", "sbG8" },
  { "qp", "a=b \r\n\255" }, { "unqp", "a=3Db=\r\nc" }, { "wrp", 3, "abcdefg", 4 }, { "wrp", 1 },
  { "qpwrp", 3, "ab=3Dcd", 4 }, { "eol", 0, "a\rb\nc\r\n", "|" }, { "dot", 2, ".a\r\n.b" }, { "dot", 0 },
}

local function results_of(m)
  local out = {}
  for i, s in ipairs(SAMPLES) do
    local a, b = m[s[1]](support.unpack(s, 2))
    out[i] = support.show(a) .. " " .. tostring(b)
  end
  return out
end

-- Runs the entry point with no global mime and with the global package
-- replaced by pkg (absent when nil); gives the pcall results and the
-- package table the open left behind.
local function open_with_package(pkg)
  local open = support.opener()
  local ok, result, left
  support.preserving_globals(function()
    rawset(_G, "mime", nil)
    rawset(_G, "package", pkg)
    ok, result = pcall(open)
    left = rawget(_G, "package")
    assert.are.equal(ok and result or nil, rawget(_G, "mime"))
  end)
  return ok, result, left
end

describe("luaopen_morvostrandmime", function()
  it("returns one table, which is also the global mime and package.loaded.mime", function()
    local open = support.opener()
    support.preserving_globals(function()
      rawset(_G, "mime", nil)
      package.loaded.mime = nil
      -- require passes arguments; they stay below the result.
      local n = select("#", open("morvostrandmime", "some/path.so"))
      rawset(_G, "mime", nil)
      local t = open("morvostrandmime", "some/path.so")
      assert.are.equal(1, n)
      assert.is_table(t)
      assert.are.equal(t, rawget(_G, "mime"))
      assert.are.equal(t, package.loaded.mime)
    end)
  end)

  it("fills a new table with the eight functions and _VERSION, and nothing else", function()
    local t = support.fresh()
    local keys = {}
    for k in pairs(t) do keys[#keys + 1] = k end
    table.sort(keys)
    assert.are.same({ "_VERSION", "b64", "dot", "eol", "qp", "qpwrp", "unb64", "unqp", "wrp" }, keys)
    assert.are.equal("MIME 1.0.1", t._VERSION)
    assert.is_nil(getmetatable(t))
    for _, name in ipairs(FUNCTIONS) do
      assert.are.equal("C", debug.getinfo(t[name], "S").what, name)
      assert.is_nil(debug.getupvalue(t[name], 1), name)
    end
  end)

  it("replaces a stale package.loaded.mime when the global mime is gone", function()
    local open = support.opener()
    support.preserving_globals(function()
      local stale = {}
      rawset(_G, "mime", nil)
      package.loaded.mime = stale
      local t = open()
      assert.are_not.equal(stale, t)
      assert.are.equal(t, package.loaded.mime)
      assert.are.equal(t, rawget(_G, "mime"))
    end)
  end)

  it("reuses an existing global mime, keeping its other fields and leaving package.loaded alone", function()
    local open = support.opener()
    support.preserving_globals(function()
      local existing = { extra = "kept", b64 = "old", _VERSION = "old" }
      rawset(_G, "mime", existing)
      package.loaded.mime = nil
      local t = open()
      assert.are.equal(existing, t)
      assert.are.equal("kept", t.extra)
      assert.are.equal("MIME 1.0.1", t._VERSION)
      for _, name in ipairs(FUNCTIONS) do assert.is_function(t[name], name) end
      assert.are.equal("aGVsbG8=", t.b64("hello"))
      assert.is_nil(package.loaded.mime)
    end)
  end)

  it("does not even read package.loaded when it reuses the global mime", function()
    local open = support.opener()
    support.preserving_globals(function()
      local existing = {}
      rawset(_G, "mime", existing)
      rawset(_G, "package", { loaded = "not a table" })
      local ok, t = pcall(open)
      assert.is_true(ok, t)
      assert.are.equal(existing, t)
      assert.are.equal("not a table", rawget(_G, "package").loaded)
    end)
  end)

  it("stores the functions through __newindex and _VERSION raw", function()
    local open = support.opener()
    support.preserving_globals(function()
      local stored, count = {}, 0
      local existing = setmetatable({}, {
        __newindex = function(_, k, v)
          stored[k] = v
          count = count + 1
        end,
      })
      rawset(_G, "mime", existing)
      assert.are.equal(existing, open())
      assert.are.equal(8, count)
      for _, name in ipairs(FUNCTIONS) do assert.is_function(stored[name], name) end
      assert.are.equal("TWFu", stored.b64("Man"))
      assert.is_nil(stored._VERSION)
      assert.are.equal("MIME 1.0.1", rawget(existing, "_VERSION"))
      local raw = {}
      for k in pairs(existing) do raw[#raw + 1] = k end
      assert.are.same({ "_VERSION" }, raw)
    end)
  end)

  it("creates package and package.loaded when they are missing", function()
    for _, case in ipairs{ {}, { pkg = {} } } do
      local ok, t, left = open_with_package(case.pkg)
      assert.is_true(ok, t)
      assert.is_table(left)
      assert.is_table(left.loaded)
      assert.are.equal(t, left.loaded.mime)
      if case.pkg then assert.are.equal(case.pkg, left) end
    end
  end)

  it("raises the name conflict when package.loaded is not a table", function()
    for _, loaded in ipairs{ "loaded", 42, false } do
      local pkg = { loaded = loaded }
      local ok, err, left = open_with_package(pkg)
      assert.is_false(ok, tostring(loaded))
      assert.are.equal(CONFLICT, err)
      assert.are.equal(pkg, left)
      assert.are.equal(loaded, pkg.loaded)
    end
  end)

  it("reports the conflict with the position of a Lua caller", function()
    local open = support.opener()
    local err
    support.preserving_globals(function()
      rawset(_G, "mime", nil)
      rawset(_G, "package", { loaded = 1 })
      local ok
      ok, err = pcall(function()
        local t = open()
        return t
      end)
      assert.is_false(ok)
    end)
    assert.is_truthy(err:match("^[^\n]*module_test%.lua:%d+: name conflict for library `mime'$"), err)
  end)

  it("fails with a Lua error when the global mime is a value that takes no fields", function()
    local open = support.opener()
    for _, value in ipairs{ 42, "text", true } do
      support.preserving_globals(function()
        rawset(_G, "mime", value)
        local ok, err = pcall(open)
        assert.is_false(ok, tostring(value))
        assert.is_string(err)
        assert.are.equal(value, rawget(_G, "mime"))
      end)
    end
  end)

  -- A number whose metatable takes the function stores gets as far as the
  -- _VERSION store; that must end in a Lua error or a return, never in a
  -- crash. A child interpreter runs it, so a crash cannot take this run along.
  it("survives a global mime that takes the stores but is not a table", function()
    local interpreter = arg and arg[-1]
    assert.is_string(interpreter, "the interpreter running busted is unknown")
    local script = os.tmpname()
    local f = assert(io.open(script, "w"))
    f:write(string.format([[
local open = assert(package.loadlib(%q, "luaopen_morvostrandmime"))
debug.setmetatable(0, { __newindex = function() end })
mime = 42
local ok, err = pcall(open)
io.write("returned ", tostring(ok), "\n")
]], support.module_path()))
    f:close()
    local child = io.popen("'" .. interpreter .. "' '" .. script .. "' 2>&1")
    local output = child:read("*a")
    child:close()
    os.remove(script)
    assert.is_truthy(output:match("^returned %a+\n$"), output)
  end)

  it("returns the same table on a second open, with filters giving the same results", function()
    local open = support.opener()
    support.preserving_globals(function()
      rawset(_G, "mime", nil)
      local first = open()
      local before = results_of(first)
      local second = open()
      assert.are.equal(first, second)
      assert.are.equal(first, package.loaded.mime)
      assert.are.equal("MIME 1.0.1", second._VERSION)
      assert.are.same(before, results_of(second))
      -- A table opened from scratch agrees as well.
      assert.are.same(before, results_of(support.fresh()))
    end)
  end)

  it("loads through require", function()
    local saved = package.loaded.morvostrandmime
    support.preserving_globals(function()
      rawset(_G, "mime", nil)
      package.loaded.mime = nil
      package.loaded.morvostrandmime = nil
      local ok, m = pcall(require, "morvostrandmime")
      package.loaded.morvostrandmime = saved
      assert.is_true(ok, m)
      assert.are.equal(m, rawget(_G, "mime"))
      assert.are.equal(m, package.loaded.mime)
      assert.are.equal("MIME 1.0.1", m._VERSION)
      assert.are.equal("aGVsbG8=", m.b64("hello"))
    end)
  end)

  it("loads the reference build that CTest names", function()
    local path = os.getenv("MIME_PLAIN_MODULE")
    local p = support.plain()
    if path and path ~= "" and path ~= support.module_path() then
      assert.is_table(p)
      assert.are.equal("MIME 1.0.1", p._VERSION)
      assert.are.same(results_of(support.fresh()), results_of(p))
    else
      assert.is_nil(p)
    end
  end)
end)
