-- morvmime.address: address lists as RFC 5322 writes them (3.4), with
-- the obsolete forms of its section 4.4 read leniently and UTF-8 where RFC
-- 6532 allows it: parse a field's value into mailboxes and groups, format
-- them back.
--
-- The reader is one pass over the text: a tokenizer that moves forward
-- only (comments and quoted strings included), then a parser over the
-- tokens that never goes back. So its cost is linear in the text, whatever
-- it holds.
local header = require "morvmime.header"

local byte, sub, find, concat = string.byte, string.sub, string.find, table.concat
local type, error, tostring, ipairs = type, error, tostring, ipairs

local M = {}

-- atext (RFC 5322 3.2.3) and, by RFC 6532, any byte of a UTF-8 character
local ATEXT = "[%w!#%$%%&'%*%+%-/=%?%^_`{|}~\128-\255]"
local ATOM = "^" .. ATEXT .. "+"
local DOT_ATOM = "^" .. ATEXT .. "+%.?"  -- one atom of a dot-atom and its dot

-- The content of the quoted string from a to b (its quotes), quoted pairs
-- undone and folds taken out.
local function quoted_text(s, a, b)
  local parts, p, from, i = {}, 0, a + 1, a + 1
  while true do
    local j = find(s, "[\\\r\n]", i)
    if j == nil or j >= b then break end
    p = p + 1; parts[p] = sub(s, from, j - 1)
    if byte(s, j) == 92 then
      p = p + 1; parts[p] = sub(s, j + 1, j + 1)
      from = j + 2
    else
      from = (byte(s, j) == 13 and byte(s, j + 1) == 10) and j + 2 or j + 1
    end
    i = from
  end
  p = p + 1; parts[p] = sub(s, from, b - 1)
  return concat(parts, "", 1, p)
end

-- Tokens, kept as three arrays of numbers and interned names (a table a
-- token would cost several times the memory): kind[k] is "atom",
-- "quoted", "literal" (a domain literal with its brackets) or the special
-- character itself, at[k] and stop[k] where it stands. tokens[k] gives a
-- view of one: kind, at, stop, text (for a quoted string its content,
-- quoted pairs undone) and ws, true when white space or a comment stood
-- before it.
local function tokenize(s)
  local kinds, ats, stops = {}, {}, {}
  local n, i, len = 0, 1, #s
  local function token(kind, at, stop)
    n = n + 1
    kinds[n], ats[n], stops[n] = kind, at, stop
  end
  while i <= len do
    local c = byte(s, i)
    if c == 32 or c == 9 then
      i = i + 1
    elseif c == 13 or c == 10 then
      -- a fold: CRLF and a blank; anything else is no header text
      if c == 13 and byte(s, i + 1) == 10 then i = i + 1 end
      local d = byte(s, i + 1)
      if d ~= 32 and d ~= 9 then return nil, "a line break that is not a fold" end
      i = i + 1
    elseif c == 40 then  -- "(": a comment, nested, with quoted pairs
      local depth = 1
      i = i + 1
      while depth > 0 do
        local d = byte(s, i)
        if d == nil then return nil, "a comment is not closed" end
        if d == 92 then i = i + 1
        elseif d == 40 then depth = depth + 1
        elseif d == 41 then depth = depth - 1 end
        i = i + 1
      end
    elseif c == 34 then  -- a quoted string
      local open_at = i
      i = i + 1
      while true do
        local j = find(s, '[\\"\r\n]', i)
        if j == nil then return nil, "a quoted string is not closed" end
        local d = byte(s, j)
        if d == 34 then
          i = j + 1
          break
        elseif d == 92 then
          if j == len then return nil, "a quoted string is not closed" end
          i = j + 2
        else  -- a fold inside the quotes: the line break goes, the blank stays
          local k = j + 1
          if d == 13 and byte(s, k) == 10 then k = k + 1 end
          local e = byte(s, k)
          if e ~= 32 and e ~= 9 then return nil, "a line break that is not a fold" end
          i = k
        end
      end
      token("quoted", open_at, i - 1)
    elseif c == 91 then  -- "[": a domain literal
      local j = find(s, "[%[%]\\]", i + 1)
      while j and byte(s, j) == 92 do j = find(s, "[%[%]\\]", j + 2) end
      if j == nil or byte(s, j) ~= 93 then return nil, "a domain literal is not closed" end
      token("literal", i, j)
      i = j + 1
    else
      local _, e = find(s, ATOM, i)
      if e then
        token("atom", i, e)
        i = e + 1
      elseif c == 60 or c == 62 or c == 64 or c == 44 or c == 59 or c == 58 or c == 46 then
        token(sub(s, i, i), i, i)
        i = i + 1
      else
        return nil, "the character '" .. sub(s, i, i) .. "' where an address is expected"
      end
    end
  end
  -- views made when asked for and dropped after use
  local tokens = setmetatable({ kinds = kinds, ats = ats, stops = stops, s = s }, { __index = function(_, k)
    local kind = kinds[k]
    if kind == nil then return nil end
    local at, stop = ats[k], stops[k]
    local text
    if kind == "atom" or kind == "literal" then text = sub(s, at, stop)
    elseif kind == "quoted" then text = quoted_text(s, at, stop) end
    return { kind = kind, text = text, at = at, stop = stop,
      ws = at > (k > 1 and stops[k - 1] or 0) + 1 }
  end })
  return tokens, n
end

-- An atom of a display name that is one encoded-word (RFC 2047 5(3)), as
-- its text in UTF-8 (header_decode converts it from its charset); nil for
-- any other atom, and for a word in a charset that cannot be converted,
-- which stays as it is written, so no byte is misread.
local function decoded_word(atom)
  if not atom:find("^=%?[^%?%*]+[^%?]*%?[BbQq]%?[^%?]*%?=$") then return nil end
  local text, cs, defects = header.header_decode(atom)
  if cs == nil or defects then return nil end
  return text
end

-- The display name of a phrase's tokens: words joined by one space where
-- white space stood between them, a dot attached to its neighbours as it
-- was written ("John Q. Public"), encoded-words decoded, and the blank
-- between two adjacent encoded-words dropped (RFC 2047 6.2).
local function phrase_text(tokens, from, to)
  -- straight from the arrays: a view a word would be garbage by the word
  local kinds, ats, stops, s = tokens.kinds, tokens.ats, tokens.stops, tokens.s
  local out, o, last_encoded = {}, 0, false
  for k = from, to do
    local kind, at = kinds[k], ats[k]
    local text, encoded
    if kind == "atom" then
      text = sub(s, at, stops[k])
      -- only an atom that starts "=?" can be an encoded-word
      local d = byte(s, at) == 61 and decoded_word(text)
      if d then text, encoded = d, true end
    elseif kind == "." then
      text = "."
    else
      text = quoted_text(s, at, stops[k])
    end
    local ws = at > (k > 1 and stops[k - 1] or 0) + 1
    if o > 0 and ws and not (encoded and last_encoded) then
      o = o + 1; out[o] = " "
    end
    o = o + 1; out[o] = text
    last_encoded = encoded
  end
  return concat(out, "", 1, o)
end

-- A local part as it is best written: a dot-atom as it is, anything else
-- as a quoted string.
local function local_part(text)
  local i, n = 1, #text
  while i <= n do
    local _, e = find(text, DOT_ATOM, i)
    if not e then break end
    i = e + 1
  end
  if i > n and byte(text, n) ~= 46 and n > 0 then return text end
  return '"' .. text:gsub('[\\"]', "\\%0") .. '"'
end

-- The parser: a cursor over the tokens, moving forward only.
local function parser(tokens, n, text, strict)
  local p = { k = 1 }
  local function peek() return tokens[p.k] end
  local kinds = tokens.kinds
  local function kind() return kinds[p.k] end
  local function take() local t = tokens[p.k]; p.k = p.k + 1; return t end

  -- local-part "@" domain, from the cursor; obs-local-part and obs-domain
  -- (words and atoms with blanks around the dots) are taken as they come.
  local function addr_spec(first)
    local parts, q = {}, 0
    local k = first or p.k
    p.k = k
    while true do
      local t = peek()
      if not t or (t.kind ~= "atom" and t.kind ~= "quoted") then
        return nil, "a local part is missing or incomplete"
      end
      q = q + 1; parts[q] = take().text
      if kind() ~= "." then break end
      take()
      q = q + 1; parts[q] = "."
    end
    if kind() ~= "@" then return nil, "no @ in the address" end
    take()
    local lp = local_part(concat(parts, "", 1, q))
    local t = peek()
    if t and t.kind == "literal" then
      take()
      return lp .. "@" .. t.text
    end
    local labels, l = {}, 0
    while true do
      t = peek()
      if not t or t.kind ~= "atom" then return nil, "a domain is missing or incomplete" end
      l = l + 1; labels[l] = take().text
      if kind() ~= "." then break end
      take()
    end
    return lp .. "@" .. concat(labels, ".", 1, l)
  end

  -- "<" [obs-route] local-part "@" domain ">", the cursor on "<"
  local function angle_addr()
    take()
    -- obs-route: "@" domain *("," ["@" domain]) ":", read and dropped
    if kind() == "@" then
      while kind() == "@" or kind() == "," do
        if take().kind == "@" then
          local t = take()
          if not t or (t.kind ~= "atom" and t.kind ~= "literal") then return nil, "a route is malformed" end
          while kind() == "." do
            take()
            t = take()
            if not t or t.kind ~= "atom" then return nil, "a route is malformed" end
          end
        end
      end
      if kind() ~= ":" then return nil, "a route is malformed" end
      take()
    end
    if kind() == ">" then return nil, "an empty address <>" end
    local addr, why = addr_spec()
    if not addr then return nil, why end
    if kind() ~= ">" then return nil, "an angle bracket is not closed" end
    take()
    return addr
  end

  -- a mailbox or, where groups may stand, a group
  local function address(in_group)
    local start = p.k
    -- the phrase: words and dots up to "<", ":", "@" or the end of the item
    while true do
      local c = kind()
      if c ~= "atom" and c ~= "quoted" and c ~= "." then break end
      p.k = p.k + 1
    end
    local stop, c = p.k - 1, kind()
    if c == "<" then
      local addr, why = angle_addr()
      if not addr then return nil, why end
      local m = { name = phrase_text(tokens, start, stop), address = addr }
      if p.keep_angle and stop < start then m.angle = true end
      return m
    elseif c == ":" then
      if in_group then return nil, "a group inside a group" end
      if stop < start then return nil, "a group without a name" end
      local name = phrase_text(tokens, start, stop)
      take()
      local members = {}
      while true do
        while kind() == "," do take() end
        local t = peek()
        if not t then return nil, "the group " .. name .. " is not closed with ;" end
        if t.kind == ";" then take(); break end
        local m, why = address(true)
        if not m then return nil, why end
        members[#members + 1] = m
        if kind() == nil then return nil, "the group " .. name .. " is not closed with ;" end
        if kind() ~= "," and kind() ~= ";" then
          return nil, "an address in the group " .. name .. " is followed by "
            .. (peek() and (peek().text or peek().kind) or "the end")
        end
      end
      return { group = name, members = members }
    elseif c == "@" then
      local addr, why = addr_spec(start)
      if not addr then return nil, why end
      return { name = "", address = addr }
    end
    if stop < start then
      local t = peek()
      return nil, t and "'" .. (t.text or t.kind) .. "' where an address is expected" or "an empty address"
    end
    return nil, "'" .. phrase_text(tokens, start, stop) .. "' is no address (no @)"
  end

  function p.list()
    local list = {}
    while true do
      -- obs-addr-list: empty items, unless strict
      local commas = 0
      while kind() == "," do take(); commas = commas + 1 end
      if strict and (commas > 1 or (commas > 0 and (#list == 0 or p.k > n))) then
        return nil, "an empty mailbox"
      end
      if p.k > n then break end
      local start = p.k
      local item, why = address(false)
      if not item then return nil, why end
      list[#list + 1] = item
      if kind() ~= nil and kind() ~= "," then
        -- the item as written, up to the next comma, for the message
        local k = p.k
        while kinds[k + 1] and kinds[k + 1] ~= "," do k = k + 1 end
        return nil, "'" .. sub(text, tokens[start].at, tokens[k].stop) .. "' is not one mailbox"
      end
    end
    return list
  end
  return p
end

--[[
parse(text) -> list, or nil and the reason

The list holds mailboxes { name = "Display Name", address = "local@domain" }
(name "" when there is none; encoded-words decoded to UTF-8) and groups
{ group = "name", members = { mailbox, ... } }, in order. Comments are
dropped, as is the obsolete route in an angle address; a local part that
is no dot-atom comes back quoted. An empty text is an empty list. With opts.strict (what compose asks of
its caller) an empty item between commas is an error, not skipped; with
opts.keep_angle a mailbox written "<a@b>" without a name has angle = true,
and format writes it so again.
]]
function M.parse(text, opts)
  if type(text) ~= "string" then return nil, "not a string but a " .. type(text) end
  local tokens, n = tokenize(text)
  if not tokens then return nil, n end
  local p = parser(tokens, n, text, opts and opts.strict)
  p.keep_angle = opts and opts.keep_angle
  return p.list()
end

-- The mailboxes of a parsed list, the members of its groups in their place.
function M.flatten(list)
  local out = {}
  for _, item in ipairs(list) do
    if item.group then
      for _, m in ipairs(item.members) do out[#out + 1] = m end
    else
      out[#out + 1] = item
    end
  end
  return out
end

local PLAIN_ATOM = "^[%w!#%$%%&'%*%+%-/=%?%^_`{|}~]+$"

-- A display name as RFC 5322 wants it: atoms as they are, other ASCII in
-- quotes, anything else as encoded-words (the phrase only, never the
-- address). Width leaves room for the field's name on the first line.
local function phrase(name, field)
  if name:find("[^\32-\126]") then
    return header.header_encode(name, { phrase = true, name = field })
  end
  for word in name:gmatch("[^ ]+") do
    if not word:find(PLAIN_ATOM) or word:find("=?", 1, true) then
      return '"' .. name:gsub('[\\"]', "\\%0") .. '"'
    end
  end
  if name:find("^ ") or name:find(" $") or name:find("  ", 1, true) then
    return '"' .. name:gsub('[\\"]', "\\%0") .. '"'
  end
  return name
end
M.phrase = phrase

-- Whether text is one bare address (local-part@domain): the address, written as it is best
-- written, or nil and the reason.
local function check_address(text)
  local tokens, n = tokenize(text)
  local list = tokens and parser(tokens, n, text, true).list()
  if not list or #list ~= 1 or list[1].group or list[1].name ~= "" or tokens.kinds[1] == "<" then
    return nil, "'" .. text .. "' is not one address"
  end
  return list[1].address
end
M.check_address = check_address

--[[
format(item [, field]) -> text, or nil and the reason

item is a mailbox { name =, address = } or a group { group =, members = }.
A display name is written as an atom, a quoted string or, when it is not
ASCII, as encoded-words; the address must be one bare local@domain. field is the
name of the header the text goes into, so its first line leaves room.
]]
function M.format(item, field)
  if type(item) ~= "table" then return nil, "not a table but a " .. type(item) end
  if item.group ~= nil then
    if type(item.group) ~= "string" or item.group == "" or item.group:find("[\r\n]") then
      return nil, "a group needs a name of one line"
    end
    local members = item.members or {}
    if type(members) ~= "table" then return nil, "a group's members must be a list" end
    local out = {}
    for i, m in ipairs(members) do
      if type(m) ~= "table" or m.group ~= nil then return nil, "a group inside a group" end
      local text, why = M.format(m)
      if not text then return nil, why end
      out[i] = text
    end
    return phrase(item.group, field) .. ":" .. (#out > 0 and " " .. concat(out, ", ") or "") .. ";"
  end
  local addr, name = item.address, item.name
  if type(addr) ~= "string" then return nil, "an address must be a string, got " .. type(addr) end
  local written, why = check_address(addr)
  if not written then return nil, why end
  if name == nil or name == "" then return item.angle and "<" .. written .. ">" or written end
  if type(name) ~= "string" then return nil, "a display name must be a string, got " .. type(name) end
  if name:find("[\r\n]") then return nil, "a display name contains a CR or LF" end
  return phrase(name, field) .. " <" .. written .. ">"
end

-- format for each item, joined by ", ".
function M.format_list(list, field)
  local out = {}
  for i, item in ipairs(list) do
    local text, why = M.format(item, field)
    if not text then return nil, why end
    out[i] = text
  end
  return concat(out, ", ")
end

return M
