-- dot: the dot-stuffing rule, its line state across calls and at the end of input.
local support = require "tests.support"
local CASES = require "tests.cases.dot"

local mime = support.fresh()
local show = support.show
local same = support.same

-- One call over s, then every two- and three-piece cut of s.
local function check_dot(state, s, out, state_after)
  local label = ("dot(%s, %s)"):format(tostring(state), show(s))
  local got, got_state = mime.dot(state, s)
  same(label, out, got)
  assert.are.equal(state_after, got_state, label)
  for _, pieces in ipairs(support.cuts(s)) do
    local text, st = support.stream_line(mime.dot, state, pieces)
    local cut = label .. " in " .. show(table.concat(pieces, "|"))
    same(cut, out, text)
    assert.are.equal(state_after, st, cut)
  end
end

-- What dot must give, put another way: the state stands for the text
-- before s (CR LF for 2, CR for 1, anything else for 0), and every "."
-- right after a CR LF gets a second one.
local function stuffed(state, s)
  local before = ({ [1] = "\r", [2] = "\r\n" })[state] or "x"
  local full = before .. s
  local out = full:gsub("\r\n%.", "\r\n.."):sub(#before + 1)
  local after = 0
  if full:sub(-2) == "\r\n" then after = 2 elseif full:sub(-1) == "\r" then after = 1 end
  return out, after
end

describe("dot", function()
  it("doubles a dot that begins a line after CR LF", function()
    for _, c in ipairs(CASES.dot) do
      check_dot(c[1], c[2], c[3], c[4])
    end
  end)

  it("copies every byte and changes nothing but line-start dots", function()
    local t = {}
    for b = 0, 255 do t[#t + 1] = string.char(b) end
    local s = table.concat(t)
    check_dot(2, s, s, 0)
    check_dot(0, ".\r\n" .. s:sub(47), ".\r\n.." .. s:sub(48), 0)
  end)

  it("ends the input with nil and 2 whatever the state", function()
    for _, state in ipairs{ 0, 1, 2, -1, 4294967295, 1e300 } do
      assert.are.equal(2, select("#", mime.dot(state)))
      local out, st = mime.dot(state, nil)
      assert.is_nil(out)
      assert.are.equal(2, st)
    end
    -- dot reads no third argument
    local out, st = mime.dot(2, nil, {})
    assert.is_nil(out)
    assert.are.equal(2, st)
    out, st = mime.dot(2, ".", {})
    assert.are.equal("..", out)
    assert.are.equal(0, st)
  end)

  it("gives one call's output for any split and every starting state", function()
    local rand = support.rng(7)
    for _, state in ipairs{ 0, 1, 2 } do
      for _ = 1, 20 do
        local alphabet = rand(0, 1) == 0 and "\r\n\r\n...ab" or nil
        local s = support.random_bytes(rand, rand(0, 200), alphabet)
        local label = ("dot(%d, %s)"):format(state, show(s))
        local want, want_state = stuffed(state, s)
        local out, st = mime.dot(state, s)
        same(label, want, out)
        assert.are.equal(want_state, st, label)
        local text, q = support.stream_line(mime.dot, state, support.random_pieces(rand, s, 12))
        same(label .. " in pieces", out, text)
        assert.are.equal(st, q, label .. " in pieces")
      end
    end
  end)

  it("handles large chunks the same in pieces as in one call", function()
    local rand = support.rng(8)
    for _, alphabet in ipairs{ ("abcdefghijklmnopqrstuvwxyz"):rep(20) .. "\r\n.\r\n.\0\200", "\r\n." } do
      local s = support.random_bytes(rand, 40000, alphabet)
      local label = ("dot, %d bytes"):format(#s)
      local want, want_state = stuffed(2, s)
      local out, st = mime.dot(2, s)
      assert.is_true(want == out, label)
      assert.are.equal(want_state, st, label)
      local text, q = support.stream_line(mime.dot, 2, support.random_pieces(rand, s, 5000))
      assert.is_true(out == text, label .. " in pieces")
      assert.are.equal(st, q, label .. " in pieces")
    end
  end)
end)
