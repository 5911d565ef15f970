-- Throughput of every filter on one Lua host.
--
--   lua5.4 bench/run.lua build/lua5.4 [--runs N] [--quick] [--data DIR]
--   lua5.4 bench/run.lua build/lua5.4 --peak FILTER
--
-- The argument is a directory holding morvostrandmime.so for the host that
-- runs the script. Each filter is timed in one call over 1 MiB and 16 MiB
-- and streamed over 16 MiB in 4 KiB and 64 KiB chunks; a case is run N times
-- (default 5) and the fastest run counts (os.clock, CPU time). Every call
-- gets an input of its own: the 1 MiB case takes 16 distinct slices of the
-- 16 MiB data, and each run of a 16 MiB case a distinct rotation of it (5.1
-- and LuaJIT intern strings, so a repeated input would find its previous
-- output still there). Throughput is in MB/s (10^6 bytes) of filter input;
-- beside it, the minor page faults per MB of input of the fastest run
-- (/proc/self/stat), and for the one-call cases the peak growth of the Lua
-- heap over the calls (collectgarbage "count" after each). The row
-- "string.sub" makes fresh strings of the size b64 makes, the floor that
-- making any result of that size sets. Prints a table and writes bench/out/<dir
-- name>.csv. With --data DIR the inputs are also written there, so the
-- codecs of other languages can be timed on the same bytes. --quick
-- shrinks everything 16 times, for a smoke run.
--
-- --reference times only the one call over 1 MiB and leaves out the rows of
-- the host's own functions: what a plain build is compared on.
--
-- --peak FILTER runs the filter once over 256 MiB and prints a CSV row:
-- the growth of the resident set (VmHWM after the call, its high-water
-- mark reset just before, against VmRSS then) and the output size.

local unpack = table.unpack or unpack

local moddir, runs, quick, reference, datadir, peak_filter
do
  local i = 1
  while arg[i] do
    local a = arg[i]
    if a == "--runs" then
      runs = tonumber(arg[i + 1]); i = i + 1
    elseif a == "--quick" then
      quick = true
    elseif a == "--reference" then
      reference = true
    elseif a == "--data" then
      datadir = arg[i + 1]; i = i + 1
    elseif a == "--peak" then
      peak_filter = arg[i + 1]; i = i + 1
    elseif not moddir then
      moddir = a
    else
      error("unexpected argument " .. a)
    end
    i = i + 1
  end
end
if not moddir then
  io.stderr:write("usage: ", arg[0], " MODULE_DIR [--runs N] [--quick] [--reference] [--data DIR] [--peak FILTER]\n")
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
  -- The same Base64 with no line breaks: what the CRLF lines cost unb64.
  { "unb64-unbroken", "b64_text", codec_call(mime.unb64), codec_stream(mime.unb64) },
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

-- Fresh strings of the size b64 makes (4/3 of its input), each one
-- allocation and one copy, as a result string is: the floor that making the
-- result puts under a call (LuaJIT maps large blocks anew). Its inputs are
-- 4/3 as large and its figures per MB of b64's input. The string is kept in
-- a table, or the compiler drops it unused. It runs first, where the
-- allocator stands as b64 finds it, and again last, where it stands as the
-- filters left it: whether a large block is mapped anew (LuaJIT) depends on
-- what the heap went through before, and the faster of the two counts.
local kept = {}
local function fresh(s)
  kept[1] = s:sub(2)
  return kept[1]
end
table.insert(filters, 1, { "string.sub", "b64_text", fresh,
  function(chunks)
    for i = 1, #chunks do fresh(chunks[i]) end
  end, 4 / 3 })

-- For each codec, what a C function of the same call shape pays to return
-- the two strings a call of the codec returns, its output and its carry,
-- of the sizes the codec gives on the same 16-byte chunks, and nothing
-- else (benchfloor, bench/floor.cpp, built beside the module): the floor
-- under a small call. Only the two small-call cases; prepare turns the
-- chunks into a source string per call, a byte before the output and the
-- carry, and the output length. The byte keeps the output a new string, as
-- the codec's is: with an empty carry the source would be the output
-- itself, which the hosts that intern short strings hand back without
-- making one. An output that is the chunk itself is no new string for the
-- codec, so here it is the chunk too. The sources are cut from one string
-- after a collection, one after another, as the codec's chunks are: made
-- among the codec's garbage they would lie scattered over the heap, and
-- reading them would cost the floor more than the codec pays for its
-- chunks.
local floor_ok, floor = pcall(require, "benchfloor")
if not floor_ok then
  io.stderr:write("run.lua: no benchfloor module beside the module: no strings:<codec> rows\n")
end
local function two_strings(codec, input)
  local f = mime[codec]
  local prepare = function(chunks)
    local parts, lens, carry, out = {}, {}, ""
    for i = 1, #chunks do
      out, carry = f(carry, chunks[i])
      out = out or ""
      if out == chunks[i] and carry == "" then
        parts[i], lens[i] = chunks[i], -1
      else
        parts[i], lens[i] = "\0" .. out .. carry, #out
      end
    end
    local all, ends, e = table.concat(parts), {}, 0
    for i = 1, #parts do
      e = e + #parts[i]
      ends[i] = e
    end
    parts, out, carry = nil, nil, nil
    collectgarbage()
    collectgarbage()
    local srcs, from = {}, 1
    for i = 1, #ends do
      srcs[i] = all:sub(from, ends[i])
      from = ends[i] + 1
    end
    return { srcs = srcs, lens = lens }
  end
  local stream = function(p)
    local srcs, lens, pair = p.srcs, p.lens, floor.pair
    for i = 1, #srcs do kept[1], kept[2] = pair(srcs[i], lens[i]) end
  end
  return { "strings:" .. codec, input, nil, stream, prepare = prepare, small_only = true }
end
for i = #filters, 1, -1 do
  local f = filters[i]
  if floor_ok and (f[1] == "b64" or f[1] == "unb64" or f[1] == "qp" or f[1] == "unqp") then
    table.insert(filters, i, two_strings(f[1], f[2]))
  end
end

-- The host's own string.lower over each line filter's input, timed in the
-- same cases just before that filter: one pass that reads every byte and
-- makes a result of the same size, the yardstick of wrp, qpwrp, eol and
-- dot. Kept like the string.sub row: a result left unused could be dropped
-- by the compiler, and a call on an input seen before could be hoisted.
local function lowered(s)
  kept[1] = s:lower()
  return kept[1]
end
local function lower_stream(chunks)
  for i = 1, #chunks do lowered(chunks[i]) end
end
for i = #filters, 1, -1 do
  local f = filters[i]
  if f[1] == "wrp" or f[1] == "qpwrp" or f[1] == "eol" or f[1] == "dot" then
    table.insert(filters, i, { "string.lower:" .. f[1], f[2], lowered, lower_stream })
  end
end

-- The input from byte `from` on, size bytes long; text starts after a line
-- end and is cut after one, if it has them, so that a decoder gets whole
-- groups and escapes.
local function slice(data, from, size, binary_input)
  if binary_input then return data:sub(from, from + size - 1) end
  if from > 1 then
    local nl = data:find("\n", from, true)
    if nl then from = nl + 1 end
  end
  local cut = from + size - 1
  if cut < #data then
    -- The last line end is looked for in the slice's last 4 KiB only: the
    -- inputs' lines are far shorter, and in an input of one unbroken line,
    -- which keeps its cut, a walk back over the whole slice took most of
    -- the run's time.
    local lo = math.max(from + 1, cut - 4095)
    local last = data:sub(lo, cut):match("^.*()\n")
    if last then cut = lo + last - 1 end
  end
  return data:sub(from, cut)
end

-- The data rotated to start near byte `at` (at a line start for text).
local function rotated(data, at, binary_input)
  if at <= 1 then return data end
  if not binary_input then
    local nl = data:find("\n", at, true)
    if nl then at = nl + 1 end
  end
  return data:sub(at) .. data:sub(1, at - 1)
end

local function chunks_of(s, size)
  local t = {}
  for i = 1, #s, size do t[#t + 1] = s:sub(i, i + size - 1) end
  return t
end

local function minor_faults()
  local f = io.open("/proc/self/stat", "r")
  if not f then return 0 end
  local stat = f:read("*a")
  f:close()
  -- Field 10; the command name in field 2 may hold blanks, so count from ")".
  local after = stat:match("%)%s+(.*)$")
  local n, i = 0, 0
  for field in after:gmatch("%S+") do
    i = i + 1
    if i == 8 then n = tonumber(field) break end
  end
  return n
end

local function proc_status(key)
  local f = io.open("/proc/self/status", "r")
  if not f then return nil end
  local s = f:read("*a")
  f:close()
  return tonumber(s:match(key .. ":%s*(%d+)"))
end

local function label(bytes)
  if bytes >= MiB then return ("%d MiB"):format(bytes / MiB) end
  return ("%d KiB"):format(bytes / KiB)
end

if peak_filter then
  local f
  for _, g in ipairs(filters) do
    if g[1] == peak_filter then f = g end
  end
  assert(f, "no filter " .. peak_filter)
  local binary_input = f[2] == "binary" or f[1] == "string.sub"
  local HUGE = 16 * LARGE
  local input = slice(derived[f[2]]():rep(16), 1, HUGE, binary_input)
  collectgarbage()
  collectgarbage()
  local reset = io.open("/proc/self/clear_refs", "w")
  assert(reset and reset:write("5") and reset:close(), "cannot reset VmHWM")
  local before = proc_status("VmRSS")
  local out = f[3](input)
  local hwm = proc_status("VmHWM")
  local version = jit and jit.version or _VERSION
  io.write(("%s,%s,%s,%d,%d,%d\n"):format(host, version, f[1], #input, #out, (hwm - before) * 1024))
  os.exit(0)
end

-- One timed run: the calls over the inputs that make(r) gives for run r,
-- made before the clock starts. Returns seconds, minor page faults, and
-- the peak growth of the Lua heap sampled after each call.
local function timed(fn, inputs)
  collectgarbage()
  collectgarbage()
  local base = collectgarbage("count")
  local heap = 0
  local f0 = minor_faults()
  local t0 = os.clock()
  for i = 1, #inputs do
    fn(inputs[i])
    local h = collectgarbage("count") - base
    if h > heap then heap = h end
  end
  local t = os.clock() - t0
  return t, minor_faults() - f0, heap
end

-- Fastest of `runs` runs; the faults of that run, and the largest heap
-- growth of all runs. With `warm`, one untimed run first: for the cases of
-- many small calls, where LuaJIT's compiling the loop would be a share of
-- a single run, and for the first case of all, which grows the heap.
local function best(fn, make, warm)
  if warm then timed(fn, make(runs + 1)) end
  local fastest, faults, heap = math.huge, 0, 0
  for r = 1, runs do
    local inputs = make(r)
    local t, flt, h = timed(fn, inputs)
    inputs = nil
    if t < fastest then fastest, faults = t, flt end
    if h > heap then heap = h end
  end
  return fastest, faults, heap
end

-- "chunk 16 B" passes the first SMALL bytes on in 16-byte chunks (65536
-- calls at full size), "empty call" makes as many calls with an empty
-- chunk, with the same loop and the same carry or state passed on: their
-- time per call, side by side, is what a call costs beyond its bytes.
local TINY = 16
local cases = {
  { name = "call " .. label(SMALL), size = SMALL, count = LARGE / SMALL },
  { name = "call " .. label(LARGE), size = LARGE, count = 1 },
  { name = "stream " .. label(4 * KiB), size = LARGE, chunk = 4 * KiB, count = 1 },
  { name = "stream " .. label(8 * KiB), size = LARGE, chunk = 8 * KiB, count = 1 },
  { name = "stream " .. label(64 * KiB), size = LARGE, chunk = 64 * KiB, count = 1 },
  { name = "chunk 16 B", size = SMALL, chunk = TINY, count = 1 },
  { name = "empty call", size = 0, chunk = TINY, empty = true, count = 1 },
}
-- A reference build (the plain one, the one without AVX2) is held against
-- the fast one by its one call over 1 MiB and its heap there; the rows of
-- the host's own functions are the fast run's.
if reference then
  cases = { cases[1] }
  for i = #filters, 1, -1 do
    if filters[i][1]:find("^strings?[.:]") then table.remove(filters, i) end
  end
end

-- The inputs of run r of a case: `count` distinct slices of the data
-- rotated by r, or its chunks. `shift` (a fraction of a run's step) moves
-- every rotation, so that a row timed twice sees no input of its first
-- timing the second time.
local function inputs_of(c, data, binary_input, scale, shift)
  local size = math.floor(c.size * scale)
  return function(r)
    if c.empty then
      local t = {}
      for i = 1, SMALL / c.chunk do t[i] = "" end
      return { t }
    end
    local d = rotated(data, math.floor((r - 1 + shift) * #data / (runs + 1)) + 1, binary_input)
    if c.chunk and c.size < #data then d = slice(d, 1, math.floor(c.size * scale), binary_input) end
    if c.chunk then return { chunks_of(d, c.chunk) } end
    local t = {}
    for k = 0, c.count - 1 do t[#t + 1] = slice(d, k * size + 1, size, binary_input) end
    return t
  end
end

-- string.sub again, last, on rotations of its own.
if not reference then
  local again = {}
  for k, v in pairs(filters[1]) do again[k] = v end
  again.shift = 0.5
  filters[#filters + 1] = again
end

os.execute(("mkdir -p '%s'"):format(outdir))
local csv = assert(io.open(outdir .. "/" .. host .. ".csv", "w"))
csv:write("host,filter,case,bytes,chunk,runs,best_seconds,mbps,faults_per_mb,heap_kb,calls,ns_per_call\n")

local version = jit and jit.version or _VERSION
io.write(("%s (%s), %s, fastest of %d, MB/s of input / minor faults per MB; peak heap growth, one call 1 MiB\n")
  :format(host, version, mime._VERSION, runs))
io.write(("%-20s"):format("filter"))
for _, c in ipairs(cases) do io.write(("%20s"):format(c.name)) end
io.write(("%12s\n"):format("heap MB"))

for _, f in ipairs(filters) do
  local name, call, stream, scale = f[1], f[3], f[4], f[5] or 1
  local binary_input = f[2] == "binary" or name == "string.sub"
  local data = derived[f[2]]()
  io.write(("%-20s"):format(name))
  io.flush()
  local heap_small
  for _, c in ipairs(cases) do
    if f.small_only and not (c.chunk and c.size <= SMALL) then
      io.write(("%20s"):format("-"))
    else
      local make = inputs_of(c, data, binary_input, scale, f.shift or 0)
      local first = make(1)
      local pieces = c.chunk and first[1] or first
      local bytes, calls = 0, #pieces
      for i = 1, #pieces do bytes = bytes + #pieces[i] end
      bytes = bytes / scale
      first, pieces = nil, nil
      if f.prepare then
        local raw = make
        make = function(r) return { f.prepare(raw(r)[1]) } end
      end
      local warm = (c.chunk and c.size <= SMALL) or ((f == filters[1] or f.shift) and c == cases[1])
      local t, faults, heap = best(c.chunk and stream or call, make, warm)
      if c.count > 1 then heap_small = heap end
      local mbps = t > 0 and bytes / t / 1e6 or 0
      local fpm = bytes > 0 and faults / (bytes / 1e6) or 0
      local ns = t / calls * 1e9
      if c.size <= SMALL and c.chunk then
        io.write(("%12.1f ns/call"):format(ns))
      else
        io.write(("%12.1f /%6.0f"):format(mbps, fpm))
      end
      io.flush()
      csv:write(("%s,%s,%s,%.0f,%d,%d,%.6f,%.1f,%.1f,%.0f,%d,%.1f\n"):format(host, name, c.name, bytes, c.chunk or 0,
        runs, t, mbps, fpm, c.chunk and 0 or heap, calls, ns))
    end
  end
  io.write(("%12.1f\n"):format((heap_small or 0) / 1024))
end
csv:close()
