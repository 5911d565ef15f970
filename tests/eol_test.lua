-- eol: the line-break rule, the pending break byte across calls, the marker.
local support = require "tests.support"
local CASES = require "tests.cases.eol"

local mime = support.fresh()
local show = support.show
local same = support.same

-- One call over s, then every two- and three-piece cut of s.
local function check_eol(pending, s, marker, out, pending_after)
  local label = ("eol(%s, %s, %s)"):format(tostring(pending), show(s), show(marker))
  local got, got_pending = mime.eol(pending, s, marker)
  same(label, out, got)
  assert.are.equal(pending_after, got_pending, label)
  for _, pieces in ipairs(support.cuts(s)) do
    local text, p = support.stream_line(mime.eol, pending, pieces, marker)
    local cut = label .. " in " .. show(table.concat(pieces, "|"))
    same(cut, out, text)
    assert.are.equal(pending_after, p, cut)
  end
end

-- What eol must give, put another way: CR LF, LF CR, CR CR and LF LF are
-- taken as pairs from the left (the last two being two breaks each), any
-- other break byte is one break; a pending CR or LF stands in front of s
-- with its marker already written.
local function normalized(pending, s, marker)
  local m = marker or "\r\n"
  local z = m:find("\0", 1, true)
  if z then m = m:sub(1, z - 1) end
  local lead = (pending == 10 or pending == 13) and string.char(pending) or ""
  local full = lead .. s
  local out = full:gsub("[\r\n][\r\n]?", function(t)
    if #t == 2 and t:sub(1, 1) == t:sub(2, 2) then return m .. m end
    return m
  end)
  if lead ~= "" then out = out:sub(#m + 1) end
  local after = 0
  if s == "" then
    after = pending
  else
    local run = full:match("[\r\n]*$")
    if #run % 2 == 1 then after = run:byte(-1) end
  end
  return out, after
end

local LONG = ("<%>"):rep(40)     -- longer than the short markers
local HUGE = ("M"):rep(9000)     -- longer than any host's buffer block

describe("eol", function()
  it("writes one marker per line break, pairs split across calls included", function()
    for _, c in ipairs(CASES.eol) do
      check_eol(c[1], c[2], c[3], c[4], c[5])
    end
  end)

  it("counts the line breaks of short runs of CR and LF", function()
    for _, c in ipairs(CASES.runs) do
      check_eol(0, c[1], nil, ("\r\n"):rep(c[2]), c[3])
      check_eol(0, "x" .. c[1] .. "y", "<>", "x" .. ("<>"):rep(c[2]) .. "y", 0)
    end
  end)

  it("copies every other byte unchanged", function()
    local t = {}
    for b = 0, 255 do
      if b ~= 10 and b ~= 13 then t[#t + 1] = string.char(b) end
    end
    local s = table.concat(t)
    for _, pending in ipairs{ 0, 10, 13 } do
      check_eol(pending, s, nil, s, 0)
    end
  end)

  it("ends the input with nil and 0 whatever is pending", function()
    for _, c in ipairs{ { 0 }, { 13 }, { 10, "\n" }, { -5, "" }, { 1e300, "X\0Y" } } do
      local n = select("#", mime.eol(c[1], nil, c[2]))
      local out, pending = mime.eol(c[1], nil, c[2])
      assert.are.equal(2, n)
      assert.is_nil(out)
      assert.are.equal(0, pending)
    end
    assert.are.equal(2, select("#", mime.eol(13)))
  end)

  it("gives one call's output for any split, for several markers and pending bytes", function()
    local rand = support.rng(5)
    for _, marker in ipairs{ "\r\n", "\n", "", "X\0Y", LONG, HUGE } do
      for _, pending in ipairs{ 0, 10, 13 } do
        for _ = 1, 6 do
          local alphabet = rand(0, 1) == 0 and "\r\n\r\nab." or nil
          local s = support.random_bytes(rand, rand(0, 200), alphabet)
          local label = ("eol(%d, %s, %s)"):format(pending, show(s), show(marker))
          local want, want_pending = normalized(pending, s, marker)
          local out, p = mime.eol(pending, s, marker)
          same(label, want, out)
          assert.are.equal(want_pending, p, label)
          local text, q = support.stream_line(mime.eol, pending, support.random_pieces(rand, s, 12), marker)
          same(label .. " in pieces", out, text)
          assert.are.equal(p, q, label .. " in pieces")
        end
      end
    end
  end)

  it("handles large chunks the same in pieces as in one call", function()
    local rand = support.rng(6)
    for _, marker in ipairs{ "\r\n", "", LONG, HUGE } do
      local s = support.random_bytes(rand, 40000, ("abcdefghijklmnopqrstuvwxyz"):rep(20) .. "\r\n\r\0\200")
      local label = ("eol, %d bytes, marker of %d"):format(#s, #marker)
      local want, want_pending = normalized(0, s, marker)
      local out, p = mime.eol(0, s, marker)
      assert.is_true(want == out, label)
      assert.are.equal(want_pending, p, label)
      local text, q = support.stream_line(mime.eol, 0, support.random_pieces(rand, s, 5000), marker)
      assert.is_true(out == text, label .. " in pieces")
      assert.are.equal(p, q, label .. " in pieces")
    end
  end)
end)
