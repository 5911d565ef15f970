-- The filters' case tables, the call protocol and the registration rules,
-- for the hosts busted does not run on (Lua 5.0 and 5.5, Lua under Wine).
-- Written in the Lua that 5.0 to 5.5 all read: no `#`, no `%`, no string
-- methods, no `...` outside the few helpers compiled for the host below.
--   LUA tests/hosts/run.lua MODULE [PLAIN_MODULE]
-- With PLAIN_MODULE (the build that runs every byte through its step),
-- random streams through every filter must give the same bytes and states
-- from both. Ends with "N passed, N failed"; the exit status is 1 on any failure.

local MODULE, PLAIN = arg and arg[1], arg and arg[2]
if not MODULE then
  io.stderr:write("usage: lua tests/hosts/run.lua MODULE [PLAIN_MODULE]\n")
  os.exit(2)
end

-- This file's folder, for the case tables beside it.
local here = string.gsub(arg[0] or "", "[^/\\]*$", "")
if here == "" then here = "./" end
local CASES = here .. "../cases/"

local V50 = _VERSION == "Lua 5.0"
local compile = loadstring or load
local loadlib = loadlib or package.loadlib
local unpack = table.unpack or unpack
local getn = table.getn

-- What needs `...` or `#` is compiled for the host it runs on.
local pack, caller
if V50 then
  pack = compile("return function(...) return arg end")()
  caller = function(name)
    return compile("return function(m) return function(...) local a, b = m." .. name ..
      "(unpack(arg)) return a, b end end")()
  end
else
  pack = compile("return function(...) return { n = select('#', ...), ... } end")()
  caller = function(name)
    return compile("return function(m) return function(...) local a, b = m." .. name ..
      "(...) return a, b end end")()
  end
  getn = getn or compile("return function(t) return #t end")()
end

local function count(t) return t.n or getn(t) end
local function mod(a, b) return a - math.floor(a / b) * b end
local function call_with(f, args) return f(unpack(args, 1, count(args))) end

-- Report ------------------------------------------------------------------

local passed, failed = 0, 0
local section = ""

local function show(v)
  if type(v) ~= "string" then return tostring(v) end
  local s = string.gsub(v, "[^\32-\126]", function(c) return "\\" .. string.byte(c) end)
  if string.len(s) > 120 then s = string.sub(s, 1, 100) .. "...(" .. string.len(v) .. " bytes)" end
  return '"' .. s .. '"'
end

local function render(r)
  local t = {}
  for i = 1, r.n do t[i] = show(r[i]) end
  return "(" .. table.concat(t, ", ") .. ")"
end

local function check(ok, label, detail)
  if ok then
    passed = passed + 1
  else
    failed = failed + 1
    io.write("FAIL ", section, ": ", label, detail and ("\n     " .. detail) or "", "\n")
  end
  return ok
end

local function same(label, want, got)
  return check(want == got, label, "want " .. show(want) .. ", got " .. show(got))
end

-- Opening the module ------------------------------------------------------

local function opener(path)
  local open, err = loadlib(path, "luaopen_morvostrandmime")
  if not open then
    io.write("cannot load ", path, ": ", tostring(err), "\n0 passed, 1 failed\n")
    os.exit(1)
  end
  return open
end

local G = getfenv and getfenv(0) or _G or _ENV

-- Runs fn with the global mime and package put back afterwards.
local function preserving(fn)
  local mime_was, package_was = rawget(G, "mime"), rawget(G, "package")
  local loaded_was = package_was and package_was.loaded and package_was.loaded.mime
  local ok, err = pcall(fn)
  rawset(G, "package", package_was)
  if package_was and package_was.loaded then package_was.loaded.mime = loaded_was end
  rawset(G, "mime", mime_was)
  if not ok then check(false, "error", tostring(err)) end
end

local function fresh(path)
  local t
  preserving(function()
    rawset(G, "mime", nil)
    t = opener(path)()
  end)
  return t
end

local mime = fresh(MODULE)
local NAMES = { "dot", "b64", "eol", "qp", "qpwrp", "unb64", "unqp", "wrp" }
local callers = {}
for _, name in ipairs(NAMES) do callers[name] = caller(name)(mime) end

local function describe_call(name, args)
  local t = {}
  for i = 1, count(args) do t[i] = show(args[i]) end
  return name .. "(" .. table.concat(t, ", ") .. ")"
end

local function load_cases(name)
  local chunk, err = loadfile(CASES .. name .. ".lua")
  if not chunk then error(err) end
  return chunk()
end

-- Streaming ---------------------------------------------------------------

local function stream_codec(f, pieces, a3)
  local out, carry = {}, ""
  for i = 1, count(pieces) do
    local text
    text, carry = f(carry, pieces[i], a3)
    out[i] = text
  end
  table.insert(out, f(carry, nil, a3) or "")
  return table.concat(out)
end

local function stream_line(f, state, pieces, a3)
  local out = {}
  for i = 1, count(pieces) do
    local text
    text, state = f(state, pieces[i], a3)
    out[i] = text
  end
  return table.concat(out), state
end

-- Every cut of s in two, and in three while s is short.
local function cuts(s)
  local all, n = {}, string.len(s)
  for i = 0, n do
    table.insert(all, { string.sub(s, 1, i), string.sub(s, i + 1) })
    if n <= 12 then
      for j = i, n do
        table.insert(all, { string.sub(s, 1, i), string.sub(s, i + 1, j), string.sub(s, j + 1) })
      end
    end
  end
  return all
end

-- A line filter's case: one call, then every cut of the chunk from the same state.
local function line_case(name, state, s, a3, out, after)
  local f = mime[name]
  local label = name .. "(" .. show(state) .. ", " .. show(s) .. ", " .. show(a3) .. ")"
  local got, got_after = f(state, s, a3)
  same(label, out, got)
  same(label .. " state", after, got_after)
  local all = cuts(s)
  local bad = nil
  for i = 1, count(all) do
    local text, st = stream_line(f, state, all[i], a3)
    if text ~= out or st ~= after then bad = table.concat(all[i], "|") break end
  end
  check(bad == nil, label .. " in pieces", bad and ("cut " .. show(bad)))
end

-- Deterministic pseudo-random numbers, as the busted suites draw them.
local function rng(seed)
  local state = mod(seed, 2147483647)
  if state <= 0 then state = state + 2147483646 end
  return function(lo, hi)
    state = mod(state * 16807, 2147483647)
    return lo + mod(state, hi - lo + 1)
  end
end

local function random_bytes(rand, n, alphabet)
  local t = {}
  local k = alphabet and string.len(alphabet)
  for i = 1, n do
    if alphabet then
      local j = rand(1, k)
      t[i] = string.sub(alphabet, j, j)
    else
      t[i] = string.char(rand(0, 255))
    end
  end
  return table.concat(t)
end

local function random_pieces(rand, s, max)
  local pieces, i, n = {}, 1, string.len(s)
  while i <= n do
    local k = rand(0, max)
    table.insert(pieces, string.sub(s, i, i + k - 1))
    i = i + k
  end
  return pieces
end

-- Registration ------------------------------------------------------------

section = "registration"
do
  local open = opener(MODULE)
  local CONFLICT = "name conflict for library `mime'"

  -- A new table: the eight functions and _VERSION, nothing else, recorded
  -- as the global mime and in package.loaded.
  preserving(function()
    rawset(G, "mime", nil)
    local r = pack(open("morvostrandmime", "some/path"))
    local t = r[1]
    same("one result", 1, r.n)
    same("a table", "table", type(t))
    check(rawget(G, "mime") == t, "the global mime is the table")
    check(package and package.loaded and package.loaded.mime == t, "package.loaded.mime is the table")
    local keys = 0
    for _ in pairs(t) do keys = keys + 1 end
    same("nine fields", 9, keys)
    for _, name in ipairs(NAMES) do same(name .. " is a function", "function", type(t[name])) end
    same("_VERSION", "MIME 1.0.1", rawget(t, "_VERSION"))
  end)

  -- package and package.loaded are made when missing.
  preserving(function()
    rawset(G, "mime", nil)
    rawset(G, "package", nil)
    local t = open()
    local pkg = rawget(G, "package")
    check(type(pkg) == "table" and type(pkg.loaded) == "table" and pkg.loaded.mime == t,
      "package.loaded made with mime in it")
  end)

  -- package.loaded that is not a table: the name conflict, and no global mime.
  local conflicts = { "x", 1, false }
  for i = 1, 3 do
    preserving(function()
      rawset(G, "mime", nil)
      rawset(G, "package", { loaded = conflicts[i] })
      local ok, err = pcall(open)
      check(not ok and string.find(tostring(err), CONFLICT, 1, true) ~= nil,
        "conflict with package.loaded = " .. show(conflicts[i]), tostring(err))
      check(rawget(G, "mime") == nil, "no global mime after the conflict")
    end)
  end

  -- An existing global mime keeps its other fields; package.loaded is not written.
  preserving(function()
    local mine = { keep = 1, b64 = false }
    local loaded = { mime = "untouched" }
    rawset(G, "mime", mine)
    rawset(G, "package", { loaded = loaded })
    local t = open()
    check(t == mine, "the existing table is returned")
    same("its field kept", 1, mine.keep)
    same("b64 replaced", "function", type(mine.b64))
    same("package.loaded.mime not written", "untouched", loaded.mime)
  end)

  -- __newindex sees the function stores; _VERSION goes in raw.
  preserving(function()
    local seen = {}
    local mine = setmetatable({}, { __newindex = function(t, k, v) seen[k] = true rawset(t, k, v) end })
    rawset(G, "mime", mine)
    open()
    for _, name in ipairs(NAMES) do check(seen[name], name .. " stored through __newindex") end
    check(not seen._VERSION and rawget(mine, "_VERSION") == "MIME 1.0.1", "_VERSION stored raw")
  end)

  -- A second open gives the same table and the same results.
  preserving(function()
    rawset(G, "mime", nil)
    local a = open()
    local before = { a.b64("hello"), a.qp("a=b \r\n"), a.wrp(3, "abcdefg", 4), a.dot(2, ".a") }
    local b = open()
    check(a == b, "the same table on a second open")
    local after = { b.b64("hello"), b.qp("a=b \r\n"), b.wrp(3, "abcdefg", 4), b.dot(2, ".a") }
    for i = 1, 4 do same("result " .. i .. " after a second open", before[i], after[i]) end
  end)

  if V50 then
    -- 5.0 records a new mime in the environment of require, where its
    -- loader keeps package.loaded.
    preserving(function()
      local env = { package = { loaded = {} } }
      local require_was = rawget(G, "require")
      local stand_in = function() end
      setfenv(stand_in, env)
      rawset(G, "require", stand_in)
      rawset(G, "mime", nil)
      rawset(G, "package", nil)
      local ok, t = pcall(open)
      rawset(G, "require", require_was)
      check(ok and env.package.loaded.mime == t, "recorded in the environment of require", tostring(t))
      check(rawget(G, "package") == nil, "the global package left alone")
      check(ok and rawget(G, "mime") == t, "the global mime set")
    end)
  else
    -- Later hosts load C modules through require as well.
    preserving(function()
      rawset(G, "mime", nil)
      package.loaded.morvostrandmime = nil
      local cpath_was = package.cpath
      package.cpath = string.gsub(MODULE, "[^/\\]*$", "") .. "?" .. string.gsub(MODULE, "^.*[/\\][^.]*", "")
      local ok, t = pcall(require, "morvostrandmime")
      package.cpath = cpath_was
      package.loaded.morvostrandmime = nil
      check(ok and type(t) == "table" and t.b64 and t.b64("abc") == "YWJj", "require loads it", tostring(t))
    end)
  end
end

-- The call protocol -------------------------------------------------------

section = "protocol"
do
  local P = load_cases("protocol")
  local function each_shape(names, shapes, extra)
    for _, name in ipairs(names) do
      local all = {}
      for _, s in ipairs(shapes) do table.insert(all, s) end
      for _, s in ipairs(extra[name] or {}) do table.insert(all, s) end
      for _, args in ipairs(all) do
        local r = pack(call_with(mime[name], args))
        same(describe_call(name, args) .. " gives two results", 2, r.n)
      end
    end
  end
  each_shape({ "b64", "unb64", "qp", "unqp" }, P.shapes.codec, P.shapes.codec_extra)
  each_shape({ "wrp", "qpwrp", "eol", "dot" }, P.shapes.state, P.shapes.line_extra)

  for _, c in ipairs(P.calls) do
    local got = render(pack(call_with(mime[c[1]], c[2])))
    same(describe_call(c[1], c[2]), render(pack(c[3], c[4])), got)
  end

  for _, c in ipairs(P.errors) do
    local label = describe_call(c[1], c[2])
    local r = pack(pcall(callers[c[1]], unpack(c[2], 1, count(c[2]))))
    local err = tostring(r[2])
    local _, _, pos, fname, msg = string.find(err, "bad argument #(%d+) to [`']([^']*)' %((.*)%)$")
    if check(not r[1] and pos ~= nil, label .. " raises a host argument error", err) then
      same(label .. " position", tostring(c[3]), pos)
      local n = string.len(c[1])
      check(fname == c[1] or string.sub(fname, -n - 1) == "." .. c[1], label .. " names " .. c[1], err)
      same(label .. " message", c[4], msg)
    end
  end
end

-- Each filter's cases -----------------------------------------------------

section = "base64"
do
  local B = load_cases("base64")
  for _, v in ipairs(B.vectors) do
    local raw, text = v[1], v[2]
    same("b64 " .. show(raw), text ~= "" and text or nil, (mime.b64(raw)))
    same("unb64 " .. show(text), raw ~= "" and raw or nil, (mime.unb64(text)))
    for cut = 0, string.len(raw) do
      same("b64 " .. show(raw) .. " cut at " .. cut, text,
        stream_codec(mime.b64, { string.sub(raw, 1, cut), string.sub(raw, cut + 1) }))
    end
    for cut = 0, string.len(text) do
      same("unb64 " .. show(text) .. " cut at " .. cut, raw,
        stream_codec(mime.unb64, { string.sub(text, 1, cut), string.sub(text, cut + 1) }))
    end
  end
  for _, c in ipairs(B.calls) do
    same(describe_call(c[1], c[2]), render(pack(c[3], c[4])), render(pack(call_with(mime[c[1]], c[2]))))
  end
end

section = "qp"
do
  local Q = load_cases("qp")
  local function finals(name, list, marker, marked)
    for _, c in ipairs(list) do
      local want = c[2]
      if marked then want = string.gsub(want, "@", marked) end
      local label = name .. "(" .. show(c[1]) .. ", nil, " .. show(marker) .. ")"
      local r = pack(mime[name](c[1], nil, marker))
      same(label, render(pack(want ~= "" and want or nil, nil)), render(r))
      -- every cut of the input in two gives the same text
      for cut = 0, string.len(c[1]) do
        local text = stream_codec(mime[name], { string.sub(c[1], 1, cut), string.sub(c[1], cut + 1) }, marker)
        if text ~= want then same(label .. " cut at " .. cut, want, text) break end
      end
    end
  end
  finals("qp", Q.qp)
  finals("unqp", Q.unqp)
  local markers = { "\r\n", "\n", "", "X\0Y", string.rep("-", 100) }
  for i = 1, 5 do
    local m = markers[i]
    local _, _, written = string.find(m, "^([^%z]*)")
    finals("qp", Q.qp_marker, m, written)
  end
end

section = "wrap"
do
  local W = load_cases("wrap")
  for _, c in ipairs(W.wrp) do line_case("wrp", c[1], c[2], c[3], c[4], c[5]) end
  for _, c in ipairs(W.qpwrp) do line_case("qpwrp", c[1], c[2], c[3], c[4], c[5]) end
  for _, list in ipairs({ { "wrp", W.wrp_end }, { "qpwrp", W.qpwrp_end } }) do
    for _, c in ipairs(list[2]) do
      local label = list[1] .. "(" .. show(c[1]) .. ", nil, " .. show(c[2]) .. ")"
      same(label, render(pack(c[3], c[4])), render(pack(mime[list[1]](c[1], nil, c[2]))))
    end
  end
end

section = "eol"
do
  local E = load_cases("eol")
  for _, c in ipairs(E.eol) do line_case("eol", c[1], c[2], c[3], c[4], c[5]) end
  for _, c in ipairs(E.runs) do
    line_case("eol", 0, c[1], nil, string.rep("\r\n", c[2]), c[3])
    line_case("eol", 0, "x" .. c[1] .. "y", "<>", "x" .. string.rep("<>", c[2]) .. "y", 0)
  end
end

section = "dot"
do
  local D = load_cases("dot")
  for _, c in ipairs(D.dot) do line_case("dot", c[1], c[2], nil, c[3], c[4]) end
end

-- Large outputs and streams: the same bytes whatever the pieces ------------

section = "streams"
do
  local rand = rng(11)
  local TEXT = string.rep("abcdefghijklmnopqrstuvwxyz ", 8) .. "\r\n=\t.\0\200\255\r\n."
  local sizes = { 0, 1, 3, 511, 512, 513, 1500, 9000, 70000 }
  for _, n in ipairs(sizes) do
    local s = random_bytes(rand, n, rand(0, 1) == 0 and TEXT or nil)
    local whole = mime.b64(s) or ""
    same("unb64 of b64 over " .. n .. " bytes", s, stream_codec(mime.unb64, random_pieces(rand, whole, 700)))
    same("b64 in pieces, " .. n .. " bytes", whole, stream_codec(mime.b64, random_pieces(rand, s, 700)))
    local q = mime.qp(s) or ""
    same("qp in pieces, " .. n .. " bytes", q, stream_codec(mime.qp, random_pieces(rand, s, 700)))
    same("unqp of qp, " .. n .. " bytes", mime.unqp(q) or "", stream_codec(mime.unqp, random_pieces(rand, q, 700)))
    local w, room = mime.wrp(76, whole)
    local w2, room2 = stream_line(mime.wrp, 76, random_pieces(rand, whole, 700))
    check(w == w2 and room == room2, "wrp in pieces, " .. n .. " bytes")
    local e, pend = mime.eol(0, s, "\n")
    local e2, pend2 = stream_line(mime.eol, 0, random_pieces(rand, s, 700), "\n")
    check(e == e2 and pend == pend2, "eol in pieces, " .. n .. " bytes")
  end
end

-- Against the build that runs every byte through its step -----------------

if PLAIN then
  section = "plain"
  local plain = fresh(PLAIN)
  local rand = rng(12)
  local ALPHABETS = {
    false,
    "   \t\t\r\r\r\r\n\n\n===0123456789ABCDEFabcdefxz~\0\127\128\255",
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=\r\n",
    string.rep("abcdefghijklmnopqrstuvwxyz", 20) .. "\r\n.\r\n=\0\200",
    "\r\n.",
  }
  local LONG = string.rep("<%>", 40)
  local MARKERS = { "\r\n", "\n", "", "X\0Y", LONG, string.rep("M", 9000) }
  local function codec_both(name, s, max, marker, label)
    local pieces = random_pieces(rand, s, max)
    local a = stream_codec(mime[name], pieces, marker)
    local b = stream_codec(plain[name], pieces, marker)
    if check(a == b, label) then return end
    local i = 1
    while string.sub(a, i, i) == string.sub(b, i, i) do i = i + 1 end
    io.write("     first difference at byte ", i, "\n")
  end
  local function line_both(name, state, s, max, a3, label)
    local pieces = random_pieces(rand, s, max)
    local a, sa = stream_line(mime[name], state, pieces, a3)
    local b, sb = stream_line(plain[name], state, pieces, a3)
    check(a == b and sa == sb, label, "states " .. show(sa) .. " and " .. show(sb))
  end
  for round = 1, 200 do
    local alphabet = ALPHABETS[rand(1, 5)] or nil
    local n = ({ 0, 5, 64, 600, 5000, 40000 })[rand(1, 6)]
    local s = random_bytes(rand, n, alphabet)
    local max = ({ 3, 40, 700, 70000 })[rand(1, 4)]
    local label = "round " .. round .. ", " .. n .. " bytes, pieces up to " .. max
    codec_both("b64", s, max, nil, "b64 " .. label)
    codec_both("unb64", s, max, nil, "unb64 " .. label)
    codec_both("unqp", s, max, nil, "unqp " .. label)
    local marker = MARKERS[rand(1, 6)]
    codec_both("qp", s, max, marker, "qp " .. label .. ", marker of " .. string.len(marker))
    local length = ({ 76, 1, 4, 9, 1000 })[rand(1, 5)]
    line_both("wrp", rand(-2, length), s, max, length, "wrp " .. label .. ", length " .. length)
    line_both("qpwrp", rand(-2, length), s, max, length, "qpwrp " .. label .. ", length " .. length)
    line_both("eol", ({ 0, 10, 13 })[rand(1, 3)], s, max, marker, "eol " .. label)
    line_both("dot", rand(0, 2), s, max, nil, "dot " .. label)
  end
end

io.write(passed, " passed, ", failed, " failed\n")
if failed > 0 then os.exit(1) end
