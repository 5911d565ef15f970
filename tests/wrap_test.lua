-- wrp and qpwrp: the wrapping rules, room left across calls, closing an open line.
local support = require "tests.support"
local CASES = require "tests.cases.wrap"

local mime = support.fresh()
local show = support.show
local same = support.same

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

describe("wrp", function()
  it("breaks lines with CRLF only in front of the next byte of text", function()
    for _, c in ipairs(CASES.wrp) do
      check_wrap("wrp", c[1], c[2], c[3], c[4], c[5])
    end
  end)

  it("closes an open line at the end of input and hands back the length", function()
    for _, c in ipairs(CASES.wrp_end) do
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
    for _, c in ipairs(CASES.qpwrp) do
      check_wrap("qpwrp", c[1], c[2], c[3], c[4], c[5])
    end
  end)

  it("closes an open line with a soft line break at the end of input", function()
    for _, c in ipairs(CASES.qpwrp_end) do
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
