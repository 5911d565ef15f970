-- morvmime.header: header words, RFC 2047 encoded-words in header values
-- (encode and decode) and RFC 2231 parameter values (attachment file names).
local mime = require "morvostrandmime"
local util = require "morvmime.util"
local utf8_span = util.utf8_span
local charset_mod = require "morvmime.charset"
local to_utf8, utf8_repair = charset_mod.to_utf8, charset_mod.utf8_repair

local b64, unb64 = mime.b64, mime.unb64
local byte, char, format, concat, lower = string.byte, string.char, string.format, table.concat, string.lower
local type, error, tostring, floor, tonumber = type, error, tostring, math.floor, tonumber

local M = {}

-- Q encoding with the set RFC 2047 5(3) allows in a phrase, so a word is
-- safe in a Subject, a display name or a comment alike: letters, digits
-- and !*+-/ stand as they are, a space is "_", everything else =XX.
local q_cost, q_text = {}, {}
for c = 0, 255 do
  local s = char(c)
  if s:find("^[%w!%*%+%-/]$") then
    q_text[c] = s
  elseif c == 32 then
    q_text[c] = "_"
  else
    q_text[c] = format("=%02X", c)
  end
  q_cost[c] = #q_text[c]
end

-- The blanks (spaces and tabs) that end s, found from the end: the pattern
-- "[ \t]*$" is tried from every byte of a run of blanks that does not
-- reach the end, quadratic in its length.
local function trailing_blanks(s)
  local i = #s
  while i > 0 do
    local c = byte(s, i)
    if c ~= 32 and c ~= 9 then break end
    i = i - 1
  end
  return s:sub(i + 1)
end

local function q_encode(s)
  return (s:gsub(".", function(c) return q_text[byte(c)] end))
end

local function b64_length(n)
  return 4 * floor((n + 2) / 3)
end

-- The byte length of the character that starts at i: in UTF-8 a lead byte
-- and its continuation bytes stay in one word, even in broken text. In
-- other charsets the layer knows no characters, so every byte is one.
local function char_length(s, i, utf8)
  if not utf8 then return 1 end
  return utf8_span(s, i)
end

-- A word is left as it stands when it is printable ASCII, fits a line, and
-- cannot be read as an encoded-word; in a phrase (a display name) it must
-- also be an RFC 5322 atom, since an encoded-word cannot sit in quotes.
local function plain(word, limit, phrase)
  if phrase and not word:find("^[%w!#%$%%&'%*%+%-/=%?%^_`{|}~]+$") then return false end
  return not word:find("[^\33-\126]") and not word:find("=?", 1, true) and #word <= limit
end

-- A charset name as an encoded-word carries it, and the narrowest width
-- header_encode takes with it (the tool checks both in its own words).
local CHARSET = "^[%w!#%$%%&'%+%-%^_`{}~]+$"
function M.is_charset(s) return type(s) == "string" and s:find(CHARSET) ~= nil end
function M.least_width(charset) return 20 + #charset end

--[[
header_encode(value, opts) -> the value with encoded-words where needed,
folded lines joined by "\r\n" and the whitespace that was there (so
continuation lines begin with a blank).

The value is split at blanks into words. Runs of words that need encoding
become encoded-words together with the blanks between them (decoders drop
whitespace between adjacent encoded-words, so it must be inside them);
between encoded-words of one run the fold is a new blank of our own. Each
word is at most 75 characters and each line at most `width`; the first
line leaves room for "Name: " when opts.name is given. With opts.phrase
the value is a display name: words that are not atoms are encoded too.
]]
function M.header_encode(value, opts)
  if type(value) ~= "string" then
    error("header_encode: value must be a string, got " .. type(value), 2)
  end
  if value:find("[\r\n]") then
    error("header_encode: value contains a CR or LF", 2)
  end
  opts = util.options(opts, "header_encode")
  local charset = opts.charset or "utf-8"
  if not M.is_charset(charset) then
    error("header_encode: charset must be a charset name, got " .. tostring(charset), 2)
  end
  local name = util.optional(opts.name, "string", "name", "header_encode")
  local width = util.integer(opts.width or 76, "width", "header_encode", 76, M.least_width(charset))
  local utf8 = charset:lower() == "utf-8" or charset:lower() == "utf8"
  local phrase = opts.phrase and true or false

  -- words with the blanks before them; a trailing run of blanks is kept
  local words, n = {}, 0
  for sep, word in value:gmatch("([ \t]*)([^ \t]+)") do
    n = n + 1
    words[n] = { sep = sep, text = word }
  end
  local tail = trailing_blanks(value)
  if n == 0 then return value end

  local lines, line = {}, (name and (#name + 2) or 0)
  local out, o = {}, 0
  local function put(s) o = o + 1; out[o] = s; line = line + #s end
  -- Puts the blank `sep`, on a new line when `len` more would not fit on
  -- this one. Nothing folds before the first word of the value.
  local function place(sep, len)
    if sep ~= "" and o > 0 and line + #sep + len > width then
      lines[#lines + 1] = concat(out, "", 1, o)
      out, o, line = {}, 0, 0
    end
    put(sep)
  end

  local prefix = { [true] = "=?" .. charset .. "?B?", [false] = "=?" .. charset .. "?Q?" }
  local overhead = #prefix[true] + 2
  local max_word = width - 1 < 75 and width - 1 or 75

  -- Which words are encoded. A blank other than one space next to an
  -- encoded-word goes into the encoded text together with the plain word
  -- beyond it: readers that rebuild the text from the decoded pieces
  -- (Python's compat32 decode_header and make_header) put one space there.
  local need = {}
  for i = 1, n do
    local w = words[i]
    local limit = width - #w.sep
    if i == 1 then limit = limit - line end  -- the first word stays on the first line
    need[i] = not plain(w.text, limit, phrase)
  end
  -- Blanks before the first word or after the last go inside an encoded
  -- word too: readers strip them from the value, and they cannot fold.
  if words[1].sep ~= "" then need[1] = true end
  if tail ~= "" then need[n] = true end
  local changed = true
  while changed do
    changed = false
    for i = 2, n do
      if need[i] ~= need[i - 1] and words[i].sep ~= " " then
        need[i], need[i - 1], changed = true, true, true
      end
    end
  end

  local i = 1
  while i <= n do
    local w = words[i]
    if not need[i] then
      place(w.sep, #w.text)
      put(w.text)
      i = i + 1
    else
      -- the run of words that need encoding, with the blanks inside it
      local j, run, sep = i, { w.text }, w.sep
      if i == 1 then run[1], sep = sep .. w.text, "" end
      while j < n and need[j + 1] do
        j = j + 1
        run[#run + 1] = words[j].sep .. words[j].text
      end
      if j == n then run[#run + 1], tail = tail, "" end
      local text = concat(run)
      local qlen = 0
      for k = 1, #text do qlen = qlen + q_cost[byte(text, k)] end
      local use_b = b64_length(#text) < qlen
      -- the encoded length of text:sub(from, to)
      local function cost(from, to)
        if use_b then return b64_length(to - from + 1) end
        local c = 0
        for x = from, to do c = c + q_cost[byte(text, x)] end
        return c
      end
      local k = 1
      while k <= #text do
        local first = k + char_length(text, k, utf8) - 1
        -- fill the current line if one character fits there, else a new line
        local room = width - line - #sep
        if room > max_word then room = max_word end
        if overhead + cost(k, first) > room then
          room = width - #sep < max_word and width - #sep or max_word
        end
        local stop = first
        while stop < #text do
          local next_stop = stop + char_length(text, stop + 1, utf8)
          if overhead + cost(k, next_stop) > room then break end
          stop = next_stop
        end
        local piece = text:sub(k, stop)
        local encoded = prefix[use_b] .. (use_b and b64(piece) or q_encode(piece)) .. "?="
        place(sep, #encoded)
        put(encoded)
        sep, k = " ", stop + 1
      end
      i = j + 1
    end
  end
  put(tail)
  lines[#lines + 1] = concat(out, "", 1, o)
  return concat(lines, "\r\n")
end

--[[
fold(name, value, width) -> "Name: value" with CRLF and the blank after it
inserted before blanks so that lines stay within `width` (76 by default)
where the words allow; folds already in the value are undone first.
]]
function M.fold(name, value, width)
  width = width or 76
  value = value:gsub("\r\n([ \t])", "%1")
  local lines, line, first = {}, name .. ": ", true
  for sep, word in value:gmatch("([ \t]*)([^ \t]+)") do
    if not first and sep ~= "" and #line + #sep + #word > width then
      lines[#lines + 1] = line
      line = ""
    end
    line, first = line .. sep .. word, false
  end
  lines[#lines + 1] = line .. trailing_blanks(value)
  return concat(lines, "\r\n")
end

local function unhex(h) return char(tonumber(h, 16)) end

-- The text of one encoded-word, or nil when it is malformed.
local function decode_word(enc, text)
  if enc == "B" or enc == "b" then
    if not text:find("^[%w%+/]*=?=?$") or #text % 4 == 1 then return nil end
    return unb64(text) or ""
  end
  if text:gsub("=%x%x", ""):find("=", 1, true) then return nil end
  return (text:gsub("_", " "):gsub("=(%x%x)", unhex))
end

--[[
header_decode(value [, opts]) -> text, charset, defects

Unfolds the value, then replaces every well-formed B or Q encoded-word (in
either case) by its text; whitespace between two adjacent encoded-words is
dropped (RFC 2047 6.2). Malformed words stay as they stand. charset is the
charset of the first encoded-word as written, without its RFC 2231
language suffix, or nil.

text is UTF-8: the bytes of adjacent words in one charset are joined
before they are converted (morvmime.charset), so a character split between
two words comes out whole; invalid sequences, and invalid UTF-8 outside the
words, become U+FFFD. defects lists "unknown_charset" once when a word
names a charset that cannot be converted (its bytes are kept), else it is
nil. With opts.bytes the words give their bytes unconverted, in the
charsets they name, and text is not checked.
]]
function M.header_decode(value, opts)
  if type(value) ~= "string" then
    error("header_decode: value must be a string, got " .. type(value), 2)
  end
  local raw = false
  if opts ~= nil then
    opts = util.options(opts, "header_decode")
    raw = opts.bytes and true or false
  end
  value = value:gsub("\r?\n([ \t])", "%1")
  local out, o = {}, 0
  local charset, defects
  -- the bytes of the run of adjacent words in one charset, not yet converted
  local run, r, run_cs = {}, 0, nil
  local function flush()
    if r == 0 then return end
    local text, defect = to_utf8(concat(run, "", 1, r), run_cs)
    if defect and not defects then defects = { defect } end
    o = o + 1; out[o] = text
    run, r = {}, 0
  end
  local function plain(s)
    if s == "" then return end
    flush()
    o = o + 1; out[o] = raw and s or utf8_repair(s)
  end
  local pos, last_was_word = 1, false
  while true do
    local s, e, cs, enc, text = value:find("=%?([^%?%s]+)%?([BbQq])%?([^%?%s]*)%?=", pos)
    if not s then break end
    local decoded = decode_word(enc, text)
    local between = value:sub(pos, s - 1)
    if decoded then
      if not (last_was_word and not between:find("[^ \t]")) then plain(between) end
      local name = cs:match("^[^%*]*")
      charset = charset or name
      if raw then
        o = o + 1; out[o] = decoded
      else
        local key = lower(name)
        if r > 0 and key ~= run_cs then flush() end
        run_cs = key
        r = r + 1; run[r] = decoded
      end
      last_was_word = true
    else
      plain(between .. value:sub(s, e))
      last_was_word = false
    end
    pos = e + 1
  end
  plain(value:sub(pos))
  flush()
  return concat(out, "", 1, o), charset, defects
end

-- RFC 2231 attribute-char: what may stand unescaped in an extended value.
local function percent(s)
  return (s:gsub("[^%w!#%$&%+%-%.%^_`|~]", function(c)
    return format("%%%02X", byte(c))
  end))
end

--[[
param_encode(name, value) -> the parameter for after "; ".

Printable ASCII values come as a quoted-string (backslash before " and \).
Other values, values that hold "=?" (readers decode encoded-words in a
quoted file name, against RFC 2047, so "=?utf-8?q?x?=.txt" would come out
as "x.txt"), and values whose quoted form would not fit a line, come in
the RFC 2231 form name*=utf-8''%XX..., split into continuations name*0*=,
name*1*=, ... joined by ";\r\n " so that each piece on a line of its own
(a blank, the piece and ";") stays within 78 characters. A piece never
ends inside a %XX escape or a UTF-8 character.
]]
function M.param_encode(name, value)
  if type(name) ~= "string" or not name:find("^[%w!#%$&%+%-%.%^_`|~]+$") then
    error("param_encode: name must be a parameter name, got " .. tostring(name), 2)
  end
  if type(value) ~= "string" then
    error("param_encode: value must be a string, got " .. type(value), 2)
  end
  local quoted = name .. '="' .. value:gsub('[\\"]', "\\%0") .. '"'
  if not value:find("[^\32-\126]") and not value:find("=?", 1, true) and #quoted + 2 <= 78 then
    return quoted
  end
  local single = name .. "*=utf-8''" .. percent(value)
  if #single + 2 <= 78 then return single end
  local pieces, i, k = {}, 0, 1
  while k <= #value do
    local head = name .. "*" .. i .. "*=" .. (i == 0 and "utf-8''" or "")
    local room, body, stop = 76 - #head, {}, k - 1
    local used = 0
    while stop < #value do
      local len = char_length(value, stop + 1, true)
      local enc = percent(value:sub(stop + 1, stop + len))
      if used + #enc > room and stop >= k then break end
      body[#body + 1] = enc
      used, stop = used + #enc, stop + len
    end
    pieces[#pieces + 1] = head .. concat(body)
    i, k = i + 1, stop + 1
  end
  return concat(pieces, ";\r\n ")
end

return M
