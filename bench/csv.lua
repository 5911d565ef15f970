-- The CSV files the benchmark writes: a header line, then plain fields
-- with no commas or quotes in them.
local csv = {}

-- The header and the rows as arrays of fields, or nil when there is no file.
function csv.read(path)
  local f = io.open(path, "r")
  if not f then return nil end
  local header, rows = nil, {}
  for line in f:lines() do
    local t = {}
    for field in (line .. ","):gmatch("([^,]*),") do t[#t + 1] = field end
    if not header then header = t else rows[#rows + 1] = t end
  end
  f:close()
  return header, rows
end

-- The rows as tables keyed by the header's names, or nil.
function csv.records(path)
  local header, rows = csv.read(path)
  if not header then return nil end
  local out = {}
  for n, t in ipairs(rows) do
    local row = {}
    for i, k in ipairs(header) do row[k] = t[i] end
    out[n] = row
  end
  return out
end

return csv
