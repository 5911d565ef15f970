-- morvmime.parse.part: a part as the parser hands it out, with its methods
-- get, get_all and text, and its defects, kept in input order under the caps.
local setmetatable, ipairs, lower, sort = setmetatable, ipairs, string.lower, table.sort
local error, tostring = error, tostring
local eol = require("morvostrandmime").eol

local M = {}

local Part = {}
Part.__index = Part

function Part:get(name)
  name = lower(name)
  for _, h in ipairs(self.headers) do
    if lower(h.name) == name then return h.value, h.text end
  end
  return nil
end

-- The body of a part read into a tree, decoded and in UTF-8 (invalid
-- sequences as U+FFFD; a charset that cannot be converted keeps its bytes
-- and gives "unknown_charset" as the second value). A text part without
-- a charset is US-ASCII. opts.eol = "crlf" or "lf" makes every line break
-- that; without it the breaks stay as they are.
function Part:text(opts)
  local body = self.body
  if body == nil then return nil end
  local text, bad = require("morvmime.charset").to_utf8(body, self.charset or "us-ascii")
  local e = opts and opts.eol
  if e == "crlf" then text = eol(0, text, "\r\n")
  elseif e == "lf" then text = eol(0, text, "\n")
  elseif e ~= nil then error("text: eol must be \"crlf\" or \"lf\", got " .. tostring(e), 2) end
  return text, bad
end

function Part:get_all(name)
  name = lower(name)
  local list = {}
  for _, h in ipairs(self.headers) do
    if lower(h.name) == name then list[#list + 1] = h.value end
  end
  return list
end

-- Defects a before b in input order: by offset, then name.
local function earlier(a, b)
  if a.offset ~= b.offset then return a.offset < b.offset end
  return a.name < b.name
end

-- A part of the parser keeps its first max_defects defects in input order,
-- whatever order they are found in, so every split keeps the same ones:
-- when the list is full, a defect earlier than the latest kept one takes
-- its place. What is not kept is counted in part.defects_dropped, and the
-- first of it in input order is where the defect_limit defect goes when
-- the part ends.
local caps = setmetatable({}, { __mode = "k" })  -- part -> { max, latest, cut }

local function defect(part, name, offset)
  local d, cap = part.defects, caps[part]
  if not cap or #d < cap.max then
    d[#d + 1] = { name = name, offset = offset }
    return
  end
  part.defects_dropped = part.defects_dropped + 1
  local latest = cap.latest
  if not latest then
    latest = 1
    for i = 2, #d do
      if earlier(d[latest], d[i]) then latest = i end
    end
    cap.latest = latest
  end
  local l = d[latest]
  if offset < l.offset or (offset == l.offset and name < l.name) then
    d[latest] = { name = name, offset = offset }
    cap.latest = nil
    name, offset = l.name, l.offset
  end
  local cut = cap.cut
  if not cut or offset < cut.offset or (offset == cut.offset and name < cut.name) then
    cap.cut = { name = name, offset = offset }
  end
end

-- A new part of these fields, keeping at most max_defects defects.
function M.new(fields, max_defects)
  local part = setmetatable(fields, Part)
  caps[part] = { max = max_defects }
  return part
end

M.defect = defect

-- A part has ended: its defects go in input order, whatever the chunking
-- found first. The whole input keeps max_total_defects, counted as parts
-- end (an order no split changes): past room, the latest of this part give
-- way. A defect_limit defect marks the first one not kept. Returns the
-- room left.
function M.settle(part, room)
  local d, cap = part.defects, caps[part]
  sort(d, earlier)
  for i = #d, room + 1, -1 do
    local x = d[i]
    d[i] = nil
    part.defects_dropped = part.defects_dropped + 1
    if not cap.cut or earlier(x, cap.cut) then cap.cut = x end
  end
  room = room - #d
  if cap.cut then
    d[#d + 1] = { name = "defect_limit", offset = cap.cut.offset }
    sort(d, earlier)
  end
  return room
end

return M
