-- morvmime.parse.params: what the parser reads in header values: the
-- parameters of Content-Type and Content-Disposition (RFC 2231 pieces
-- joined and decoded), and from them a part's type, charset, boundary,
-- transfer encoding and file name.
local header = require "morvmime.header"
local defect = require("morvmime.parse.part").defect

local find, sub, byte, lower, char = string.find, string.sub, string.byte, string.lower, string.char
local concat, tonumber, ipairs, sort, select = table.concat, tonumber, ipairs, table.sort, select
local header_decode = header.header_decode
local to_utf8 = require("morvmime.charset").to_utf8

local M = {}

-- s without the blanks at its ends. "^.*%S" backs up from the end, so a
-- run of blanks inside costs its length once; "%s+$" would try the run
-- from each of its bytes.
local function rtrim(s)
  local _, j = find(s, "^.*%S")
  return j and sub(s, 1, j) or ""
end

local function trim(s)
  local i = find(s, "%S")
  if not i then return "" end
  local _, j = find(s, "^.*%S", i)
  return sub(s, i, j)
end

local function unquote(v)
  if #v > 1 then
    if sub(v, 1, 1) == '"' and sub(v, -1) == '"' then
      return (sub(v, 2, -2):gsub("\\(.)", "%1"))
    elseif sub(v, 1, 1) == "<" and sub(v, -1) == ">" then
      return sub(v, 2, -2)
    end
  end
  return v
end

-- Split "type/sub; a=1; b="x;y"" on the semicolons outside quotes, the
-- way Python's email does it (an escaped quote does not close a string).
local function split_params(value)
  local items, pos, n = {}, 1, #value
  while pos <= n + 1 do
    local stop, quoted, i = nil, false, pos
    while i <= n do
      local c = byte(value, i)
      if c == 92 and quoted then i = i + 1          -- backslash
      elseif c == 34 then quoted = not quoted
      elseif c == 59 and not quoted then stop = i; break end
      i = i + 1
    end
    items[#items + 1] = sub(value, pos, (stop or n + 1) - 1)
    if not stop then break end
    pos = stop + 1
  end
  return items
end

local function percent_decode(s)
  return (s:gsub("%%(%x%x)", function(h) return char(tonumber(h, 16)) end))
end

-- The parameters of a Content-Type or Content-Disposition value: the
-- first item (the type) and a table of lower-case names. RFC 2231 pieces
-- name*0*, name*1, ... are joined in number order, the encoded ones
-- percent-decoded, and a charset'language' prefix taken off; a plain value
-- that holds RFC 2047 words is decoded, as Python's email tolerates.
-- Values in a charset are converted to UTF-8 (morvmime.charset); the
-- third result, charsets[name], holds the charset of an RFC 2231 value,
-- and the fourth is true when a charset could not be converted.
local function parse_params(value)
  local items = split_params(value)
  local first = trim(items[1] or "")
  local params, pieces, charsets, unknown = {}, {}, {}, false
  for i = 2, #items do
    local item = trim(items[i])
    local eq = find(item, "=", 1, true)
    local name, v
    if eq then
      name, v = lower(trim(sub(item, 1, eq - 1))), unquote(trim(sub(item, eq + 1)))
    else
      name, v = lower(item), ""
    end
    local base, num, star = name:match("^([%w_]+)%*(%d*)(%*?)$")
    if base and (num ~= "" or star == "") then
      -- name* (encoded, no number), name*N, name*N*
      local encoded = (num == "") or star == "*"
      local list = pieces[base]
      if not list then list = {}; pieces[base] = list; pieces[#pieces + 1] = base end
      list[#list + 1] = { n = tonumber(num) or -1, v = v, encoded = encoded, at = #list }
    elseif name ~= "" and params[name] == nil then
      params[name] = v
    end
  end
  for _, base in ipairs(pieces) do
    local list = pieces[base]
    sort(list, function(a, b)
      if a.n ~= b.n then return a.n < b.n end
      return a.at < b.at
    end)
    local out, extended = {}, false
    for i, p in ipairs(list) do
      if p.encoded then extended = true; out[i] = percent_decode(p.v) else out[i] = p.v end
    end
    local v = concat(out)
    local charset
    if extended then
      local cs, rest = v:match("^([^']*)'[^']*'(.*)$")
      if cs then
        local bad
        charset = lower(cs)
        v, bad = to_utf8(rest, cs == "" and "us-ascii" or cs)
        if bad then unknown = true end
      end
    end
    -- the RFC 2231 form wins over a plain one of the same name
    params[base] = v
    charsets[base] = charset
  end
  for _, name in ipairs{ "name", "filename" } do
    local v = params[name]
    if v and not charsets[name] and find(v, "=?", 1, true) then
      local text, _, defects = header_decode(v)
      params[name] = text
      if defects then unknown = true end
    end
  end
  return first, params, charsets, unknown
end
M.parse_params = parse_params

-- Fill in type, params, encoding, filename... from the header list.
local function analyze(part, default_type)
  local ctype = part:get("content-type")
  local t, params, charsets = default_type, {}, {}
  local unknown, dunknown = false, false
  if ctype then
    local first
    first, params, charsets, unknown = parse_params(ctype)
    first = lower(first)
    local slashes = select(2, first:gsub("/", "/"))
    if slashes == 1 then
      t = first
    else
      t = "text/plain"
      defect(part, "invalid_type", part.offset)
    end
  end
  part.type, part.params, part.param_charsets = t, params, charsets
  part.maintype, part.subtype = t:match("^([^/]*)/(.*)$")
  part.charset = params.charset and lower(trim(params.charset))
    or (part.maintype == "text" and "us-ascii" or nil)
  local b = params.boundary
  if b then b = rtrim(b) end
  part.boundary = b ~= "" and b or nil
  local cte = part:get("content-transfer-encoding")
  part.encoding = cte and lower(cte:match("^%s*([^%s;%(]*)")) or "7bit"
  if part.encoding == "" then part.encoding = "7bit" end
  local disp = part:get("content-disposition")
  local fname
  if disp then
    local first, dparams, _
    first, dparams, _, dunknown = parse_params(disp)
    part.disposition = lower(first)
    part.disposition_params = dparams
    fname = dparams.filename
  end
  fname = fname or params.name
  if fname then part.filename = trim(fname) end
  if unknown or dunknown then defect(part, "unknown_charset", part.offset) end
end
M.analyze = analyze

return M
