-- morvmime.mailbox: memory that stays the same whatever the mailbox's
-- size, and bodies skipped reading each chunk once.
local mailbox = require "morvmime.mailbox"

local scratch = os.tmpname()
teardown(function() os.remove(scratch) end)

local function write_mbox(path, count)
  local f = assert(io.open(path, "wb"))
  local body = ("0123456789abcdef"):rep(8) .. "\n"
  for i = 1, count do
    f:write("From a@b Sat Jan  2 06:00:00 2027\n", "Subject: m", i, "\n\n", body:rep(64), "\n")
  end
  f:close()
end

-- The most memory the listing holds (after a full collection) at every
-- 25th message, above what was held before it began, in KiB.
local function listing_growth(count)
  write_mbox(scratch, count)
  local box = assert(mailbox.open(scratch))
  local peak, n = 0, 0
  collectgarbage("collect")
  local base = collectgarbage("count")
  for msg in box:messages() do
    n = n + 1
    assert(mailbox.headers(msg):get("subject") == "m" .. n)
    if n % 25 == 0 then
      collectgarbage("collect")
      local kb = collectgarbage("count") - base
      if kb > peak then peak = kb end
    end
  end
  box:close()
  assert(n == count)
  return peak
end

describe("mailbox", function()
  it("lists 16 times the messages in the same memory", function()
    -- a first run lets the host's own tables (LuaJIT's string table)
    -- grow to their size: what grows after that is the listing's. The
    -- 1500 messages more would hold 12 MiB of bodies, or 300 KiB if only
    -- 200 bytes of each stayed: the slack lets neither through.
    listing_growth(1600)
    local small, large = listing_growth(100), listing_growth(1600)
    assert.is_true(large < small + 192, string.format("%.0f KiB for 100 messages, %.0f KiB for 1600", small, large))
  end)

  it("reads each chunk of a skipped body once", function()
    write_mbox(scratch, 3)
    local box = assert(mailbox.open(scratch, { chunk = 256 }))
    local reads = 0
    local f = box.f
    -- a stand-in file handle that counts what is read from the real one
    box.f = setmetatable({}, { __index = function(_, k)
      if k == "read" then return function(_, n) reads = reads + 1; return f:read(n) end end
      return function(_, ...) return f[k](f, ...) end
    end })
    for msg in box:messages() do
      assert(mailbox.headers(msg))
    end
    box:close()
    -- three bodies of 8 KiB each read in 256-byte chunks: every chunk read once
    local size = 3 * (34 + 12 + 129 * 64 + 1)
    assert.is_true(reads <= size / 256 + 3, "reads " .. reads)
  end)
end)
