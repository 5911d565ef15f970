-- Joins the rounds of bench/all.sh: for every CSV in OUT_DIR/round-1 and
-- every row (host, filter, case), the fastest of all rounds, with that
-- run's page faults, the runs of all rounds counted and the largest heap
-- growth of any, written to OUT_DIR under the same name. summary.lua and
-- plot.sh read those; the rounds stay for the summary's per-round line.
--
--   lua5.4 bench/merge.lua [OUT_DIR]        default bench/out

local here = arg[0]:match("^(.*)/[^/]*$") or "."
package.path = here .. "/?.lua;" .. package.path
local read_csv = require("csv").read
local dir = arg[1] or (here .. "/out")

local function column(header, name)
  for i, k in ipairs(header) do if k == name then return i end end
end

local rounds = {}
while true do
  local d = ("%s/round-%d"):format(dir, #rounds + 1)
  local names, ls = {}, io.popen("ls '" .. d .. "' 2>/dev/null")
  for name in ls:lines() do
    if name:match("%.csv$") then names[#names + 1] = name end
  end
  ls:close()
  if #names == 0 then break end
  rounds[#rounds + 1] = { dir = d, names = names }
end
if #rounds == 0 then
  io.stderr:write("merge.lua: no rounds in ", dir, "\n")
  os.exit(1)
end

for _, name in ipairs(rounds[1].names) do
  local header, order, best = nil, {}, {}
  for _, r in ipairs(rounds) do
    local h, rows = read_csv(r.dir .. "/" .. name)
    if h and column(h, "best_seconds") then
      header = header or h
      local secs, runs, heap = column(h, "best_seconds"), column(h, "runs"), column(h, "heap_kb")
      for _, row in ipairs(rows) do
        local key = row[1] .. "," .. row[2] .. "," .. row[3]
        local b = best[key]
        if not b then
          order[#order + 1] = key
          best[key] = row
        else
          local total = tonumber(b[runs]) + tonumber(row[runs])
          local most = heap and math.max(tonumber(b[heap]), tonumber(row[heap]))
          if tonumber(row[secs]) < tonumber(b[secs]) then
            best[key], b = row, row
          end
          b[runs] = tostring(total)
          if heap then b[heap] = ("%.0f"):format(most) end
        end
      end
    end
  end
  if header then  -- a timing CSV
    local f = assert(io.open(dir .. "/" .. name, "w"))
    f:write(table.concat(header, ","), "\n")
    for _, key in ipairs(order) do f:write(table.concat(best[key], ","), "\n") end
    f:close()
  end
end
