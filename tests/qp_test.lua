-- qp and unqp: the quoted-printable rules, one call at a time and streamed in chunks.
local support = require "tests.support"
local CASES = require "tests.cases.qp"
local show = support.show
local same = support.same

local mime = support.fresh()
local qp, unqp = mime.qp, mime.unqp

local two = support.two

local function esc(b) return ("=%02X"):format(b) end

local function is_literal(b) return b >= 33 and b <= 126 and b ~= 61 end

-- The bytes the encoder still holds after s: a CR waits for the byte after
-- it, a blank for the two after it.
local function qp_held(s)
  local i, n = 1, #s
  while i <= n do
    local c = s:sub(i, i)
    if c == "\r" then
      if i == n then return s:sub(i) end
      i = i + (s:sub(i + 1, i + 1) == "\n" and 2 or 1)
    elseif c == " " or c == "\t" then
      if i + 2 > n then return s:sub(i) end
      i = i + (s:sub(i + 1, i + 2) == "\r\n" and 3 or 1)
    else
      i = i + 1
    end
  end
  return ""
end

-- The decoder's units are a CR and the byte after it, "=" and the two
-- after it, or any other single byte; an unfinished one is held.
local function unqp_held(s)
  local i, n = 1, #s
  while i <= n do
    local c = s:sub(i, i)
    local need = (c == "\r" and 2) or (c == "=" and 3) or 1
    if i + need - 1 > n then return s:sub(i) end
    i = i + need
  end
  return ""
end

-- The final call: the whole text, or nil for an empty one.
local function final(label, f, input, want, marker)
  local out, rest = two(f(input, nil, marker))
  same(label .. " (final)", want ~= "" and want or nil, out)
  same(label .. " (final, second result)", nil, rest)
end

-- Cut input at every point; each call's carry must be the bytes held so
-- far, and the pieces must join to the text of one call.
local function splits(label, f, held, input, want, marker)
  final(label, f, input, want, marker)
  for cut = 0, #input do
    local a, b = input:sub(1, cut), input:sub(cut + 1)
    local at = label .. " cut " .. cut
    local o1, c1 = two(f("", a, marker))
    same(at .. " carry 1", held(a), c1)
    local o2, c2 = two(f(c1, b, marker))
    same(at .. " carry 2", held(input), c2)
    local o3, c3 = two(f(c2, nil, marker))
    same(at .. " last carry", nil, c3)
    if o3 == "" then error(at .. ": final call returned \"\" instead of nil") end
    same(at, want, o1 .. o2 .. (o3 or ""))
    -- the same seam inside one call
    local o, c = two(f(a, b, marker))
    same(at .. " one call carry", held(input), c)
    same(at .. " one call", want, o .. (f(c, nil, marker) or ""))
  end
end

-- Feeds pieces as a caller does, checking every carry on the way.
local function stream_checked(label, f, held, pieces, marker)
  local out, carry = {}, ""
  for i, piece in ipairs(pieces) do
    local want = held(carry .. piece)
    local text
    text, carry = two(f(carry, piece, marker))
    same(label .. " carry after piece " .. i, want, carry)
    out[#out + 1] = text
  end
  local text, rest = two(f(carry, nil, marker))
  same(label .. " last carry", nil, rest)
  if text == "" then error(label .. ": final call returned \"\" instead of nil") end
  out[#out + 1] = text
  return table.concat(out)
end

local function marker_label(m) return m == nil and "default marker" or "marker " .. show(m) end

-- Runs of eight plain bytes take a different path from single bytes, so
-- every case is also tried behind literal prefixes of each length around 8.
local function prefixed(cases, fn)
  for k = 0, 17 do
    local p = ("a"):rep(k)
    for _, c in ipairs(cases) do fn(p .. c[1], p .. c[2]) end
  end
end

local LONG_MARKER = ("-"):rep(100)
local MARKERS = { nil, "\r\n", "\n", "", "X\0Y", LONG_MARKER }
local NMARKERS = 6 -- MARKERS[1] is nil, so # is unreliable

local QP_CASES = CASES.qp

local QP_MARKER_CASES = CASES.qp_marker

local function with_marker(s, m)
  local written = (m or "\r\n"):match("^[^%z]*")
  return (s:gsub("@", function() return written end))
end

local UNQP_CASES = CASES.unqp

-- Input alphabets weighted towards the bytes that take the interesting paths.
local QP_ALPHABET = "   \t\t\r\r\r\r\n\n\n===0123456789ABCDEFabcdefxz~\0\127\128\255"
local UNQP_ALPHABET = "   \t\t\r\r\r\r\n\n\n=====0123456789ABCDEFabcdefgGxz~\0\127\255"

describe("qp", function()
  it("writes every byte value by its class, alone and before other bytes", function()
    for b = 0, 255 do
      local c = string.char(b)
      local alone, then_x, then_xy
      if is_literal(b) then
        alone, then_x, then_xy = c, c .. "x", c .. "xy"
      elseif b == 13 then
        alone, then_x, then_xy = "=0D=\r\n", "=0Dx", "=0Dxy"
      elseif b == 9 or b == 32 then
        alone, then_x, then_xy = esc(b) .. "=\r\n", esc(b) .. "x=\r\n", c .. "xy"
      else
        alone, then_x, then_xy = esc(b), esc(b) .. "x", esc(b) .. "xy"
      end
      splits("byte " .. b, qp, qp_held, c, alone)
      splits("byte " .. b .. " x", qp, qp_held, c .. "x", then_x)
      splits("byte " .. b .. " xy", qp, qp_held, c .. "xy", then_xy)
    end
  end)

  it("encodes blanks, CR and LF as they stand, at every chunk border", function()
    prefixed(QP_CASES, function(input, want)
      splits(show(input), qp, qp_held, input, want)
    end)
  end)

  it("writes the marker, up to a zero byte, for CR LF pairs only", function()
    for i = 1, NMARKERS do
      local m = MARKERS[i]
      for _, c in ipairs(QP_MARKER_CASES) do
        splits(show(c[1]) .. " " .. marker_label(m), qp, qp_held,
          with_marker(c[1], m), with_marker(c[2], m), m)
      end
    end
    same("marker X\\0Y", "aX", qp("a\r\n", nil, "X\0Y"))
    same("nil marker", "a\r\n", qp("a\r\n", nil, nil))
    same("number marker", "a5", qp("a\r\n", nil, 5))
  end)

  it("writes long runs across output blocks", function()
    local cases = {
      { ("\255"):rep(700), ("=FF"):rep(700) }, { ("="):rep(600), ("=3D"):rep(600) },
      { ("x"):rep(1000), ("x"):rep(1000) }, { (" \r\n"):rep(300), ("=20\r\n"):rep(300) },
      { ("ab  \r\n"):rep(200) .. " ", ("ab =20\r\n"):rep(200) .. "=20=\r\n" },
    }
    for _, c in ipairs(cases) do
      final("long " .. show(c[1]:sub(1, 6)), qp, c[1], c[2])
    end
    local crlf = ("\r\n"):rep(300)
    final("long marker", qp, crlf, LONG_MARKER:rep(300), LONG_MARKER)
    final("long marker", qp, ("a\t\r\n"):rep(50), ("a=09" .. LONG_MARKER):rep(50), LONG_MARKER)
    -- Small stream calls whose output is many times their input: line
    -- breaks under markers up to the longest the runs take.
    for _, m in ipairs{ "<br/>", ("-"):rep(33), ("0123456789abcdef"):rep(4) } do
      for n = 1, 32 do
        local label = ("%d CR LF, marker of %d"):format(n, #m)
        local out, carry = two(qp("", ("\r\n"):rep(n), m))
        same(label, m:rep(n), out); same(label .. " carry", "", carry)
        if n <= 21 then
          out, carry = two(qp("\t", ("\r\n\t"):rep(n - 1) .. "\r\n", m))
          same("tab " .. label, ("=09" .. m):rep(n), out); same("tab " .. label .. " carry", "", carry)
        end
      end
    end
  end)

  it("returns nil for empty output only in the final form", function()
    local out, carry = two(qp(""))
    same("'' alone", nil, out); same("'' alone carry", nil, carry)
    out, carry = two(qp("", ""))
    same("'' ''", "", out); same("'' '' carry", "", carry)
    out, carry = two(qp("\r\n", nil, ""))
    same("empty marker", nil, out); same("empty marker carry", nil, carry)
    out, carry = two(qp("", "\r\n", ""))
    same("empty marker, two chunks", "", out); same("empty marker, two chunks carry", "", carry)
    out, carry = two(qp("", "a\r"))
    same("'' a\\r", "a", out); same("'' a\\r carry", "\r", carry)
    out, carry = two(qp("\r", "\nb"))
    same("\\r \\nb", "\r\nb", out); same("\\r \\nb carry", "", carry)
    out, carry = two(qp(" ", "\r"))
    same("' ' \\r", "", out); same("' ' \\r carry", " \r", carry)
    out, carry = two(qp(" \r", "\nb"))
    same("' \\r' \\nb", "=20\r\nb", out); same("' \\r' \\nb carry", "", carry)
  end)

  it("gives the text of one call for random input in random chunks", function()
    local rand = support.rng(4711)
    for i = 1, NMARKERS do
      local m = MARKERS[i]
      for _, alphabet in ipairs { QP_ALPHABET, false } do
        for round = 1, 30 do
          local x = support.random_bytes(rand, rand(0, round % 5 == 0 and 1500 or 200), alphabet or nil)
          local label = marker_label(m) .. " round " .. round .. " " .. show(x)
          local whole = qp(x, nil, m) or ""
          local pieces = support.random_pieces(rand, x, ({ 3, 9, 700 })[rand(1, 3)])
          same(label, whole, stream_checked(label, qp, qp_held, pieces, m))
          same(label .. " (helper)", whole, support.stream_codec(qp, pieces, m))
        end
      end
    end
  end)
end)

describe("unqp", function()
  it("decodes every byte value alone, before other bytes and escaped", function()
    for b = 0, 255 do
      local c = string.char(b)
      local kept = b == 9 or (b >= 32 and b <= 126 and b ~= 61)
      local alone, then_x
      if kept then
        alone, then_x = c, c .. "x"
      elseif b == 13 or b == 61 then
        alone, then_x = "", ""   -- a CR takes the x with it; "=x" is unfinished
      else
        alone, then_x = "", "x"
      end
      splits("byte " .. b, unqp, unqp_held, c, alone)
      splits("byte " .. b .. " x", unqp, unqp_held, c .. "x", then_x)
      local hex = ("%02X"):format(b)
      splits("escape " .. hex, unqp, unqp_held, "=" .. hex, c)
      splits("escape " .. hex:lower(), unqp, unqp_held, "=" .. hex:lower(), c)
      -- a byte that is no hex digit makes the escape invalid in either place
      if not c:match("%x") then
        local first, second = "=" .. c .. "0", "=0" .. c
        splits("=" .. b .. "0", unqp, unqp_held, first, first)
        splits("=0" .. b, unqp, unqp_held, second, second)
      end
    end
    splits("soft break", unqp, unqp_held, "=\r\n", "")
  end)

  it("decodes escapes, breaks and stray bytes at every chunk border", function()
    prefixed(UNQP_CASES, function(input, want)
      splits(show(input), unqp, unqp_held, input, want)
    end)
  end)

  it("hands back an unfinished escape as the carry", function()
    local cases = {
      { "", "a=", "a", "=" }, { "=", "4", "", "=4" }, { "=4", "1z", "Az", "" },
      { "", "a\r", "a", "\r" }, { "\r", "\nb", "\r\nb", "" }, { "", "", "", "" },
    }
    for _, c in ipairs(cases) do
      local out, carry = two(unqp(c[1], c[2]))
      local label = show(c[1]) .. " " .. show(c[2])
      same(label, c[3], out)
      same(label .. " carry", c[4], carry)
    end
    local out, rest = two(unqp(""))
    same("'' alone", nil, out); same("'' alone carry", nil, rest)
  end)

  it("decodes long runs across output blocks", function()
    final("long escapes", unqp, ("=41"):rep(700), ("A"):rep(700))
    final("long breaks", unqp, ("=\r\n"):rep(500), "")
    final("long lines", unqp, ("ab\r\n"):rep(500), ("ab\r\n"):rep(500))
    final("long dropped", unqp, ("\1x"):rep(600), ("x"):rep(600))
  end)

  it("gives the bytes of one call for random input in random chunks", function()
    local rand = support.rng(1213)
    for _, alphabet in ipairs { UNQP_ALPHABET, false } do
      for round = 1, 150 do
        local x = support.random_bytes(rand, rand(0, round % 5 == 0 and 1500 or 200), alphabet or nil)
        local label = "round " .. round .. " " .. show(x)
        local whole = unqp(x) or ""
        local pieces = support.random_pieces(rand, x, ({ 3, 9, 700 })[rand(1, 3)])
        same(label, whole, stream_checked(label, unqp, unqp_held, pieces))
        same(label .. " (helper)", whole, support.stream_codec(unqp, pieces))
      end
    end
  end)
end)

describe("qp and unqp", function()
  it("decode what they encode, byte for byte", function()
    local rand = support.rng(99)
    for _, alphabet in ipairs { QP_ALPHABET, false } do
      for round = 1, 150 do
        local x = support.random_bytes(rand, rand(1, round % 5 == 0 and 1500 or 100), alphabet or nil)
        same("round trip " .. show(x), x, unqp(qp(x)))
      end
    end
    local all = {}
    for b = 0, 255 do all[#all + 1] = string.char(b) end
    all = table.concat(all)
    same("all bytes", all, unqp(qp(all)))
  end)
end)
