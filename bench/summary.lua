-- Every host side by side from one run of bench/all.sh: the tables of
-- bench/out/<host>.csv and bench/out/peak.csv as Markdown, with the ratios
-- the performance targets are stated in.
--
--   lua5.4 bench/summary.lua [OUT_DIR]        default bench/out

local dir = arg[1] or ((arg[0]:match("^(.*)/[^/]*$") or ".") .. "/out")
local HOSTS = { "lua5.1", "lua5.2", "lua5.3", "lua5.4", "luajit" }
local FILTERS = { "string.sub", "b64", "unb64", "qp", "unqp", "wrp", "qpwrp", "eol", "dot", "qp+qpwrp" }

local function read_csv(path)
  local f = io.open(path, "r")
  if not f then return nil end
  local header, rows = nil, {}
  for line in f:lines() do
    local t = {}
    for field in (line .. ","):gmatch("([^,]*),") do t[#t + 1] = field end
    if not header then
      header = t
    else
      local row = {}
      for i, k in ipairs(header) do row[k] = t[i] end
      rows[#rows + 1] = row
    end
  end
  f:close()
  return rows
end

-- fig[build][filter][case] = row
local fig = {}
local builds = {}
for _, h in ipairs(HOSTS) do
  for _, suffix in ipairs { "", "-plain", "-scalar" } do
    local rows = read_csv(dir .. "/" .. h .. suffix .. ".csv")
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

local function get(b, f, case, key)
  local r = fig[b] and fig[b][f] and fig[b][f][case]
  return r and tonumber(r[key])
end

local function header(cols)
  io.write("| filter |")
  for _, c in ipairs(cols) do io.write(" ", c, " |") end
  io.write("\n|---|")
  for _ in ipairs(cols) do io.write("--:|") end
  io.write("\n")
end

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
mbps_table("16 MiB streamed in 64 KiB chunks, MB/s (faults per MB):", "stream 64 KiB", true)

local others = {}
for _, b in ipairs(builds) do if b:find("-", 1, true) then others[#others + 1] = b end end
if #others > 0 then
  print("The plain builds (per-byte steps only) and the 5.4 build without AVX2, one call over 1 MiB, MB/s:")
  print()
  header(others)
  for _, f in ipairs(FILTERS) do
    io.write("| ", f, " |")
    for _, b in ipairs(others) do io.write(" ", cell(get(b, f, "call 1 MiB", "mbps"), "%.0f"), " |") end
    io.write("\n")
  end
  print()
end

-- Peak growth of the Lua heap over the 1 MiB calls, fast against plain.
local heap_hosts = {}
for _, h in ipairs(fast) do if fig[h .. "-plain"] then heap_hosts[#heap_hosts + 1] = h end end
print("Peak growth of the Lua heap over the 1 MiB calls (sampled after each call), MB, fast build / plain build:")
print()
header(heap_hosts)
local worst_heap = {}
for _, f in ipairs(FILTERS) do
  io.write("| ", f, " |")
  for _, h in ipairs(heap_hosts) do
    local a, p = get(h, f, "call 1 MiB", "heap_kb"), get(h .. "-plain", f, "call 1 MiB", "heap_kb")
    if a and p then
      local r = a / p
      if f ~= "string.sub" and (not worst_heap[h] or r > worst_heap[h]) then worst_heap[h] = r end
      io.write((" %.1f / %.1f (×%.2f) |"):format(a / 1024, p / 1024, r))
    else
      io.write(" – |")
    end
  end
  io.write("\n")
end
print()

-- One call over 256 MiB: resident growth against the output.
local peak = read_csv(dir .. "/peak.csv")
local worst_peak = {}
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
    io.write("| ", f, " |")
    for _, h in ipairs(fast) do
      local r = p[h] and p[h][f]
      if r then
        local ratio = tonumber(r.rss_growth) / tonumber(r.output)
        if f ~= "string.sub" and (not worst_peak[h] or ratio > worst_peak[h]) then worst_peak[h] = ratio end
        io.write((" %.2f |"):format(ratio))
      else
        io.write(" – |")
      end
    end
    io.write("\n")
  end
  print()
end

print("Targets:")
print()
for _, f in ipairs { "b64", "unb64" } do
  for _, h in ipairs { "lua5.1", "luajit" } do
    local a, b = get(h, f, "call 1 MiB", "mbps"), get("lua5.4", f, "call 1 MiB", "mbps")
    if a and b then
      local sa, sb = get(h, "string.sub", "call 1 MiB", "mbps"), get("lua5.4", "string.sub", "call 1 MiB", "mbps")
      print(("- %s at 1 MiB, %s / lua5.4: %.2f (want ≥ 0.8); string.sub at 1 MiB, %s / lua5.4: %.2f"):format(
        f, h, a / b, h, sa / sb))
    end
  end
end
for _, h in ipairs(fast) do
  local worst, which = math.huge, nil
  for _, f in ipairs(FILTERS) do
    local a, b = get(h, f, "call 16 MiB", "mbps"), get(h, f, "call 1 MiB", "mbps")
    if f ~= "string.sub" and a and b and a / b < worst then worst, which = a / b, f end
  end
  if which then print(("- %s, one call over 16 MiB / 1 MiB, lowest: %.2f (%s; want ≥ 0.6)"):format(h, worst, which)) end
end
for _, h in ipairs(heap_hosts) do
  print(("- %s, peak heap growth fast / plain, highest: %.2f (want ≤ 1.5)"):format(h, worst_heap[h] or 0))
end
for _, h in ipairs(fast) do
  if worst_peak[h] then
    print(("- %s, one call over 256 MiB, resident growth / output, highest: %.2f (want ≤ 2.2)"):format(h, worst_peak[h]))
  end
end
