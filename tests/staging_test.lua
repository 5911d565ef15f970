-- Outputs past the host buffer's own block, which gather in one block that
-- the state keeps between calls: each output whole and right after a call
-- that raised with its output half made, while a finalizer runs a filter in
-- the middle of a call, as sizes rise past what is kept and fall again, and
-- in streams of outputs just over one block.
local support = require "tests.support"

local mime = support.fresh()
local show = support.show

-- The same filter over pieces small enough that no output is staged.
local function in_pieces(f, s)
  local out, carry = {}, ""
  for i = 1, #s, 1000 do out[#out + 1], carry = f(carry, s:sub(i, i + 999)) end
  out[#out + 1] = f(carry) or ""
  return table.concat(out)
end

local function utf8_text(n, salt)
  local t = { salt }
  for i = 1, n / 2 do t[#t + 1] = i % 5 == 0 and "\195\169" or "\208\182" end
  return table.concat(t)
end

local function check_large(what, got, want)
  if got ~= want then
    error(("%s: %d bytes, want %d; starts %s"):format(what, got and #got or -1, #want,
      show(got and got:sub(1, 40))), 2)
  end
end

-- An object whose finalizer calls fn, on every host.
local function finalized(fn)
  if newproxy then -- 5.1 and LuaJIT: tables take no __gc there
    local p = newproxy(true)
    getmetatable(p).__gc = fn
    return p
  end
  return setmetatable({}, { __gc = fn })
end

describe("large outputs", function()
  it("come out whole after calls that raised with output staged", function()
    -- Up and down across what a state keeps (a few MiB) and what it
    -- stages (past one buffer block): kept, shrunk, dropped and made again.
    for i, n in ipairs { 2000000, 100000, 6000000, 70000, 1500000, 300000 } do
      local s = utf8_text(n, "#" .. i)
      local ok, err = pcall(mime.qp, s, {})
      assert.is_false(ok)
      assert.truthy(tostring(err):find("#2", 1, true))
      check_large("qp of " .. n, mime.qp(s), in_pieces(mime.qp, s))
      check_large("b64 of " .. n, mime.b64(s), in_pieces(mime.b64, s))
    end
  end)

  it("come out whole in streams of outputs just over one buffer block", function()
    -- Before 5.2 these are staged too: the kept block is shrunk after a
    -- large output, regrown by a few bytes as chunk sizes wander, and made
    -- afresh after a call that raised while holding it. Chunk sizes sit on
    -- either side of where a run first asks for more than one block (b64
    -- from 6145 bytes, qp from 7283 by its estimate), and qp then writes
    -- three times what it expected.
    local s = utf8_text(400000, "#mid")
    for name, sizes in pairs { b64 = { 6145, 6146, 6144, 6200, 9000 }, qp = { 7283, 7284, 7282, 4000, 9000 } } do
      local f = mime[name]
      local want = in_pieces(f, s)
      for _, plan in ipairs { { before = 3000000 }, { before = 150000 }, { raise_at = 3 } } do
        if plan.before then f(utf8_text(plan.before, "#before")) end
        local out, carry, i, k = {}, "", 1, 0
        while i <= #s do
          k = k + 1
          if k == plan.raise_at then assert.is_false(pcall(f, s:sub(i, i + 8000), {})) end
          local n = sizes[(k - 1) % #sizes + 1]
          out[#out + 1], carry = f(carry, s:sub(i, i + n - 1))
          i = i + n
        end
        out[#out + 1] = f(carry) or ""
        check_large(name .. " in chunks of " .. table.concat(sizes, ","), table.concat(out), want)
      end
    end
  end)

  it("come out whole when a finalizer runs a filter during a call", function()
    local inner_input = ("\0\1\2\3\4\5\6\7\8"):rep(20000) -- 180 KB: staged
    local inner_want = in_pieces(mime.b64, inner_input)
    local inside, ran_inside, inner_bad = false, 0, 0
    local function fin()
      if not inside then return end
      ran_inside = ran_inside + 1
      if mime.b64(inner_input) ~= inner_want then inner_bad = inner_bad + 1 end
    end
    -- 12 MB of output, more than a state keeps: each call makes its block
    -- afresh, and before 5.2 pays the collector for it while its own
    -- output is staged, which finishes the cycle that a full collection
    -- just before left to start.
    for i = 1, 8 do
      local s = utf8_text(4000000, "#" .. i)
      local want = in_pieces(mime.qp, s)
      collectgarbage()
      for _ = 1, 2000 do finalized(fin) end
      inside = true
      local got = mime.qp(s)
      inside = false
      check_large("qp #" .. i, got, want)
      if ran_inside >= 20 then break end
    end
    inside = false
    assert.are.equal(0, inner_bad)
    if ran_inside == 0 then pending("the collector ran no finalizer during a call on this host") end
  end)
end)
