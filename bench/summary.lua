-- Every host side by side from one run of bench/all.sh: the tables of
-- bench/out/<host>.csv, bench/out/peak.csv and the tool's bench/out/tool.csv
-- as Markdown, with the ratios the performance targets are stated in.
-- With --before, every row against the same row of an earlier run.
--
--   lua5.4 bench/summary.lua [OUT_DIR] [--before OTHER_OUT_DIR]     default bench/out

local unpack = table.unpack or unpack
local here = arg[0]:match("^(.*)/[^/]*$") or "."
package.path = here .. "/?.lua;" .. package.path
local read_csv = require("csv").records
local dir, before_dir
do
  local i = 1
  while arg[i] do
    if arg[i] == "--before" and arg[i + 1] then
      before_dir = arg[i + 1]; i = i + 1
    elseif not dir then
      dir = arg[i]
    else
      io.stderr:write("usage: summary.lua [OUT_DIR] [--before OTHER_OUT_DIR]\n")
      os.exit(2)
    end
    i = i + 1
  end
end
dir = dir or (here .. "/out")
local HOSTS = { "lua5.1", "lua5.2", "lua5.3", "lua5.4", "luajit" }
local TOOL_HOSTS = { "lua5.1", "lua5.2", "lua5.3", "lua5.4", "luajit", "lua5.5" }
local FILTERS = { "string.sub", "b64", "unb64", "unb64-unbroken", "qp", "unqp", "string.lower:wrp", "wrp",
  "string.lower:qpwrp", "qpwrp", "string.lower:eol", "eol", "string.lower:dot", "dot", "qp+qpwrp" }
local EIGHT = { "b64", "unb64", "qp", "unqp", "wrp", "qpwrp", "eol", "dot" }
local PEER_FILES = { "node", "perl", "python", "kernel" }
local TOOL_CASES = { "encode base64", "decode base64", "encode qp", "decode qp", "compose" }

-- One run's figures: fig[build][filter][case] = row of run.lua's CSVs,
-- peer[name][filter][case] = MB/s of the other languages and the kernels
-- alone, tool[case][host][side] = row of tool.csv (side "tool", "floor" or
-- a peer's command), and the lists of each in order.
local function load(d)
  local fig, builds = {}, {}
  for _, h in ipairs(HOSTS) do
    for _, suffix in ipairs { "", "-plain", "-scalar" } do
      local rows = read_csv(d .. "/" .. h .. suffix .. ".csv")
      if rows then
        local b = h .. suffix
        builds[#builds + 1] = b
        fig[b] = {}
        for _, r in ipairs(rows) do
          fig[b][r.filter] = fig[b][r.filter] or {}
          fig[b][r.filter][r.case] = r
        end
      end
    end
  end
  local fast = {}
  for _, h in ipairs(HOSTS) do if fig[h] then fast[#fast + 1] = h end end
  local peer, peers, peer_rows = {}, {}, {}
  for _, name in ipairs(PEER_FILES) do
    local rows = read_csv(d .. "/" .. name .. ".csv")
    if rows then
      for _, r in ipairs(rows) do
        if not peer[r.host] then
          peer[r.host] = {}
          peers[#peers + 1] = r.host
        end
        peer[r.host][r.filter] = peer[r.host][r.filter] or {}
        peer[r.host][r.filter][r.case] = tonumber(r.mbps)
        peer_rows[#peer_rows + 1] = r
      end
    end
  end
  local tool, tool_hosts, tool_peers = {}, {}, {}
  local rows = read_csv(d .. "/tool.csv")
  for _, r in ipairs(rows or {}) do
    tool[r.case] = tool[r.case] or {}
    tool[r.case][r.host] = tool[r.case][r.host] or {}
    tool[r.case][r.host][r.side] = r
    if r.side ~= "tool" and r.side ~= "floor" then
      tool_peers[r.case] = tool_peers[r.case] or {}
      table.insert(tool_peers[r.case], r)
    end
  end
  for _, h in ipairs(TOOL_HOSTS) do
    for _, c in ipairs(TOOL_CASES) do
      if tool[c] and tool[c][h] then tool_hosts[#tool_hosts + 1] = h break end
    end
  end
  local function meta(name)
    local m, f = {}, io.open(d .. "/" .. name, "r")
    if f then
      for line in f:lines() do
        local k, v = line:match("^([%w_]+)=(.*)$")
        if k then m[k] = v end
      end
      f:close()
    end
    return m
  end
  return { dir = d, fig = fig, builds = builds, fast = fast, peer = peer, peers = peers, peer_rows = peer_rows,
    tool = tool, tool_hosts = tool_hosts, tool_peers = tool_peers, machine = meta("machine.txt"),
    tool_machine = meta("tool.txt") }
end

local run = load(dir)
local fig, builds, fast, peer, peers = run.fig, run.builds, run.fast, run.peer, run.peers
local function peer_of(prefix)
  for _, p in ipairs(peers) do
    if p:sub(1, #prefix) == prefix then return p end
  end
end
-- A figure of peer p; the kernels' rows name unb64's CRLF input -crlf.
local function peer_figure(p, f, case)
  local v = peer[p][f] and peer[p][f][case]
  if not v and p == "kernel" and f == "unb64" then v = peer[p]["unb64-crlf"] and peer[p]["unb64-crlf"][case] end
  return v
end
local function peer_mbps(prefix, f, case)
  local p = peer_of(prefix)
  return p and peer_figure(p, f, case)
end

-- What the figures were measured on (bench/all.sh writes it).
local machine = run.machine
if machine.date then
  print(("Measured %s on %s (%s cores), module at commit %s; load average %s before the run, %s after."):format(
    machine.date, machine.cpu or "?", machine.cores or "?", machine.commit or "?", machine.load or "?",
    machine.load_after or "?"))
  print()
end

-- all.sh runs in rounds and each figure is the fastest of them. A
-- reference timed once per round shows how far the machine's speed moved
-- between rounds: on a shared machine it can change several times over.
do
  local function mbps(rows, filter)
    for _, r in ipairs(rows or {}) do
      if r.filter == filter and r.case == "call 1 MiB" then return tonumber(r.mbps) end
    end
  end
  local lines = {
    { "kernel", "unb64-unbroken", "The decoding kernel alone on unbroken Base64" },
    { "node", "b64", "Node's b64" },
  }
  for _, l in ipairs(lines) do
    local figs = {}
    while true do
      local v = mbps(read_csv(("%s/round-%d/%s.csv"):format(dir, #figs + 1, l[1])), l[2])
      if not v then break end
      figs[#figs + 1] = v
    end
    if #figs > 1 then
      local lo, hi = math.min(unpack(figs)), math.max(unpack(figs))
      local shown = {}
      for i, v in ipairs(figs) do shown[i] = ("%.0f"):format(v) end
      print(("%s, 1 MiB, MB/s in each round: %s (the slowest ×%.2f of the fastest)."):format(
        l[3], table.concat(shown, ", "), lo / hi))
      print()
    end
  end
  -- The kernel over the data against the probe's reading right after it,
  -- the same kernel on a text in the cache. Normally the two are close;
  -- far apart, the memory was slow, and a target held against the kernel
  -- alone reads as met more easily than it is.
  local best, best_round, ratios = 0, nil, {}
  for r = 1, math.huge do
    local rows = read_csv(("%s/round-%d/kernel.csv"):format(dir, r))
    if not rows then break end
    local k, p = mbps(rows, "unb64-unbroken"), mbps(rows, "probe")
    if k and p and p > 0 then
      ratios[#ratios + 1] = ("%.2f"):format(k / p)
      if k > best then best, best_round = k, #ratios end
    end
  end
  if best_round then
    print(("The decoding kernel alone over the data ÷ the probe's reading right after, in each round: %s."):format(
      table.concat(ratios, ", ")))
    if tonumber(ratios[best_round]) < 0.75 then
      print(("**The round whose kernel figure counts had it at ×%s of the probe: memory was slow then, so the targets held against the kernel alone read as met more easily than they are.**"):format(ratios[best_round]))
    end
    print()
  end
end

local function get(b, f, case, key)
  local r = fig[b] and fig[b][f] and fig[b][f][case]
  return r and tonumber(r[key])
end

-- A table's head: the label columns (left), then one column per name,
-- right-aligned unless align says otherwise.
local function table_head(labels, cols, align)
  align = align or "--:"
  for _, l in ipairs(labels) do io.write("| ", l, " ") end
  io.write("|")
  for _, c in ipairs(cols) do io.write(" ", c, " |") end
  io.write("\n|", ("---|"):rep(#labels))
  for _ in ipairs(cols) do io.write(align, "|") end
  io.write("\n")
end

local function header(cols) table_head({ "filter" }, cols) end

local function cell(v, fmt) return v and fmt:format(v) or "–" end

local function mbps_table(title, case, with_faults, ratio_to)
  print(title)
  print()
  header(fast)
  for _, f in ipairs(FILTERS) do
    io.write("| ", f, " |")
    for _, h in ipairs(fast) do
      local v = get(h, f, case, "mbps")
      local s = cell(v, "%.0f")
      if with_faults and v then s = s .. (" (%.0f)"):format(get(h, f, case, "faults_per_mb")) end
      if ratio_to and v then
        local base = get(h, f, ratio_to, "mbps")
        if base then s = s .. (" ×%.2f"):format(v / base) end
      end
      io.write(" ", s, " |")
    end
    io.write("\n")
  end
  print()
end

mbps_table("One call over 1 MiB (16 distinct inputs per run), MB/s (minor page faults per MB of input):",
  "call 1 MiB", true)
mbps_table("One call over 16 MiB (a distinct input per run), MB/s (faults per MB), ×ratio to the same host at 1 MiB:",
  "call 16 MiB", true, "call 1 MiB")
mbps_table("16 MiB streamed in 4 KiB chunks, MB/s (faults per MB):", "stream 4 KiB", true)
mbps_table("16 MiB streamed in 8 KiB chunks, MB/s (faults per MB), ×ratio to the same host's one call over 1 MiB:",
  "stream 8 KiB", true, "call 1 MiB")
mbps_table("16 MiB streamed in 64 KiB chunks, MB/s (faults per MB):", "stream 64 KiB", true)

-- The cost of a call: 1 MiB passed on in 16-byte chunks, against as many
-- calls with an empty chunk.
print("Cost of a call, ns per call: a 16-byte chunk / an empty chunk (×ratio), carry or state passed on:")
print()
header(fast)
local call_rows = {}
for _, f in ipairs(FILTERS) do
  local two = "strings:" .. f
  for _, h in ipairs(fast) do
    if get(h, two, "chunk 16 B", "ns_per_call") then
      call_rows[#call_rows + 1] = two
      break
    end
  end
  call_rows[#call_rows + 1] = f
end
for _, f in ipairs(call_rows) do
  io.write("| ", f, " |")
  for _, h in ipairs(fast) do
    local a, e = get(h, f, "chunk 16 B", "ns_per_call"), get(h, f, "empty call", "ns_per_call")
    if a and e and e > 0 then
      io.write((" %.0f / %.0f (×%.2f) |"):format(a, e, a / e))
    else
      io.write(" – |")
    end
  end
  io.write("\n")
end
print()

local others = {}
for _, b in ipairs(builds) do if b:find("-", 1, true) then others[#others + 1] = b end end
if #others > 0 then
  print("The plain builds (per-byte steps only) and the 5.4 build without AVX2, one call over 1 MiB, MB/s:")
  print()
  header(others)
  for _, f in ipairs(FILTERS) do
    local any = false
    for _, b in ipairs(others) do any = any or get(b, f, "call 1 MiB", "mbps") ~= nil end
    if any then
      io.write("| ", f, " |")
      for _, b in ipairs(others) do io.write(" ", cell(get(b, f, "call 1 MiB", "mbps"), "%.0f"), " |") end
      io.write("\n")
    end
  end
  print()
end

-- Peak growth of the Lua heap over the 1 MiB calls, fast against plain.
local heap_hosts = {}
for _, h in ipairs(fast) do if fig[h .. "-plain"] then heap_hosts[#heap_hosts + 1] = h end end
print("Peak growth of the Lua heap over the 1 MiB calls (sampled after each call), MB, fast build / plain build:")
print()
header(heap_hosts)
for _, f in ipairs(FILTERS) do
  local any = false
  for _, h in ipairs(heap_hosts) do any = any or get(h .. "-plain", f, "call 1 MiB", "heap_kb") ~= nil end
  if any then
  io.write("| ", f, " |")
  for _, h in ipairs(heap_hosts) do
    local a, p = get(h, f, "call 1 MiB", "heap_kb"), get(h .. "-plain", f, "call 1 MiB", "heap_kb")
    if a and p then
      local r = a / p
      io.write((" %.1f / %.1f (×%.2f) |"):format(a / 1024, p / 1024, r))
    else
      io.write(" – |")
    end
  end
  io.write("\n")
  end
end
print()

-- One call over 256 MiB: resident growth against the output.
local peak = read_csv(dir .. "/peak.csv")
local worst_peak, worst_peak_filter = {}, {}
if peak then
  local p = {}
  for _, r in ipairs(peak) do
    p[r.host] = p[r.host] or {}
    p[r.host][r.filter] = r
  end
  print("One call over 256 MiB: growth of the resident set during the call / size of the output:")
  print()
  header(fast)
  for _, f in ipairs(FILTERS) do
    local any = false
    for _, h in ipairs(fast) do any = any or (p[h] and p[h][f]) ~= nil end
    if any then
    io.write("| ", f, " |")
    for _, h in ipairs(fast) do
      local r = p[h] and p[h][f]
      if r then
        local ratio = tonumber(r.rss_growth) / tonumber(r.output)
        if f ~= "string.sub" and (not worst_peak[h] or ratio > worst_peak[h]) then
          worst_peak[h], worst_peak_filter[h] = ratio, f
        end
        io.write((" %.2f |"):format(ratio))
      else
        io.write(" – |")
      end
    end
    io.write("\n")
    end
  end
  print()
end

-- The Base64 and quoted-printable codecs against the peers, one call.
local CODECS = { "b64", "unb64", "unb64-unbroken", "qp+qpwrp", "unqp" }
if #peers > 0 then
  print("Against the standard codecs of other languages and the kernels alone (no Lua), one call, MB/s of input:")
  print()
  local cols = {}
  for _, h in ipairs(fast) do cols[#cols + 1] = h end
  for _, p in ipairs(peers) do cols[#cols + 1] = p end
  table_head({ "codec", "size" }, cols)
  for _, f in ipairs(CODECS) do
    for _, case in ipairs { "call 1 MiB", "call 16 MiB" } do
      io.write("| ", f, " | ", case:sub(6), " |")
      for _, h in ipairs(fast) do io.write(" ", cell(get(h, f, case, "mbps"), "%.0f"), " |") end
      for _, p in ipairs(peers) do
        io.write(" ", cell(peer_figure(p, f, case), "%.0f"), " |")
      end
      io.write("\n")
    end
    if f == "b64" then  -- each host's floor under b64, beside it
      for _, case in ipairs { "call 1 MiB", "call 16 MiB" } do
        io.write("| string.sub (b64's floor) | ", case:sub(6), " |")
        for _, h in ipairs(fast) do io.write(" ", cell(get(h, "string.sub", case, "mbps"), "%.0f"), " |") end
        for _ in ipairs(peers) do io.write(" – |") end
        io.write("\n")
      end
    end
  end
  print()
end

-- b64 against the host's floor: the string.sub row makes a fresh string of
-- b64's output size from each input (one allocation and one copy, as a
-- result string takes; the collector run before each timing, every input
-- distinct), the least a call that returns such a string costs.
print("b64 against the host's floor (string.sub making a fresh string of b64's output size), one call, MB/s of b64's input: b64 / the floor (×b64's share of the floor's rate):")
print()
table_head({ "size" }, fast)
for _, case in ipairs { "call 1 MiB", "call 16 MiB" } do
  io.write("| ", case:sub(6), " |")
  for _, h in ipairs(fast) do
    local b, f = get(h, "b64", case, "mbps"), get(h, "string.sub", case, "mbps")
    io.write(b and f and f > 0 and (" %.0f / %.0f (×%.2f) |"):format(b, f, b / f) or " – |")
  end
  io.write("\n")
end
print()

-- Every target, each host's ratio beside it. A row is a name, the bound,
-- its sense (">=" or "<="), and a function of the host giving the ratio
-- and a note, or nil where it was not measured.
local targets = {}
local function target(name, want, sense, fn) targets[#targets + 1] = { name, want, sense, fn } end
local function ratio(a, b) return a and b and b > 0 and a / b or nil end
local SIZES = { "1 MiB", "16 MiB" }

-- A large block the host's allocator maps afresh faults on each page at
-- the first write: LuaJIT's does so for a result string unless its heap
-- has a free stretch that large, the C library's after giving the top of
-- its heap back, so whether a large call pays that depends on what the
-- process did before.
-- What a fault costs on host h, from the string.sub rows of one round, the
-- first (the allocator as b64 finds it) and the last (as the filters left
-- it): the time between them over the faults between them, the lowest of
-- the rounds where one faulted and the other did not, so that as little as
-- the figures allow is put down to faults. A fault costs the same
-- whichever host takes it, so a host with no such pair of rows takes the
-- lowest of the others'.
local fault_cost = {}  -- seconds a fault
for _, h in ipairs(fast) do
  for r = 1, math.huge do
    local rows = read_csv(("%s/round-%d/%s.csv"):format(dir, r, h))
    if not rows then break end
    local subs = {}
    for _, row in ipairs(rows) do
      if row.filter == "string.sub" and row.case == "call 16 MiB" then subs[#subs + 1] = row end
    end
    if #subs == 2 then
      local a, b = subs[1], subs[2]
      if tonumber(a.faults_per_mb) < tonumber(b.faults_per_mb) then a, b = b, a end
      local faults = tonumber(a.faults_per_mb) - tonumber(b.faults_per_mb)
      local secs = 1 / tonumber(a.mbps) - 1 / tonumber(b.mbps)  -- a MB
      if faults >= 10 and secs > 0 and (not fault_cost[h] or secs / faults < fault_cost[h]) then
        fault_cost[h] = secs / faults
      end
    end
  end
end
do
  local lowest
  for _, h in ipairs(fast) do
    if fault_cost[h] and (not lowest or fault_cost[h] < lowest) then lowest = fault_cost[h] end
  end
  for _, h in ipairs(fast) do fault_cost[h] = fault_cost[h] or lowest end
end
-- A row's MB/s with its faults' time taken out at that cost; the row as it
-- is where it did not fault or no cost was measured.
local function without_faults(h, f, case)
  local v, faults, c = get(h, f, case, "mbps"), get(h, f, case, "faults_per_mb"), fault_cost[h]
  if not (v and faults and c) or faults < 10 then return v end
  local secs = 1 / v - faults * c
  return secs > 0 and 1 / secs or nil
end
-- The note on a ratio whose row f faulted: its faults, their cost, and the
-- ratio r had neither side faulted.
local function faults_note(h, f, case, r)
  local faults, c = get(h, f, case, "faults_per_mb"), fault_cost[h]
  if not (faults and c and r) or faults < 10 then return nil end
  return ("%s faulted %.0f times a MB, at %.1f µs a fault; without faults %.2f"):format(f, faults, c * 1e6, r)
end
local function joined(a, b) return a and b and (a .. "; " .. b) or a or b end

-- b64 / Node's Buffer and 5.1 and LuaJIT's b64 / 5.4's are no targets: b64
-- runs at the host's floor (the string.sub row and the kernel's time
-- together), which sits below both bounds; the table of b64 against that
-- floor, above, shows each host's instead.
-- One call of a filter against a yardstick at each size: the target's
-- name, its bound, the filter's row, and the yardstick's figure for host h
-- in that case.
local function own(row) return function(h, case) return get(h, row, case, "mbps") end end
local function of_peer(name, row) return function(_, case) return peer_mbps(name, row, case) end end
-- For the decoders, a note: what a call that did nothing but the kernel
-- alone's work and the host's making of a result string its size would
-- reach against the yardstick. The string.sub row makes strings 4/3 of
-- its input per input byte; unb64 writes 3/4 of its input, less the line
-- breaks (76 of every 78 bytes are characters).
local function floor_note(h, case, row, out_per_in, yardstick)
  local sub, kernel = get(h, "string.sub", case, "mbps"), peer_mbps("kernel", row, case)
  local y = yardstick(h, case)
  if not (sub and kernel and y) then return nil end
  local reach = 1 / (1 / kernel + out_per_in / (sub * 4 / 3))
  return ("kernel and string %.2f"):format(reach / y)
end
for _, t in ipairs {
  { "unb64 on CRLF lines / Node Buffer on the same", 1.0, "unb64", of_peer("node", "unb64"), 0.75 * 76 / 78 },
  { "unb64 unbroken / its decoding kernel alone", 0.6, "unb64-unbroken", of_peer("kernel", "unb64-unbroken"), 0.75 },
  { "unb64 on CRLF lines / unb64 unbroken", 0.8, "unb64", own("unb64-unbroken") },
  { "qp then qpwrp / Perl encode_qp", 3.0, "qp+qpwrp", of_peer("perl", "qp+qpwrp") },
  { "unqp / Python a2b_qp", 2.0, "unqp", of_peer("python", "unqp") },
} do
  local name, want, row, yardstick, out_per_in = t[1], t[2], t[3], t[4], t[5]
  for _, size in ipairs(SIZES) do
    target(("%s, %s"):format(name, size), want, ">=", function(h)
      local case = "call " .. size
      local y = yardstick(h, case)
      return ratio(get(h, row, case, "mbps"), y),
        joined(out_per_in and floor_note(h, case, row, out_per_in, yardstick),
          faults_note(h, row, case, ratio(without_faults(h, row, case), y)))
    end)
  end
end
-- The quoted-printable pair and unqp at 1 MiB against the bounds the
-- vector kernels are for, on 5.1 and 5.4.
local function on(hosts, fn)
  local set = {}
  for _, h in ipairs(hosts) do set[h] = true end
  return function(h) if set[h] then return fn(h) end end
end
for _, t in ipairs {
  { "qp then qpwrp / Perl encode_qp, 1 MiB, 5.1 and 5.4", 10.0, "qp+qpwrp", "perl" },
  { "unqp / Python a2b_qp, 1 MiB, 5.1 and 5.4", 3.0, "unqp", "python" },
} do
  target(t[1], t[2], ">=", on({ "lua5.1", "lua5.4" }, function(h)
    return ratio(get(h, t[3], "call 1 MiB", "mbps"), peer_mbps(t[4], t[3], "call 1 MiB"))
  end))
end
for _, f in ipairs { "wrp", "qpwrp", "eol", "dot" } do
  for _, size in ipairs(SIZES) do
    target(("%s / string.lower on its input, %s"):format(f, size), 2.0, ">=", function(h)
      local case, lower = "call " .. size, "string.lower:" .. f
      local clean = ratio(without_faults(h, f, case), without_faults(h, lower, case))
      return ratio(get(h, f, case, "mbps"), get(h, lower, case, "mbps")),
        faults_note(h, f, case, clean) or faults_note(h, lower, case, clean)
    end)
  end
end
for _, f in ipairs(EIGHT) do
  target(("%s streamed in 8 KiB chunks / its faster one call"):format(f), 0.7, ">=", function(h)
    local function streamed(g)
      local one = math.max(get(h, g, "call 1 MiB", "mbps") or 0, get(h, g, "call 16 MiB", "mbps") or 0)
      return ratio(get(h, g, "stream 8 KiB", "mbps"), one > 0 and one or nil)
    end
    local sr = streamed("string.sub")
    return streamed(f), sr and ("string.sub %.2f"):format(sr)
  end)
end
for _, f in ipairs(EIGHT) do
  -- The note. A codec returns two strings, its output and its carry: the
  -- strings:<codec> row times a C function of the same call shape that
  -- returns just those (benchfloor), on the same chunks and empty. A call
  -- costs at least that function plus what the codec's empty call costs
  -- beyond that function's, so the bound leaves the codec's work on 16
  -- bytes 2e - (floor + e - floor_empty); the note sets it beside the work
  -- the call did take. A line filter returns one string: the host's own
  -- string.sub making a string of that size, against its empty call, and
  -- the time that new string takes (LuaJIT compiles string.sub, so there
  -- only the time says something) against what the bound leaves.
  target(("%s, a 16-byte chunk / an empty call (time per call)"):format(f), 2.0, "<=", function(h)
    local sub_a, sub_e = get(h, "string.sub", "chunk 16 B", "ns_per_call"), get(h, "string.sub", "empty call", "ns_per_call")
    local a, e = get(h, f, "chunk 16 B", "ns_per_call"), get(h, f, "empty call", "ns_per_call")
    local two_a, two_e = get(h, "strings:" .. f, "chunk 16 B", "ns_per_call"), get(h, "strings:" .. f, "empty call", "ns_per_call")
    local note
    if two_a and two_e and a and e then
      note = ("a C function returning its two strings %.0f ns, empty %.0f: the bound leaves the work %.0f ns, it took %.0f")
        :format(two_a, two_e, e + two_e - two_a, a - two_a - (e - two_e))
    elseif sub_a and sub_e and sub_e > 0 and e then
      note = ("string.sub %.2f; a new string %.0f ns, the bound leaves %.0f"):format(sub_a / sub_e, sub_a - sub_e, e)
    end
    return ratio(a, e), note
  end)
end
for _, f in ipairs { "unb64" } do
  target(("%s at 1 MiB / lua5.4's"):format(f), 0.8, ">=", function(h)
    if h == "lua5.4" then return nil end
    local r = ratio(get(h, f, "call 1 MiB", "mbps"), get("lua5.4", f, "call 1 MiB", "mbps"))
    local sr = ratio(get(h, "string.sub", "call 1 MiB", "mbps"), get("lua5.4", "string.sub", "call 1 MiB", "mbps"))
    return r, sr and ("string.sub %.2f"):format(sr)
  end)
end
target("one call over 16 MiB / over 1 MiB, lowest filter", 0.6, ">=", function(h)
  local worst, which
  for _, f in ipairs(EIGHT) do
    local r = ratio(get(h, f, "call 16 MiB", "mbps"), get(h, f, "call 1 MiB", "mbps"))
    if r and (not worst or r < worst) then worst, which = r, f end
  end
  return worst, which and joined(which, faults_note(h, which, "call 16 MiB",
    ratio(without_faults(h, which, "call 16 MiB"), without_faults(h, which, "call 1 MiB"))))
end)
target("peak heap growth, fast / plain build, highest filter", 1.5, "<=", function(h)
  local worst, which
  for _, f in ipairs(FILTERS) do
    local a, p = get(h, f, "call 1 MiB", "heap_kb"), get(h .. "-plain", f, "call 1 MiB", "heap_kb")
    if not f:find("^string%.") and a and p and p > 0 and (not worst or a / p > worst) then
      worst, which = a / p, f
    end
  end
  return worst, which
end)
target("one call over 256 MiB, resident growth / output, highest filter", 2.2, "<=", function(h)
  return worst_peak[h], worst_peak_filter[h]
end)

-- A table of targets, each host's ratio beside the bound, and how many
-- each host met.
local function print_targets(title, list, hosts)
  print(title)
  print()
  table_head({ "target", "want" }, hosts, "---")
  local met, missed = {}, {}
  for _, t in ipairs(list) do
    local name, want, sense, fn = t[1], t[2], t[3], t[4]
    io.write(("| %s | %s %s |"):format(name, sense == ">=" and "≥" or "≤",
      (want * 10 % 1 == 0 and "%.1f" or "%.2f"):format(want)))
    for _, h in ipairs(hosts) do
      local r, note = fn(h)
      if r then
        local ok = (sense == ">=" and r >= want) or (sense == "<=" and r <= want)
        met[h] = (met[h] or 0) + (ok and 1 or 0)
        missed[h] = (missed[h] or 0) + (ok and 0 or 1)
        io.write((" %.2f%s %s |"):format(r, note and (" (" .. note .. ")") or "", ok and "met" or "**not met**"))
      else
        io.write(" – |")
      end
    end
    io.write("\n")
  end
  print()
  for _, h in ipairs(hosts) do
    print(("- %s: %d met, %d not met"):format(h, met[h] or 0, missed[h] or 0))
  end
  print()
end

print_targets("Targets, each host's ratio beside the bound (fastest of the runs, one run of every host):", targets, fast)

-- The tool as a whole process (bench/tool.sh): each host's tool and
-- floor, wall seconds and peak RSS, against the first peer of the case.
local tool, tool_hosts = run.tool, run.tool_hosts
local function tool_row(case, host, side)
  local r = tool[case] and tool[case][host] and tool[case][host][side]
  return r and tonumber(r.best_seconds), r and tonumber(r.peak_kb), r
end
local function first_peer(case)
  local p = run.tool_peers[case]
  return p and p[1]
end
local function label_bytes(n)
  n = tonumber(n)
  if n >= 1048576 then return ("%.0f MiB"):format(n / 1048576) end
  return ("%.0f KiB"):format(n / 1024)
end
if #tool_hosts > 0 then
  local m = run.tool_machine
  print(("The tool as a whole process (bench/tool.sh%s), measured %s on %s, commit %s; fastest of %s runs, each on inputs of its own, in the page cache; output to /dev/null (compose: to a file)."):format(
    m.quick == "1" and ", quick: inputs 8 times smaller" or "", m.date or "?", m.cpu or "?", m.commit or "?", m.runs or "?"))
  print()
  print("Wall seconds (peak RSS MiB); beside the tool, ×: the first peer's time over the tool's; beside the floor (the host reading the input in the tool's 64 KiB chunks and writing it out as it is), ×: the floor's time over the tool's, the share of the floor's speed the tool reaches:")
  print()
  table_head({ "case", "input", "row" }, tool_hosts)
  for _, case in ipairs(TOOL_CASES) do
    local p = first_peer(case)
    for _, side in ipairs { "tool", "floor" } do
      local any
      for _, h in ipairs(tool_hosts) do any = any or tool_row(case, h, side) end
      if any then
        local _, _, r0 = tool_row(case, tool_hosts[1], side)
        io.write(("| %s | %s | %s |"):format(side == "tool" and ("`" .. case .. "`") or "",
          side == "tool" and r0 and label_bytes(r0.bytes) or "", side == "tool" and "the tool" or "floor"))
        for _, h in ipairs(tool_hosts) do
          local t, kb = tool_row(case, h, side)
          if t then
            local x
            if side == "tool" and p then x = tonumber(p.best_seconds) / t end
            if side == "floor" then
              local tt = tool_row(case, h, "tool")
              x = tt and t / tt
            end
            io.write((" %.3f (%.1f)%s |"):format(t, kb / 1024, x and (" ×%.2f"):format(x) or ""))
          else
            io.write(" – |")
          end
        end
        io.write("\n")
      end
    end
  end
  print()
  print("The peers, on the same files in the same runs (the first of each case timed beside every host, the others once a run):")
  print()
  print("| case | peer | command | seconds | peak MiB | MB/s of input |")
  print("|---|---|---|--:|--:|--:|")
  for _, case in ipairs(TOOL_CASES) do
    for _, r in ipairs(run.tool_peers[case] or {}) do
      print(("| `%s` | %s | `%s` | %.3f | %.1f | %.0f |"):format(case, r.host, r.side, tonumber(r.best_seconds),
        tonumber(r.peak_kb) / 1024, tonumber(r.mbps)))
    end
  end
  print()

  -- The tool's targets: the first peer's time over the tool's, or the
  -- compose's seconds. The note gives the floor's: the peer's time over
  -- the floor's, as far as any tool on that host could get.
  local tool_targets = {}
  local function tool_target(name, want, sense, case, hosts, fn)
    local set
    if hosts then
      set = {}
      for _, h in ipairs(hosts) do set[h] = true end
    end
    tool_targets[#tool_targets + 1] = { name, want, sense, function(h)
      if set and not set[h] then return nil end
      local t = tool_row(case, h, "tool")
      local f = tool_row(case, h, "floor")
      if not t then return nil end
      return fn(t, f, first_peer(case))
    end }
  end
  local function over_peer(t, f, p)
    if not p then return nil end
    local pt = tonumber(p.best_seconds)
    return pt / t, f and ("floor ×%.1f"):format(pt / f)
  end
  tool_target("`encode base64` / coreutils `base64 -w76`, 5.1, 5.4 and LuaJIT", 2.0, ">=", "encode base64",
    { "lua5.1", "lua5.4", "luajit" }, over_peer)
  tool_target("`decode base64` / coreutils `base64 -d`", 4.0, ">=", "decode base64", nil, over_peer)
  tool_target("`encode qp` / Perl `encode_qp`", 5.0, ">=", "encode qp", nil, over_peer)
  local _, _, compose_row = tool_row("compose", tool_hosts[1], "tool")
  if compose_row and tonumber(compose_row.bytes) == 200 * 1048576 then
    tool_target("`compose` with a 200 MiB attachment, seconds", 0.25, "<=", "compose", nil, function(t, f)
      return t, f and ("floor %.3f s"):format(f)
    end)
  end
  print_targets("Targets of the tool, each host's ratio (or seconds) beside the bound; in brackets what the host's floor allows:",
    tool_targets, tool_hosts)
end

-- Before and after: every row of this run against the same row of an
-- earlier one, the after's speed over the before's. The machine's speed
-- moves between the runs, so a row is marked only where it got slower by
-- more than its noise: the largest of 5 %, the row's own gap in either
-- run between its fastest round and its next (the tool: its fastest run
-- and its next; 10 % for a row measured in one go, the plain builds), and
-- how far the rows of code that is the same in both runs fell: the
-- slowdown that 9 in 10 of them stayed within.
if before_dir then
  local old = load(before_dir)
  local MIN_NOISE, ONE_GO_NOISE = 0.05, 0.10
  -- gaps[key] = 1 - fastest / next, from the round files of run d.
  local function gaps_of(d)
    local times = {}
    for r = 1, math.huge do
      local any = false
      local function add(key, secs)
        times[key] = times[key] or {}
        local t = times[key]
        if t[r] == nil or secs < t[r] then t[r] = secs end
      end
      for _, name in ipairs(HOSTS) do
        local rows = read_csv(("%s/round-%d/%s.csv"):format(d.dir, r, name))
        if rows then any = true end
        for _, row in ipairs(rows or {}) do
          add(name .. "|" .. row.filter .. "|" .. row.case, tonumber(row.best_seconds))
        end
      end
      for _, name in ipairs(PEER_FILES) do
        local rows = read_csv(("%s/round-%d/%s.csv"):format(d.dir, r, name))
        if rows then any = true end
        for _, row in ipairs(rows or {}) do
          add(row.host .. "|" .. row.filter .. "|" .. row.case, tonumber(row.best_seconds))
        end
      end
      if not any then break end
    end
    local gaps = {}
    for key, t in pairs(times) do
      local list = {}
      for _, v in pairs(t) do list[#list + 1] = v end
      table.sort(list)
      if #list > 1 and list[2] > 0 then gaps[key] = 1 - list[1] / list[2] end
    end
    for case, by_host in pairs(d.tool) do
      for host, sides in pairs(by_host) do
        for side, row in pairs(sides) do
          local a, b = tonumber(row.best_seconds), tonumber(row.next_seconds)
          if tonumber(row.runs) > 1 and b and b > 0 then gaps["tool|" .. case .. "|" .. host .. "|" .. side] = 1 - a / b end
        end
      end
    end
    return gaps
  end
  local gaps_after, gaps_before = gaps_of(run), gaps_of(old)
  -- The after's speed over the before's for two rows of one kind, on the
  -- same number of bytes (a whole process's time does not scale with its
  -- input: a quick run's tool rows are no match for a full run's).
  local function speed(a, b)
    if not (a and b) or a.bytes ~= b.bytes then return nil end
    local as, bs = tonumber(a.best_seconds), tonumber(b.best_seconds)
    if as and bs and as > 0 and bs > 0 then return bs / as end
  end
  -- The rows of code the module's changes leave as it was: the other
  -- languages' codecs (not the kernels alone, which are the module's),
  -- each host's own string.sub and string.lower and the C function of the
  -- strings: rows, the tool's peers and floors.
  local controls = {}
  for _, b in ipairs(fast) do
    for name, by_case in pairs(run.fig[b]) do
      if name:find("^strings?[.:]") then
        for case, row in pairs(by_case) do
          local o = old.fig[b] and old.fig[b][name] and old.fig[b][name][case]
          controls[#controls + 1] = speed(row, o)
        end
      end
    end
  end
  local old_peer = {}
  for _, r in ipairs(old.peer_rows) do old_peer[r.host .. "|" .. r.filter .. "|" .. r.case] = r end
  for _, r in ipairs(run.peer_rows) do
    if r.host ~= "kernel" then controls[#controls + 1] = speed(r, old_peer[r.host .. "|" .. r.filter .. "|" .. r.case]) end
  end
  for case, by_host in pairs(run.tool) do
    for host, sides in pairs(by_host) do
      for side, row in pairs(sides) do
        local o = old.tool[case] and old.tool[case][host] and old.tool[case][host][side]
        if side ~= "tool" then controls[#controls + 1] = speed(row, o) end
      end
    end
  end
  table.sort(controls)
  local machine_noise = 0
  if #controls > 0 then
    machine_noise = math.max(0, 1 - controls[math.max(1, math.floor(#controls / 10 + 0.5))])
  end
  local slower = {}
  -- The after's speed over the before's for two rows of one kind, and
  -- its cell; `what` names the row in the list of slower ones.
  local function compare(key, what, a, b)
    local r = speed(a, b)
    if not r then return " – |" end
    local ga, gb = gaps_after[key], gaps_before[key]
    local noise = math.max(MIN_NOISE, machine_noise, (ga or gb) and math.max(ga or 0, gb or 0) or ONE_GO_NOISE)
    if r < 1 - noise then
      slower[#slower + 1] = ("%s ×%.2f (noise %.0f %%)"):format(what, r, noise * 100)
      return (" **×%.2f** |"):format(r)
    end
    return (" ×%.2f |"):format(r)
  end
  local function head(first, cols) table_head({ first }, cols) end
  local function common(a, b)
    local set, out = {}, {}
    for _, h in ipairs(b) do set[h] = true end
    for _, h in ipairs(a) do if set[h] then out[#out + 1] = h end end
    return out
  end
  local function said(m)
    return ("commit %s, %s"):format(m.commit or "?", m.date or "?")
  end
  print(("Before and after: this run (%s) against %s (%s), the after's speed over the before's (above 1, faster); in bold where it got slower by more than the noise: the largest of 5 %%, the row's own gap in either run between its fastest round and its next (10 %% for a row measured in one go), and how far the rows of code that is the same in both runs fell (%d of them: the other languages, the hosts' string.sub and string.lower and the strings: rows, the tool's peers and floors; 9 in 10 stayed within %.0f %%, the median moved ×%.2f)."):format(
    said(run.machine), before_dir, said(old.machine), #controls, machine_noise * 100,
    #controls > 0 and controls[math.floor(#controls / 2) + 1] or 1))
  print()
  local hosts = common(fast, old.fast)
  local row_of = function(d, b, f, case) return d.fig[b] and d.fig[b][f] and d.fig[b][f][case] end
  for _, case in ipairs { "call 1 MiB", "call 16 MiB", "stream 4 KiB", "stream 8 KiB", "stream 64 KiB", "chunk 16 B", "empty call" } do
    print(case .. ":")
    print()
    head("filter", hosts)
    for _, f in ipairs(FILTERS) do
      for _, name in ipairs { "strings:" .. f, f } do
        local any = false
        for _, h in ipairs(hosts) do any = any or row_of(run, h, name, case) ~= nil end
        if any then
          io.write("| ", name, " |")
          for _, h in ipairs(hosts) do
            io.write(compare(h .. "|" .. name .. "|" .. case, ("%s %s %s"):format(h, name, case),
              row_of(run, h, name, case), row_of(old, h, name, case)))
          end
          io.write("\n")
        end
      end
    end
    print()
  end
  local other_builds = {}
  for _, b in ipairs(common(run.builds, old.builds)) do
    if b:find("-", 1, true) then other_builds[#other_builds + 1] = b end
  end
  if #other_builds > 0 then
    print("The plain builds and the build without AVX2, call 1 MiB:")
    print()
    head("filter", other_builds)
    for _, f in ipairs(FILTERS) do
      local any = false
      for _, b in ipairs(other_builds) do any = any or row_of(run, b, f, "call 1 MiB") ~= nil end
      if any then
        io.write("| ", f, " |")
        for _, b in ipairs(other_builds) do
          io.write(compare(b .. "|" .. f .. "|call 1 MiB", ("%s %s call 1 MiB"):format(b, f),
            row_of(run, b, f, "call 1 MiB"), row_of(old, b, f, "call 1 MiB")))
        end
        io.write("\n")
      end
    end
    print()
  end
  -- The other languages and the kernels alone: the same code in both runs,
  -- so their rows show how far the machine moved.
  if #run.peer_rows > 0 then
    print("The other languages and the kernels alone (the same code in both runs: how far the machine moved):")
    print()
    head("peer, codec, case", { "after / before" })
    for _, r in ipairs(run.peer_rows) do
      local key = r.host .. "|" .. r.filter .. "|" .. r.case
      io.write(("| %s %s, %s |"):format(r.host, r.filter, r.case))
      io.write(compare(key, ("%s %s %s"):format(r.host, r.filter, r.case), r, old_peer[key]))
      io.write("\n")
    end
    print()
  end
  local thosts = common(run.tool_hosts, old.tool_hosts)
  if #thosts > 0 then
    print("The tool as a whole process:")
    print()
    head("case, row", thosts)
    for _, case in ipairs(TOOL_CASES) do
      for _, side in ipairs { "tool", "floor" } do
        io.write(("| %s, %s |"):format(case, side))
        for _, h in ipairs(thosts) do
          local a = run.tool[case] and run.tool[case][h] and run.tool[case][h][side]
          local b = old.tool[case] and old.tool[case][h] and old.tool[case][h][side]
          io.write(compare("tool|" .. case .. "|" .. h .. "|" .. side, ("%s %s %s"):format(h, case, side), a, b))
        end
        io.write("\n")
      end
    end
    print()
    print("Its peers (the same code in both runs):")
    print()
    head("case, peer", { "after / before" })
    for _, case in ipairs(TOOL_CASES) do
      for _, r in ipairs(run.tool_peers[case] or {}) do
        local b = old.tool[case] and old.tool[case][r.host] and old.tool[case][r.host][r.side]
        io.write(("| %s, %s `%s` |"):format(case, r.host, r.side))
        io.write(compare("tool|" .. case .. "|" .. r.host .. "|" .. r.side, ("%s %s %s"):format(case, r.host, r.side), r, b))
        io.write("\n")
      end
    end
    print()
  end
  if #slower == 0 then
    print("No row got slower by more than the noise.")
  else
    print(("Slower by more than the noise, %d rows:"):format(#slower))
    print()
    for _, s in ipairs(slower) do print("- " .. s) end
  end
  print()
end
