-- wrp and qpwrp: the wrapping rules, room left across calls, closing an open line.
local support = require "tests.support"

local mime = support.fresh()
local show = support.show
local same = support.same

local INT32_MAX, INT32_MIN = 2147483647, -2147483648

-- One call over s, then every two- and three-piece cut of s, all from
-- room and with length: each must give out and room_after.
local function check_wrap(fname, room, s, length, out, room_after)
  local f = mime[fname]
  local label = ("%s(%s, %s, %s)"):format(fname, tostring(room), show(s), tostring(length))
  local got, got_room = f(room, s, length)
  same(label, out, got)
  assert.are.equal(room_after, got_room, label)
  for _, pieces in ipairs(support.cuts(s)) do
    local text, r = support.stream_line(f, room, pieces, length)
    local cut = label .. " in " .. show(table.concat(pieces, "|"))
    same(cut, out, text)
    assert.are.equal(room_after, r, cut)
  end
end

local A76 = ("A"):rep(76)

describe("wrp", function()
  it("breaks lines with CRLF only in front of the next byte of text", function()
    for _, c in ipairs{
      -- room, chunk, length, output, room after
      { 76, A76, nil, A76, 0 },                       -- full at the chunk end: no CRLF yet
      { 0, "B", nil, "\r\nB", 75 },                   -- ... the next call writes it
      { 76, A76 .. "B", nil, A76 .. "\r\nB", 75 },
      { 5, "abcdefgh", 5, "abcde\r\nfgh", 2 },
      { 5, "abcdefghij", 5, "abcde\r\nfghij", 0 },
      { 5, "ab\r\ncd\rx\ny", 5, "ab\r\ncdx\r\ny", 4 },
      { 0, "\nA", 5, "\r\nA", 4 },                    -- an LF on a full line: one CRLF, not two
      { 1, "a\rb", 5, "a\r\nb", 4 },                  -- a CR takes no room
      { 2, "a=b", 76, "a=\r\nb", 75 },                -- "=" is plain text here
      { 2, "\0\255\128", 10, "\0\255\r\n\128", 9 },   -- so are NUL and 128..255
      { 100, "ab", 5, "ab", 98 },                     -- room above the length
      { -7, "", 5, "", -7 },
      { 3, "\r\r\r", 5, "", 3 },
      { 76, "x\r\ny", nil, "x\r\ny", 75 },
      { 76, "\n\r", nil, "\r\n", 76 },
      { 10, "\r\r", 76, "", 10 },
      { 10, "\n\n", 76, "\r\n\r\n", 76 },
      { 10, "x\r\n\r\ny", 76, "x\r\n\r\ny", 75 },
      -- line lengths 0, 1, 3, 4 and negative
      { 0, "AB", 0, "\r\nA\r\nB", -1 },
      { -1, "\nA", 0, "\r\n\r\nA", -1 },
      { 1, "ABC", 1, "A\r\nB\r\nC", 0 },
      { 3, "abcdefg", 3, "abc\r\ndef\r\ng", 2 },
      { 4, "abcdefghi", 4, "abcd\r\nefgh\r\ni", 3 },
      { 3, "AB", -2, "AB", 1 },
      { 3, "ABCD", -2, "ABC\r\nD", -3 },
      -- room never wraps below INT32_MIN
      { INT32_MIN, "ab", INT32_MIN, "\r\na\r\nb", INT32_MIN },
    } do
      check_wrap("wrp", c[1], c[2], c[3], c[4], c[5])
    end
  end)

  it("closes an open line at the end of input and hands back the length", function()
    for _, c in ipairs{
      -- room, length, output, state
      { 76, nil, nil, 76 },
      { 75.9, nil, "\r\n", 76 },     -- 75.9 is 75
      { 10, 5, nil, 5 },
      { 0, nil, "\r\n", 76 },
      { 70, 76, "\r\n", 76 },        -- no text since the start, still below the length
      { 77, 76, nil, 76 },
      { -1, 0, "\r\n", 0 },
      { 1, -2, nil, -2 },
      { 0, 5.9, "\r\n", 5 },
      { 0, 0 / 0, nil, 0 },           -- NaN is 0
      { 0, 1e300, "\r\n", INT32_MAX },
      { 0, -1e300, nil, INT32_MIN },
      { -1e300, nil, "\r\n", 76 },
      { 2 ^ 40, 2 ^ 41, nil, INT32_MAX },
    } do
      local out, state = mime.wrp(c[1], nil, c[2])
      local label = ("wrp(%s, nil, %s)"):format(tostring(c[1]), tostring(c[2]))
      same(label, c[3], out)
      assert.are.equal(c[4], state, label)
    end
    assert.are.equal(2, select("#", mime.wrp(76)))
    assert.are.equal(2, select("#", mime.wrp(0)))
  end)

  it("gives lines of exactly L bytes except LF-ended and last lines", function()
    local rand = support.rng(1)
    -- The output a fresh text must get: each input line (CR dropped, split
    -- at LF) cut into L-byte pieces, all joined by CRLF, the last closed.
    local function expected(s, L)
      local lines = {}
      for line in (s:gsub("\r", "") .. "\n"):gmatch("([^\n]*)\n") do
        local parts = {}
        for i = 1, #line, L do parts[#parts + 1] = line:sub(i, i + L - 1) end
        lines[#lines + 1] = table.concat(parts, "\r\n")
      end
      local out = table.concat(lines, "\r\n")
      if lines[#lines] ~= "" then out = out .. "\r\n" end
      return out
    end
    for _, L in ipairs{ 1, 2, 3, 4, 7, 8, 9, 76 } do
      for round = 1, 12 do
        local alphabet = round % 3 == 0 and "ab\n" or "abcdefghijklmnopqrstuvwxyz0123456789+/=\0\255\n\r"
        local s = support.random_bytes(rand, rand(0, 400), alphabet)
        local out, room = support.stream_line(mime.wrp, L, support.random_pieces(rand, s, 40), L)
        out = out .. (mime.wrp(room, nil, L) or "")
        same(("L=%d %s"):format(L, show(s)), expected(s, L), out)
      end
    end
  end)
end)

describe("qpwrp", function()
  it("breaks lines with soft line breaks and keeps room for an escape", function()
    for _, c in ipairs{
      { 6, "abcdefgh", 6, "abcde=\r\nfgh", 3 },
      -- "=" near the end of a line
      { 4, "=41x", 6, "=41=\r\nx", 5 },
      { 3, "=41", 6, "=\r\n=41", 3 },
      { 6, "abc=41d", 6, "abc=\r\n=41d", 2 },
      { 4, "=", 76, "=", 3 },
      { 3, "=", 76, "=\r\n=", 75 },
      { 4, "=41=42", 4, "=41=\r\n=42", 1 },
      { 2, "ab", 6, "a=\r\nb", 5 },
      { 2, "\0\255", 6, "\0=\r\n\255", 5 },
      -- LF and CR as in wrp; an LF on a full line needs no soft break
      { 76, "a\r\nb", nil, "a\r\nb", 75 },
      { 1, "\nA", 6, "\r\nA", 5 },
      { 1, "\r\rA", 6, "=\r\nA", 5 },
      { 10, "\n\r\r\n", 76, "\r\n\r\n", 76 },
      { 10, "\r\r", 76, "", 10 },
      { -3, "", 6, "", -3 },
      -- line lengths 0, 1, 3 and negative
      { 0, "AB", 0, "=\r\nA=\r\nB", -1 },
      { 1, "AB", 1, "=\r\nA=\r\nB", 0 },
      { 3, "=A", 3, "=\r\n=A", 1 },
      { 3, "abcd", 3, "ab=\r\ncd", 1 },
      { 3, "ABC", -2, "AB=\r\nC", -3 },
      { INT32_MIN, "ab", INT32_MIN, "=\r\na=\r\nb", INT32_MIN },
    } do
      check_wrap("qpwrp", c[1], c[2], c[3], c[4], c[5])
    end
  end)

  it("closes an open line with a soft line break at the end of input", function()
    for _, c in ipairs{
      { 0, nil, "=\r\n", 76 },
      { 76, nil, nil, 76 },
      { 3, 6, "=\r\n", 6 },
      { 6, 6, nil, 6 },
      { 7, 6, nil, 6 },
      { 5.5, 5.9, nil, 5 },
    } do
      local out, state = mime.qpwrp(c[1], nil, c[2])
      local label = ("qpwrp(%s, nil, %s)"):format(tostring(c[1]), tostring(c[2]))
      same(label, c[3], out)
      assert.are.equal(c[4], state, label)
    end
  end)

  it("with L >= 4 keeps lines within L and never splits an escape", function()
    local rand = support.rng(2)
    local hex = "0123456789ABCDEF"
    local function qp_text(n)
      local t = {}
      for i = 1, n do
        local k = rand(1, 10)
        if k <= 3 then
          t[i] = "=" .. support.random_bytes(rand, 2, hex)
        elseif k == 4 then
          t[i] = "\r\n"
        else
          t[i] = support.random_bytes(rand, 1, "abcxyz \t~")
        end
      end
      return table.concat(t)
    end
    for _, L in ipairs{ 4, 5, 6, 7, 9, 10, 76 } do
      for _ = 1, 12 do
        local s = qp_text(rand(0, 300))
        local out, room = support.stream_line(mime.qpwrp, L, support.random_pieces(rand, s, 30), L)
        out = out .. (mime.qpwrp(room, nil, L) or "")
        local label = ("L=%d %s -> %s"):format(L, show(s), show(out))
        -- dropping the soft line breaks gives the text back
        same(label, s, (out:gsub("=\r\n", "")))
        assert.is_true(out == "" or out:sub(-2) == "\r\n", label)   -- the last line is closed
        local lines = {}
        for line in out:gmatch("(.-)\r\n") do lines[#lines + 1] = line end
        for i, line in ipairs(lines) do
          assert.is_true(#line <= L, label .. " line " .. i)
          local body = line:sub(-1) == "=" and line:sub(1, -2) or line
          for p in body:gmatch("()=") do
            assert.is_truthy(body:sub(p + 1, p + 2):match("^%x%x$"), label .. " line " .. i)
          end
          -- a soft break in front of anything but "=" comes after L - 1 bytes
          local nxt = lines[i + 1]
          if line:sub(-1) == "=" and nxt and nxt:sub(1, 1) ~= "=" then
            assert.are.equal(L, #line, label .. " line " .. i)
          end
        end
      end
    end
  end)
end)

describe("wrp and qpwrp", function()
  it("give one call's output for any split of the input", function()
    local rand = support.rng(3)
    for _, fname in ipairs{ "wrp", "qpwrp" } do
      local f = mime[fname]
      for _, L in ipairs{ -3, 0, 1, 3, 4, 8, 9, 76 } do
        for _, start in ipairs{ L, 0, 1, 8, 9, -5, L + 3 } do
          local alphabet = rand(0, 1) == 0 and "\r\n=" .. ("abcdefgh"):rep(8) or nil
          local s = support.random_bytes(rand, rand(0, 300), alphabet)
          local out, room = f(start, s, L)
          local label = ("%s L=%d from %d %s"):format(fname, L, start, show(s))
          local text, r = support.stream_line(f, start, support.random_pieces(rand, s, 20), L)
          same(label, out, text)
          assert.are.equal(room, r, label)
        end
      end
    end
  end)

  it("handle large chunks the same in pieces as in one call", function()
    local rand = support.rng(4)
    for _, fname in ipairs{ "wrp", "qpwrp" } do
      local f = mime[fname]
      for _, L in ipairs{ 1, 9, 76, 1000 } do
        -- long runs of plain text with an occasional break byte or "="
        local s = support.random_bytes(rand, 40000, ("abcdefghijklmnopqrstuvwxyz"):rep(20) .. "\r\n=\0\200")
        local out, room = f(L, s, L)
        local label = ("%s L=%d, %d bytes"):format(fname, L, #s)
        local text, r = support.stream_line(f, L, support.random_pieces(rand, s, 5000), L)
        assert.is_true(out == text, label)
        assert.are.equal(room, r, label)
      end
    end
  end)
end)
