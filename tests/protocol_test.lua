-- The calling convention the eight filters share: how many results, what a
-- missing or empty chunk means, the order in which arguments are read (and
-- so which bad argument is reported), and how state numbers are converted.
local support = require "tests.support"
local CASES = require "tests.cases.protocol"

local show = support.show
local mime = support.fresh()
local CODECS = { "b64", "unb64", "qp", "unqp" }
local LINE_FILTERS = { "wrp", "qpwrp", "eol", "dot" }
local INT32_MAX, INT32_MIN = 2147483647, -2147483648
local NAN = 0 / 0

local pack, render = support.pack, support.render

-- Calls mime.<name> from Lua code that indexes the field by name and is not
-- a tail call, so every host can name the function in its argument errors.
local callers = {}
for _, name in ipairs{ "b64", "unb64", "qp", "unqp", "wrp", "qpwrp", "eol", "dot" } do
  local chunk = (loadstring or load)(
    "local m = ... return function(...) local a, b = m." .. name .. "(...) return a, b end", "=" .. name)
  callers[name] = chunk(mime)
end

-- Arguments with explicit nils: call(name, n, ...) passes exactly n of them.
local function call(name, args) return pack(mime[name](support.unpack(args, 1, args.n or #args))) end

local function describe_call(name, args)
  local t = {}
  for i = 1, args.n or #args do
    local v = args[i]
    t[i] = type(v) == "string" and show(v) or tostring(v)
  end
  return name .. "(" .. table.concat(t, ", ") .. ")"
end

describe("filter call protocol", function()
  it("gives exactly two results in every call shape", function()
    local shapes = CASES.shapes
    local function each(names, shapes, extra)
      for _, name in ipairs(names) do
        local all = {}
        for _, s in ipairs(shapes) do all[#all + 1] = s end
        for _, s in ipairs(extra[name] or {}) do all[#all + 1] = s end
        for _, args in ipairs(all) do
          local r = call(name, args)
          assert.are.equal(2, r.n, describe_call(name, args) .. " gave " .. render(r))
        end
      end
    end
    each(CODECS, shapes.codec, shapes.codec_extra)
    each(LINE_FILTERS, shapes.state, shapes.line_extra)
  end)

  it("ends a codec stream on a missing or nil first argument without reading argument 2", function()
    for _, name in ipairs(CODECS) do
      for _, args in ipairs{ { n = 0 }, { n = 1, nil }, { n = 2, nil, {} }, { n = 2, nil, 42 }, { n = 2, nil, "abc" } } do
        local r = call(name, args)
        assert.are.equal("(nil, nil)", render(r), describe_call(name, args))
      end
    end
  end)

  local cases = CASES.calls

  it("gives the expected results at the edges", function()
    for _, c in ipairs(cases) do
      local want = pack(c[3], c[4])
      assert.are.equal(render(want), render(call(c[1], c[2])), describe_call(c[1], c[2]))
    end
  end)

  it("returns state numbers as integers on hosts that have them", function()
    if not math.type then
      -- Every number is a float here; nothing to tell apart.
      assert.are.equal("76", tostring(select(2, mime.wrp(76))))
      return
    end
    for _, c in ipairs(cases) do
      if type(c[4]) == "number" then
        local r = call(c[1], c[2])
        assert.are.equal("integer", math.type(r[2]), describe_call(c[1], c[2]))
      end
    end
  end)

  -- Reduced states behave as the integer they were reduced to.
  it("treats NaN and huge states and lengths like their converted values", function()
    local text = "ab=3Dcd\r\nef.\r\n.g\rh" .. ("x"):rep(20)
    local pairs_of = {
      { "wrp", { NAN, text, 4 }, { 0, text, 4 } },
      { "wrp", { -1e300, text, 4 }, { INT32_MIN, text, 4 } },
      { "wrp", { 1e300, text, 4 }, { INT32_MAX, text, 4 } },
      { "wrp", { 2, text, NAN }, { 2, text, 0 } },
      { "wrp", { 2, text, -1e300 }, { 2, text, INT32_MIN } },
      { "wrp", { 2, text, 1e300 }, { 2, text, INT32_MAX } },
      { "qpwrp", { NAN, text, 5 }, { 0, text, 5 } },
      { "qpwrp", { -1e300, text, 5 }, { INT32_MIN, text, 5 } },
      { "qpwrp", { 3, text, -math.huge }, { 3, text, INT32_MIN } },
      { "qpwrp", { 3, text, math.huge }, { 3, text, INT32_MAX } },
      { "eol", { NAN, "\n" .. text }, { 0, "\n" .. text } },
      { "eol", { 1e300, "\n" .. text }, { INT32_MAX, "\n" .. text } },
      { "eol", { 13.5, "\n" .. text }, { 13, "\n" .. text } },
      { "dot", { NAN, "." .. text }, { 0, "." .. text } },
      { "dot", { 2.7, "." .. text }, { 2, "." .. text } },
      { "dot", { -1e300, "." .. text }, { INT32_MIN, "." .. text } },
    }
    for _, c in ipairs(pairs_of) do
      assert.are.equal(render(call(c[1], c[3])), render(call(c[1], c[2])), describe_call(c[1], c[2]))
    end
  end)

  -- name, arguments, position named, message inside the parentheses.
  local errors = CASES.errors

  it("reports bad arguments with the host's messages, in reading order", function()
    for _, c in ipairs(errors) do
      local name, args = c[1], c[2]
      local label = describe_call(name, args)
      local ok, err = pcall(callers[name], support.unpack(args, 1, args.n or #args))
      assert.is_false(ok, label)
      local pos, fname, msg = tostring(err):match("bad argument #(%d+) to '([^']*)' %((.*)%)$")
      assert.are.equal(tostring(c[3]), pos, label .. ": " .. tostring(err))
      assert.is_truthy(fname == name or fname:sub(-#name - 1) == "." .. name, label .. ": " .. err)
      assert.are.equal(c[4], msg, label)
    end
  end)

  it("accepts numeric strings where a number is read", function()
    assert.are.equal(render(pack("", 10)), render(pack(mime.wrp("10", ""))))
    assert.are.equal(render(pack("\r\n", 5)), render(pack(mime.wrp("0", nil, "5"))))
  end)
end)

-- Each line filter's state conversions, integer states and argument errors,
-- and the codecs' argument checks, filter by filter.
describe("filter states and arguments", function()
  local same = support.same

  describe("dot", function()
    -- A result above INT32_MAX (from a negative state) saturates when it is
    -- passed back in, so these go one call at a time.
    it("truncates the state toward zero and saturates at 32 bits, returned unsigned", function()
      for _, c in ipairs{
        { 1.9, 1 }, { -3.9, 4294967293 }, { -1, 4294967295 }, { 0 / 0, 0 },
        { 2 ^ 31, 2147483647 }, { 4294967295, 2147483647 }, { 2 ^ 32 + 2, 2147483647 },
        { -2 ^ 31, 2147483648 }, { -2 ^ 31 - 1, 2147483648 },
        { 1e300, 2147483647 }, { -1e300, 2147483648 }, { -math.huge, 2147483648 },
      } do
        local out, st = mime.dot(c[1], "")
        local label = "dot(" .. tostring(c[1]) .. ', "")'
        same(label, "", out)
        assert.are.equal(c[2], st, label)
      end
    end)

    it("returns the state as an integer on hosts with an integer subtype", function()
      if not math.type then return end
      assert.are.equal("integer", math.type(select(2, mime.dot(2, "a\r"))))
      assert.are.equal("integer", math.type(select(2, mime.dot(-1, ""))))
      assert.are.equal("integer", math.type(select(2, mime.dot(0))))
    end)

    it("reports bad arguments with the host's messages, in order", function()
      for _, c in ipairs{
        { function() mime.dot() end, 1, "number expected, got no value" },
        { function() mime.dot(nil, ".") end, 1, "number expected, got nil" },
        { function() mime.dot("x", ".") end, 1, "number expected, got string" },
        { function() mime.dot({}, {}) end, 1, "number expected, got table" },
        { function() mime.dot(2, {}) end, 2, "string expected, got table" },
        { function() mime.dot(2, true) end, 2, "string expected, got boolean" },
      } do
        local pos, name, reason = support.bad_argument(c[1])
        assert.are.equal(c[2], pos)
        assert.are.equal(c[3], reason)
        assert.is_true(support.names(name, "dot"), name)
      end
    end)
  end)

  describe("eol", function()

    it("truncates the pending byte toward zero and saturates at 32 bits", function()
      for _, c in ipairs{
        { 13.9, 13 }, { -3.9, -3 }, { -1, -1 }, { 0 / 0, 0 },
        { 2 ^ 31, INT32_MAX }, { -2 ^ 31 - 1, INT32_MIN }, { 2 ^ 32 + 10, INT32_MAX },
        { 1e300, INT32_MAX }, { -1e300, INT32_MIN }, { math.huge, INT32_MAX },
      } do
        local out, pending = mime.eol(c[1], "")
        local label = "eol(" .. tostring(c[1]) .. ', "")'
        same(label, "", out)
        assert.are.equal(c[2], pending, label)
      end
    end)

    it("returns the state as an integer on hosts with an integer subtype", function()
      if not math.type then return end
      assert.are.equal("integer", math.type(select(2, mime.eol(0, "a\r"))))
      assert.are.equal("integer", math.type(select(2, mime.eol(10.5, ""))))
      assert.are.equal("integer", math.type(select(2, mime.eol(13))))
    end)

    it("reports bad arguments with the host's messages, in order", function()
      for _, c in ipairs{
        { function() mime.eol() end, 1, "number expected, got no value" },
        { function() mime.eol("x", "a") end, 1, "number expected, got string" },
        { function() mime.eol({}, {}, {}) end, 1, "number expected, got table" },
        { function() mime.eol(0, {}) end, 2, "string expected, got table" },
        { function() mime.eol(0, {}, {}) end, 2, "string expected, got table" },
        { function() mime.eol(0, "a", {}) end, 3, "string expected, got table" },
        { function() mime.eol(0, nil, {}) end, 3, "string expected, got table" },   -- end of input too
        { function() mime.eol(0, nil, true) end, 3, "string expected, got boolean" },
      } do
        local pos, name, reason = support.bad_argument(c[1])
        assert.are.equal(c[2], pos)
        assert.are.equal(c[3], reason)
        assert.is_true(support.names(name, "eol"), name)
      end
    end)
  end)

  describe("wrp and qpwrp", function()

    it("truncate room and length toward zero and saturate at 32 bits", function()
      for _, fname in ipairs{ "wrp", "qpwrp" } do
        local f = mime[fname]
        for _, c in ipairs{
          { 3.9, 3 }, { -3.9, -3 }, { -1, -1 }, { 0 / 0, 0 },
          { 2 ^ 31, INT32_MAX }, { -2 ^ 31, INT32_MIN }, { -2 ^ 31 - 1, INT32_MIN },
          { 2 ^ 32 + 5, INT32_MAX }, { 4294967301, INT32_MAX }, { -(2 ^ 32) - 5, INT32_MIN },
          { 1e300, INT32_MAX }, { -1e300, INT32_MIN }, { math.huge, INT32_MAX }, { -math.huge, INT32_MIN },
        } do
          local out, room = f(c[1], "")
          same(fname .. "(" .. tostring(c[1]) .. ', "")', "", out)
          assert.are.equal(c[2], room, fname .. "(" .. tostring(c[1]) .. ', "")')
        end
        -- a length reduced modulo 2^32 would be 3 and leave 1
        local out, room = f(0, "ab", 2 ^ 32 + 3)
        assert.are.equal(fname == "wrp" and "\r\nab" or "=\r\nab", out)
        assert.are.equal(INT32_MAX - 2, room)
      end
    end)

    it("return the state as an integer on hosts with an integer subtype", function()
      if not math.type then return end
      for _, fname in ipairs{ "wrp", "qpwrp" } do
        assert.are.equal("integer", math.type(select(2, mime[fname](76.5, "abc"))))
        assert.are.equal("integer", math.type(select(2, mime[fname](76, ""))))
        assert.are.equal("integer", math.type(select(2, mime[fname](76))))
      end
    end)

    it("take the host's numeric strings and numbers as it converts them", function()
      for _, fname in ipairs{ "wrp", "qpwrp" } do
        local out, room = mime[fname]("5", 123, "5")
        assert.are.equal("123", out)
        assert.are.equal(2, room)
      end
    end)

    it("report bad arguments with the host's messages, in order", function()
      for _, fname in ipairs{ "wrp", "qpwrp" } do
        local f = mime[fname]
        for _, c in ipairs{
          { function() f() end, 1, "number expected, got no value" },
          { function() f(nil, "x") end, 1, "number expected, got nil" },
          { function() f("abc", "x") end, 1, "number expected, got string" },
          { function() f({}, {}, {}) end, 1, "number expected, got table" },
          { function() f(76, {}) end, 2, "string expected, got table" },
          { function() f(76, true, {}) end, 2, "string expected, got boolean" },
          { function() f(76, "x", {}) end, 3, "number expected, got table" },
          { function() f(76, nil, {}) end, 3, "number expected, got table" },   -- end of input too
          { function() f(76, nil, "abc") end, 3, "number expected, got string" },
        } do
          local pos, _, reason = support.bad_argument(c[1])
          assert.are.equal(c[2], pos)
          assert.are.equal(c[3], reason)
        end
      end
      -- called as a field, the host names the function after it
      local pos, name = support.bad_argument(function() mime.wrp(76, nil, {}) end)
      assert.are.equal(3, pos)
      assert.is_true(support.names(name, "wrp"), name)
      pos, name = support.bad_argument(function() mime.qpwrp(76, nil, {}) end)
      assert.are.equal(3, pos)
      assert.is_true(support.names(name, "qpwrp"), name)
    end)
  end)

  describe("qp and unqp", function()
    local qp, unqp = mime.qp, mime.unqp

    local two = support.two

    -- A host error for argument n of fname, about a string expected.
    local function arg_error(label, n, fname, fn)
      local pos, name, reason = support.bad_argument(fn)
      assert.are.equal(n, pos, label)
      assert.is_true(reason:find("^string expected") ~= nil, label .. ": " .. reason)
      assert.is_true(support.names(name, fname), label .. ": " .. name)
    end


    it("check their arguments in reading order", function()
      local t, f = {}, function() end
      -- qp reads 1, then 3, then tests 1 for nil; 2 only after 1 is encoded
      arg_error("qp(nil, nil, {})", 3, "qp", function() local r = qp(nil, nil, t) return r end)
      arg_error("qp(nil, {}, {})", 3, "qp", function() local r = qp(nil, t, t) return r end)
      arg_error("qp('a', {}, {})", 3, "qp", function() local r = qp("a", t, t) return r end)
      arg_error("qp({}, nil, {})", 1, "qp", function() local r = qp(t, nil, t) return r end)
      arg_error("qp({}, {})", 1, "qp", function() local r = qp(t, t) return r end)
      arg_error("qp(true)", 1, "qp", function() local r = qp(true) return r end)
      arg_error("qp('a', {})", 2, "qp", function() local r = qp("a", t) return r end)
      arg_error("qp('', f)", 2, "qp", function() local r = qp("", f) return r end)
      arg_error("unqp({})", 1, "unqp", function() local r = unqp(t) return r end)
      arg_error("unqp({}, {})", 1, "unqp", function() local r = unqp(t, t) return r end)
      arg_error("unqp('a', {})", 2, "unqp", function() local r = unqp("a", t) return r end)
      arg_error("unqp('', f)", 2, "unqp", function() local r = unqp("", f) return r end)
      -- what is not read is not checked
      for _, c in ipairs {
        { "qp()", function() return qp() end },
        { "qp(nil, {})", function() return qp(nil, t) end },
        { "unqp()", function() return unqp() end },
        { "unqp(nil, {})", function() return unqp(nil, t) end },
        { "unqp(nil, nil, {})", function() return unqp(nil, nil, t) end },
      } do
        local out, rest = two(c[2]())
        same(c[1], nil, out); same(c[1] .. " second", nil, rest)
      end
      local out, rest = two(unqp("a\r\n", nil, t))
      same("unqp ignores argument 3", "a\r\n", out); same("unqp ignores argument 3, second", nil, rest)
      same("qp reads a number as a string", "12", qp(12))
      same("unqp reads a number as a string", "61", unqp(61))
    end)
  end)

  -- The result is then the chunk itself: on hosts that do not intern long
  -- strings, a copy per call would add up to the bytes below. (A chunk's
  -- worst case must fit the buffer's own block, 1 KiB on 5.4: qp's is 5
  -- bytes a byte.)
  it("makes no new string for a chunk it leaves as it was", function()
    local text = ("plain words, no dot to stuff and no line end, "):rep(5):sub(1, 188) .. "at its end."
    local cases = {
      { "dot", function(s) return mime.dot(2, s) end },
      { "wrp", function(s) return mime.wrp(1000, s) end },
      { "qpwrp", function(s) return mime.qpwrp(1000, s) end },
      { "eol", function(s) return mime.eol(0, s) end },
      { "unqp", function(s) return mime.unqp(s) end },
      { "unqp, empty carry", function(s) return mime.unqp("", s) end },
      { "qp, empty second chunk", function(s) return mime.qp(s, "") end },
    }
    local calls = 200
    local function call_times(f, n)
      for _ = 1, n do f(text) end
    end
    for _, c in ipairs(cases) do
      support.same(c[1], text, (c[2](text)))
      -- LuaJIT's traces live in the heap it counts: the loop compiles its
      -- trace for this filter here, not while it is measured.
      call_times(c[2], calls)
      collectgarbage("collect")
      collectgarbage("stop")
      local before = collectgarbage("count")
      call_times(c[2], calls)
      local grown = (collectgarbage("count") - before) * 1024
      collectgarbage("restart")
      assert(grown < calls * #text / 10, ("%s: %d bytes for %d calls"):format(c[1], grown, calls))
    end
  end)
end)
