-- morvmime.atomic: a file that appears whole or not at all. The tool's
-- output files and extract's parts are written through it.
--
--   atomic.open(path) -> file, or nil, reason
--       A new file beside path (in its directory, so the rename stays on
--       one file system) under a temporary name ".morvmime-<hex>.tmp".
--       reason is the system's, without a path: the caller knows what to name.
--   file:write(s) -> true, or nil, reason
--   file:commit() -> true, or nil, reason
--       Renames the file over path. A link at path is replaced, not
--       written through; path may be a file the caller is still reading.
--       When it fails the temporary file is removed.
--   file:abort()   removes the temporary file (again: a no-op)
--   file.temp      the temporary file's path
--   file.native    with morvmime_sys, its file object (what sys.pump writes to)
--   atomic.native  true when the helper module morvmime_sys is used
--
-- With morvmime_sys (built beside the C module on POSIX hosts) the
-- temporary file is created with O_EXCL|O_NOFOLLOW, so nothing planted at
-- its name is ever opened, and SIGTERM, SIGHUP and SIGINT remove it before
-- the process dies. Without it (a host without the helper, Windows) pure
-- Lua does what it can: a name is taken as free when os.rename(p, p) fails,
-- which unlike io.open also sees a dangling link, and then opened with
-- io.open; a link planted in that instant would be followed, and a signal
-- that kills the process leaves the temporary file.
local ok_sys, sys = pcall(require, "morvmime_sys")
if not ok_sys or type(sys) ~= "table" or type(sys.create) ~= "function" then sys = nil end

local util = require "morvmime.util"

local format, random, tostring = string.format, math.random, tostring
local dirname, join, exists, reason_of = util.dirname, util.join, util.exists, util.reason_of

local M = { native = sys ~= nil, dirname = dirname }

local function native_open(path)
  local dir = dirname(path)
  local f, reason = sys.create(dir)
  if not f then return nil, reason end
  -- native: the helper's file, for writers (its pump) that skip Lua strings
  local file = { temp = join(dir, f:name()), native = f }
  local done = false
  function file.write(_, s) return f:write(s) end
  function file.commit()
    if done then return nil, "already closed" end
    done = true
    return f:commit(path)
  end
  function file.abort()
    if done then return end
    done = true
    f:abort()
  end
  return file
end

-- Differs between two processes started at once, even with math.random
-- unseeded: a new table's address.
local function tag()
  return (tostring({}):match("(%x+)$") or ""):sub(-8)
end

local function lua_open(path)
  local dir = dirname(path)
  local f, temp
  for _ = 1, 100 do
    local candidate = join(dir, format(".morvmime-%s%08x.tmp", tag(), random(0, 0x7fffffff)))
    if not exists(candidate) then
      local err
      f, err = io.open(candidate, "wb")
      if not f then return nil, reason_of(err, candidate) end
      temp = candidate
      break
    end
  end
  if not f then return nil, "no free temporary name in " .. dir end
  local file = { temp = temp }
  function file.write(_, s)
    if not f then return nil, "already closed" end
    local ok, err = f:write(s)
    if not ok then return nil, reason_of(err, temp) end
    return true
  end
  function file.commit()
    if not f then return nil, "already closed" end
    local ok, err = f:close()
    f = nil
    if ok then ok, err = os.rename(temp, path) end
    if not ok then
      os.remove(temp)
      return nil, reason_of(reason_of(err, temp), path)
    end
    return true
  end
  function file.abort()
    if not f then return end
    f:close()
    f = nil
    os.remove(temp)
  end
  return file
end

M.open = sys and native_open or lua_open
-- Both kinds, for the tests: the one in use and the pure-Lua one.
M.lua_open = lua_open

return M
