-- Throughput of every filter on one Lua host.
--
--   lua5.4 bench/run.lua build/lua5.4 [--runs N] [--quick] [--data DIR]
--
-- The argument is a directory holding morvostrandmime.so for the host that
-- runs the script. Each filter is timed in one call over 1 MiB and 16 MiB
-- and streamed over 16 MiB in 4 KiB and 64 KiB chunks; a case is run N times
-- (default 5) and the fastest run counts (os.clock, CPU time). Throughput is
-- in MB/s (10^6 bytes) of filter input. Prints a table and writes
-- bench/out/<dir name>.csv. With --data DIR the inputs are also written
-- there, so the codecs of other languages can be timed on the same bytes.
-- --quick shrinks everything 16 times, for a smoke run.

local unpack = table.unpack or unpack

local moddir, runs, quick, datadir
do
  local i = 1
  while arg[i] do
    local a = arg[i]
    if a == "--runs" then
      runs = tonumber(arg[i + 1]); i = i + 1
    elseif a == "--quick" then
      quick = true
    elseif a == "--data" then
      datadir = arg[i + 1]; i = i + 1
    elseif not moddir then
      moddir = a
    else
      error("unexpected argument " .. a)
    end
    i = i + 1
  end
end
if not moddir then
  io.stderr:write("usage: ", arg[0], " MODULE_DIR [--runs N] [--quick] [--data DIR]\n")
  os.exit(2)
end
runs = runs or 5
moddir = moddir:gsub("/+$", "")
local host = moddir:match("([^/]+)$")
local here = (arg[0]:match("^(.*)/[^/]*$") or ".")
local outdir = here .. "/out"

package.cpath = moddir .. "/?.so;" .. package.cpath
local mime = require "morvostrandmime"

local KiB, MiB = 1024, 1024 * 1024
local SMALL, LARGE = 1 * MiB, 16 * MiB
if quick then SMALL, LARGE = SMALL / 16, LARGE / 16 end

-- Inputs. Deterministic, so every host and language sees the same bytes.
local function rng(seed)
  local state = seed
  return function(n)
    state = (state * 16807) % 2147483647
    return state % n
  end
end
local rand = rng(20240601)

-- A block of random bytes, then the large input as rotated copies of it:
-- no filter here gains from repetition, and Lua makes random bytes slowly.
local function random_block(n)
  local parts, t = {}, {}
  for i = 1, n, 4096 do
    local m = math.min(4096, n - i + 1)
    for k = 1, m do t[k] = rand(256) end
    for k = m + 1, #t do t[k] = nil end
    parts[#parts + 1] = string.char(unpack(t))
  end
  return table.concat(parts)
end

local function grow(block, size)
  local parts, len = {}, 0
  while len < size do
    local cut = rand(#block) + 1
    local piece = block:sub(cut) .. block:sub(1, cut - 1)
    parts[#parts + 1] = piece
    len = len + #piece
  end
  return table.concat(parts):sub(1, size)
end

-- Mail-like text: CRLF lines of words, a Latin-1 letter now and then, an
-- "=" or a trailing blank here and there, some lines starting with ".".
local function text_block(n)
  local words = { "the", "mail", "body", "of", "a", "message", "caf\233", "x=y", "line", "and",
    "Base64", "quoted-printable", "r\233sum\233", "to", "SMTP", "data", "with", "for", "text",
    "lines", "that", "are", "sent", "over", "the", "wire", "in", "chunks", "encoded", "server" }
  local lines, len = {}, 0
  while len < n do
    local line, want = {}, 20 + rand(58)
    local l = 0
    if rand(20) == 0 then line[1] = "."; l = 1 end
    while l < want do
      local w = words[rand(#words) + 1]
      line[#line + 1] = w
      l = l + #w + 1
    end
    local s = table.concat(line, " ")
    if rand(10) == 0 then s = s .. " " end
    s = s .. "\r\n"
    lines[#lines + 1] = s
    len = len + #s
  end
  return table.concat(lines):sub(1, n)
end

local binary = grow(random_block(MiB / (quick and 16 or 1)), LARGE)
local text = grow(text_block(MiB / (quick and 16 or 1)), LARGE)

-- The other inputs are derived when a filter needs them and dropped after,
-- so that the heap the collector paces itself by stays near what a mail
-- program holds.
local derived = {
  b64_text = function() return mime.b64(binary) end, -- one unbroken line
  b64_mail = function() return mime.wrp(76, mime.b64(binary)) .. (mime.wrp(0, nil) or "") end, -- CRLF every 76
  qp_text = function() return mime.qp(text) or "" end, -- no soft breaks yet
  qp_mail = function() return mime.qpwrp(76, mime.qp(text) or "") .. (mime.qpwrp(0, nil) or "") end,
  unix_text = function() return (text:gsub("\r\n", "\n")) end,
  binary = function() return binary end,
  text = function() return text end,
}

if datadir then
  os.execute(("mkdir -p '%s'"):format(datadir))
  for name, key in pairs { ["binary.bin"] = "binary", ["base64.txt"] = "b64_mail",
    ["text.txt"] = "text", ["qp.txt"] = "qp_mail" } do
    local f = assert(io.open(datadir .. "/" .. name, "wb"))
    f:write(derived[key]())
    f:close()
  end
end

-- Each filter: its input and how one call and one stream run it. A stream
-- discards its output pieces, as a caller writing them out would.
local function codec_call(f) return function(s) return f(s) end end
local function codec_stream(f)
  return function(chunks)
    local carry, out = ""
    for i = 1, #chunks do out, carry = f(carry, chunks[i]) end
    return f(carry)
  end
end
local function line_call(f, start, ...)
  local extra = { ... }
  return function(s) return f(start, s, unpack(extra)) end
end
local function line_stream(f, start, ...)
  local extra = { ... }
  return function(chunks)
    local state, out = start
    for i = 1, #chunks do out, state = f(state, chunks[i], unpack(extra)) end
    return f(state, nil, unpack(extra))
  end
end

local filters = {
  { "b64", "binary", codec_call(mime.b64), codec_stream(mime.b64) },
  { "unb64", "b64_mail", codec_call(mime.unb64), codec_stream(mime.unb64) },
  { "qp", "text", codec_call(mime.qp), codec_stream(mime.qp) },
  { "unqp", "qp_mail", codec_call(mime.unqp), codec_stream(mime.unqp) },
  { "wrp", "b64_text", line_call(mime.wrp, 76), line_stream(mime.wrp, 76) },
  { "qpwrp", "qp_text", line_call(mime.qpwrp, 76), line_stream(mime.qpwrp, 76) },
  { "eol", "unix_text", line_call(mime.eol, 0), line_stream(mime.eol, 0) },
  { "dot", "text", line_call(mime.dot, 2), line_stream(mime.dot, 2) },
  -- Quoted-printable with 76-column lines, as the codecs of other
  -- languages write it: the pair that a mail encoder runs.
  {
    "qp+qpwrp", "text",
    function(s) return mime.qpwrp(76, mime.qp(s)) end,
    function(chunks)
      local carry, room, q = "", 76
      for i = 1, #chunks do
        q, carry = mime.qp(carry, chunks[i])
        q, room = mime.qpwrp(room, q)
      end
      return mime.qpwrp(room, mime.qp(carry) or "")
    end,
  },
}

-- The first size/LARGE part of an input; text is cut after a line end, if
-- it has one, so that a decoder gets whole groups and escapes.
local function piece_of(data, size, binary_input)
  local cut = math.floor(#data * size / LARGE)
  if not binary_input and cut < #data then
    local at = cut
    while at > 0 and data:byte(at) ~= 10 do at = at - 1 end
    if at > 0 then cut = at end
  end
  return data:sub(1, cut)
end

local function chunks_of(s, size)
  local t = {}
  for i = 1, #s, size do t[#t + 1] = s:sub(i, i + size - 1) end
  return t
end

-- Fastest of `runs` runs of fn(arg) repeated reps times; seconds per run.
local function best(fn, input, reps)
  local fastest = math.huge
  for _ = 1, runs do
    collectgarbage()
    collectgarbage()
    local t0 = os.clock()
    for _ = 1, reps do fn(input) end
    local t = os.clock() - t0
    if t < fastest then fastest = t end
  end
  return fastest
end

local function label(bytes)
  if bytes >= MiB then return ("%d MiB"):format(bytes / MiB) end
  return ("%d KiB"):format(bytes / KiB)
end

local cases = {
  { name = "call " .. label(SMALL), size = SMALL, reps = LARGE / SMALL },
  { name = "call " .. label(LARGE), size = LARGE, reps = 1 },
  { name = "stream " .. label(4 * KiB), size = LARGE, chunk = 4 * KiB, reps = 1 },
  { name = "stream " .. label(64 * KiB), size = LARGE, chunk = 64 * KiB, reps = 1 },
}

os.execute(("mkdir -p '%s'"):format(outdir))
local csv = assert(io.open(outdir .. "/" .. host .. ".csv", "w"))
csv:write("host,filter,case,bytes,chunk,runs,best_seconds,mbps\n")

local version = jit and jit.version or _VERSION
io.write(("%s (%s), %s, fastest of %d, MB/s of input\n"):format(host, version, mime._VERSION, runs))
io.write(("%-10s"):format("filter"))
for _, c in ipairs(cases) do io.write(("%16s"):format(c.name)) end
io.write("\n")

for _, f in ipairs(filters) do
  local name, call, stream = f[1], f[3], f[4]
  local data = derived[f[2]]()
  io.write(("%-10s"):format(name))
  io.flush()
  for _, c in ipairs(cases) do
    local input = piece_of(data, c.size, name == "b64")
    local t
    if c.chunk then
      t = best(stream, chunks_of(input, c.chunk), c.reps)
    else
      t = best(call, input, c.reps)
    end
    local bytes = #input * c.reps
    local mbps = t > 0 and bytes / t / 1e6 or 0
    io.write(("%16.1f"):format(mbps))
    io.flush()
    csv:write(("%s,%s,%s,%d,%d,%d,%.6f,%.1f\n"):format(host, name, c.name, bytes, c.chunk or 0, runs, t, mbps))
  end
  io.write("\n")
end
csv:close()
