-- Peak memory of programs that call the filters with large outputs: the
-- fast build against the plain build (every byte through its step, output
-- in the host buffer's own small pieces), each program in a fresh process
-- of the same host. The fast build fails a case above 1.5 times the plain
-- build's peak. On 5.1 and LuaJIT the collector must be paid for the large
-- blocks a run makes, or it falls behind and the heap grows many
-- times over.
--
--   HOST tests/heap.lua FAST.so PLAIN.so      every case, both builds
--   HOST tests/heap.lua --case N MODULE.so    case N alone: prints its peak
--
-- Each program holds 100,000 small strings, as an ordinary program would,
-- and gives every call a distinct input (5.1 and LuaJIT intern strings, so
-- a repeated input would hand back the previous output). The peak is
-- sampled after each call and during a burst of small allocations after
-- it, the program's own work, which is what drives the collector on.

local KiB = 1024

-- n bytes of two-byte UTF-8 letters: qp writes 6 bytes for each 2.
local function utf8_text(n)
  local t = {}
  for i = 1, n / 2 do t[i] = i % 7 == 0 and "\195\169" or "\208\182" end
  return table.concat(t)
end

local function lua_heap() return collectgarbage("count") end

-- Resident set size in KiB, for what lives outside the Lua heap.
local function rss()
  local f = assert(io.open("/proc/self/status", "r"))
  local s = f:read("*a")
  f:close()
  return tonumber(s:match("VmRSS:%s*(%d+)"))
end

local MARKER_64 = ("<--marker-->"):rep(6):sub(1, 64)

-- Each case: calls, the input of call i, what one call does, and what is
-- measured (the Lua heap unless it says otherwise).
local cases = {
  {
    name = "qp, 1 MB of UTF-8 text, one call", calls = 100,
    base = function() return utf8_text(1000000) end,
    run = function(m, s) return m.qp(s) end,
  },
  {
    name = "qp, 1 MB of UTF-8 text in 64 KiB chunks", calls = 12,
    base = function() return utf8_text(1000000) end,
    run = function(m, s)
      local carry, out = ""
      for i = 1, #s, 64 * KiB do out, carry = m.qp(carry, s:sub(i, i + 64 * KiB - 1)) end
      return out
    end,
  },
  {
    -- Outputs just over one buffer block (10.9 KB), many to a call: before
    -- 5.2 each goes through the staging block and is paid for by its own
    -- allocation checks, not by forced steps.
    name = "b64, 1 MiB in 8 KiB chunks", calls = 12,
    base = function() return ("\1\2\3\250\251"):rep(math.floor(1024 * KiB / 5)) end,
    run = function(m, s)
      local carry, out = ""
      for i = 1, #s, 8 * KiB do out, carry = m.b64(carry, s:sub(i, i + 8 * KiB - 1)) end
      return out
    end,
  },
  {
    -- Every LF becomes a 64-byte marker: 64 times the input, where the
    -- estimate is 1.125 times.
    name = "eol, 64 KiB of LF, 64-byte marker", calls = 16,
    base = function() return ("\n"):rep(64 * KiB) end,
    run = function(m, s) return m.eol(0, s, MARKER_64) end,
  },
  {
    -- A soft break before every "=" at line length 4: twice the estimate.
    name = "qpwrp, 256 KiB of '=' at length 4", calls = 30,
    base = function() return ("="):rep(256 * KiB) end,
    run = function(m, s) return m.qpwrp(4, s, 4) end,
  },
  {
    name = "b64, 1 MiB, one call", calls = 30,
    base = function() return ("\1\2\3\250\251"):rep(math.floor(1024 * KiB / 5)) end,
    run = function(m, s) return m.b64(s) end,
  },
  {
    -- Argument 2 is checked after chunk 1 went through, so every call
    -- raises with its output staged: what it staged must not pile up.
    name = "qp raising after 4 MB of output is staged (RSS)", calls = 40, measure = rss,
    base = function() return ("x"):rep(4000000) end,
    run = function(m, s) assert(not pcall(m.qp, s, {})) end,
  },
}

local function run_case(c, path)
  local mime = assert(package.loadlib(path, "luaopen_morvostrandmime"))()
  local measure = c.measure or lua_heap
  local live = {}
  for i = 1, 100000 do live[i] = "live string " .. i end
  local base = c.base()
  collectgarbage()
  collectgarbage()
  local peak = measure()
  local junk
  for i = 1, c.calls do
    local out = c.run(mime, ("%06d"):format(i) .. base)
    out = nil
    peak = math.max(peak, measure())
    for k = 1, 200 do
      junk = { k }
      if k % 20 == 0 then peak = math.max(peak, measure()) end
    end
  end
  assert(junk and #live == 100000)
  return peak
end

if arg[1] == "--case" then
  io.write(("%.0f\n"):format(run_case(cases[tonumber(arg[2])], arg[3])))
  os.exit(0)
end

local fast, plain = arg[1], arg[2]
if not fast or not plain then
  io.stderr:write("usage: ", arg[0], " FAST.so PLAIN.so\n")
  os.exit(2)
end
local host = arg[-1]

local function peak_of(i, path)
  local cmd = ("'%s' '%s' --case %d '%s'"):format(host, arg[0], i, path)
  local p = assert(io.popen(cmd, "r"))
  local out = p:read("*a")
  p:close()
  local kb = tonumber(out:match("^(%d+)"))
  if not kb then error("case " .. i .. " failed: " .. cmd .. "\n" .. out) end
  return kb
end

local failed = 0
for i, c in ipairs(cases) do
  local f, p = peak_of(i, fast), peak_of(i, plain)
  local ok = f <= 1.5 * p
  if not ok then failed = failed + 1 end
  print(("%-4s %-50s fast %8.1f MB, plain %8.1f MB, %.2fx"):format(ok and "ok" or "FAIL", c.name,
    f / 1024, p / 1024, f / p))
end
print(("%d passed, %d failed"):format(#cases - failed, failed))
os.exit(failed == 0 and 0 or 1)
