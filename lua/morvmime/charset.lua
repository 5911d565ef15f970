-- morvmime.charset: text in the charsets mail uses, to UTF-8.
--
--   charset.name(label) -> the canonical name of the charset label names
--                          ("utf-8", "iso-8859-5", "windows-1251",
--                          "shift_jis", ...), or nil when it names none
--                          this module knows
--   charset.to_utf8(s, label) -> text, defect, replaced
--       s in the charset label names, as UTF-8. Every invalid sequence
--       becomes U+FFFD (replaced counts them). A label naming no charset
--       known here, or one this host cannot convert, leaves the bytes as
--       they are with invalid UTF-8 replaced, and defect is
--       "unknown_charset" (nil otherwise). Never raises for what s or
--       label hold.
--   charset.utf8_repair(s) -> text, replaced
--       s with each maximal ill-formed UTF-8 subpart as U+FFFD.
--   charset.decoder(label) -> a stream: d:update(chunk) -> text, and
--       d:finish() -> the last text; then d.defect, d.replaced are as
--       to_utf8 gives them. A character split between chunks comes out
--       whole, and the state of ISO-2022-JP or UTF-7 lasts across them;
--       what is held between calls is a few bytes.
--   charset.native  true when the helper module morvmime_sys converts
--
-- Names are compared as RFC 2978 says, without regard to case, and the
-- aliases mail writes (latin1, cp1252, x-sjis, ks_c_5601-1987, utf8, ...)
-- name the same charset. The helper module converts through the C
-- library's iconv; without it UTF-8, US-ASCII and ISO-8859-1 are
-- converted in Lua and every other charset is left as unknown.
local ok_sys, sys = pcall(require, "morvmime_sys")
if not ok_sys or type(sys) ~= "table" or not sys.to_utf8 then sys = nil end

local byte, char, sub, find, lower, gsub = string.byte, string.char, string.sub, string.find, string.lower, string.gsub
local concat, type, setmetatable = table.concat, type, setmetatable

local M = { native = sys ~= nil }

-- canonical name -> the name iconv_open takes, and the aliases mail uses.
-- shift_jis goes through CP932, whose 0x5C is a backslash (as in mail,
-- and in Python's codec), where glibc's SHIFT_JIS has a yen sign; gb2312
-- through GBK, its superset, since mail labelled gb2312 is often GBK.
local CHARSETS = {
  { "utf-8", "UTF-8", "utf8", "unicode-1-1-utf-8", "x-unicode20utf8" },
  { "us-ascii", "ASCII", "ascii", "ansi_x3.4-1968", "ansi_x3.4-1986", "iso646-us", "iso-ir-6",
    "cp367", "ibm367", "us", "csascii", "iso_646.irv:1991" },
  { "utf-7", "UTF-7", "utf7", "unicode-1-1-utf-7", "csunicode11utf7", "x-unicode20utf7" },
  { "koi8-r", "KOI8-R", "koi8r", "cskoi8r", "koi8" },
  { "koi8-u", "KOI8-U", "koi8u", "koi8-ru" },
  { "gb2312", "GBK", "gb_2312-80", "gb_2312", "csgb2312", "euc-cn", "euccn", "x-euc-cn", "chinese",
    "iso-ir-58", "csiso58gb231280", "cn-gb", "x-gbk", "gbk", "cp936", "ms936", "windows-936" },
  { "gb18030", "GB18030", "gb-18030" },
  { "big5", "BIG5", "big-5", "csbig5", "cn-big5", "x-x-big5", "big5-hkscs", "cp950", "x-big5" },
  { "shift_jis", "CP932", "shift-jis", "sjis", "x-sjis", "ms_kanji", "csshiftjis", "windows-31j",
    "cp932", "ms932", "x-ms-cp932", "s-jis" },
  { "euc-jp", "EUC-JP", "eucjp", "x-euc-jp", "euc_jp", "cseucpkdfmtjapanese", "ujis" },
  { "iso-2022-jp", "ISO-2022-JP", "csiso2022jp", "iso2022jp", "jis", "iso-2022-jp-1" },
  { "euc-kr", "EUC-KR", "euckr", "x-euc-kr", "cseuckr" },
  { "ks_c_5601-1987", "CP949", "ks_c_5601-1989", "ks_c_5601", "ksc5601", "ksc_5601", "cp949",
    "uhc", "x-windows-949", "windows-949", "iso-ir-149", "korean", "csksc56011987" },
}
-- ISO-8859-1 to -16 (there is no -12), with the names RFC 1345 gives
-- them, and windows-1250 to -1258.
local LATIN = { [1] = "l1 latin1 csisolatin1", [2] = "l2 latin2 csisolatin2", [3] = "l3 latin3 csisolatin3",
  [4] = "l4 latin4 csisolatin4", [5] = "cyrillic csisolatincyrillic", [6] = "arabic csisolatinarabic",
  [7] = "greek greek8 elot_928 ecma-118 csisolatingreek", [8] = "hebrew csisolatinhebrew",
  [9] = "l5 latin5 csisolatin5", [10] = "l6 latin6 csisolatin6", [13] = "l7 latin7", [14] = "l8 latin8",
  [15] = "l9 latin9 latin-9", [16] = "l10 latin10" }
for n = 1, 16 do
  if n ~= 12 then
    local t = { "iso-8859-" .. n, "ISO-8859-" .. n, "iso8859-" .. n, "iso_8859-" .. n, "iso8859_" .. n,
      "iso_8859_" .. n, "iso8859" .. n }
    for a in (LATIN[n] or ""):gmatch("%S+") do t[#t + 1] = a end
    if n == 1 then
      for _, a in ipairs { "iso-ir-100", "ibm819", "cp819", "latin-1", "iso_8859-1:1987" } do t[#t + 1] = a end
    end
    CHARSETS[#CHARSETS + 1] = t
  end
end
for n = 1250, 1258 do
  CHARSETS[#CHARSETS + 1] = { "windows-" .. n, "CP" .. n, "cp" .. n, "cp-" .. n, "win-" .. n,
    "win" .. n, "windows" .. n, "x-cp" .. n, "ms-" .. n, "ms" .. n }
end

local canonical, iconv_name = {}, {}
for _, t in ipairs(CHARSETS) do
  local name = t[1]
  canonical[name], iconv_name[name] = name, t[2]
  for i = 3, #t do canonical[t[i]] = name end
end

-- The label as RFC 2978 compares it (any case), without the blanks and
-- quotes around it and an RFC 2231 language suffix ("utf-8*en").
function M.name(label)
  if type(label) ~= "string" then return nil end
  local l = lower(label):match("^[%s\"']*([^\"'%*]-)[%s\"']*$") or lower(label):match("^[%s\"']*([^\"'%*]-)%*")
  if not l or l == "" then return nil end
  local c = canonical[l] or canonical[(gsub(l, "_", "-"))]
  if c then return c end
  -- iso8859-5, iso-8859_5, ISO 8859-5 and kin
  local n = l:match("^iso[%-_ ]?8859[%-_ ]?(%d%d?)$")
  if n then return canonical["iso-8859-" .. tonumber(n)] end
  n = l:match("^windows[%-_ ]?(125%d)$") or l:match("^cp[%-_ ]?(125%d)$")
  if n then return canonical["windows-" .. n] end
  return nil
end

local REPLACEMENT = "\239\191\189"

-- The length of the well-formed UTF-8 sequence at i, or the negated length
-- of its maximal ill-formed subpart (charset.cpp has the same rule).
local function sequence(s, i, n)
  local c = byte(s, i)
  if c < 0x80 then return 1 end
  local need, lo, hi = 0, 0x80, 0xBF
  if c >= 0xC2 and c <= 0xDF then need = 2
  elseif c >= 0xE0 and c <= 0xEF then
    need = 3
    if c == 0xE0 then lo = 0xA0 elseif c == 0xED then hi = 0x9F end
  elseif c >= 0xF0 and c <= 0xF4 then
    need = 4
    if c == 0xF0 then lo = 0x90 elseif c == 0xF4 then hi = 0x8F end
  else
    return -1
  end
  for k = 1, need - 1 do
    if i + k > n then return -k end
    local d = byte(s, i + k)
    if d < lo or d > hi then return -k end
    lo, hi = 0x80, 0xBF
  end
  return need
end

-- Runs of ASCII are skipped with one search each, so plain text costs a
-- pattern scan; only the bytes over 127 are looked at one by one.
local function lua_repair(s)
  local n = #s
  local i = find(s, "[\128-\255]")
  if not i then return s, 0 end
  local out, o, from, replaced = {}, 0, 1, 0
  while i do
    local len = sequence(s, i, n)
    if len > 0 then
      i = i + len
    else
      out[o + 1], out[o + 2], o = sub(s, from, i - 1), REPLACEMENT, o + 2
      replaced = replaced + 1
      i = i - len
      from = i
    end
    i = find(s, "[\128-\255]", i)
  end
  if replaced == 0 then return s, 0 end
  out[o + 1] = sub(s, from)
  return concat(out), replaced
end

local function latin1(s)
  return (gsub(s, "[\128-\255]", function(c)
    local b = byte(c)
    return char(192 + (b - b % 64) / 64, 128 + b % 64)
  end))
end

local function ascii(s)
  local text, count = gsub(s, "[\128-\255]", REPLACEMENT)
  return text, count
end

M.utf8_repair = sys and sys.utf8_repair or lua_repair
M.lua_utf8_repair = lua_repair

-- What Lua converts by itself: the same with or without the helper.
local LUA = { ["utf-8"] = M.utf8_repair, ["iso-8859-1"] = function(s) return latin1(s), 0 end,
  ["us-ascii"] = ascii }

function M.to_utf8(s, label)
  if type(s) ~= "string" then return "", nil, 0 end
  local name = M.name(label)
  if name and not find(s, "[\128-\255\27+]") then
    -- ASCII reads the same in every charset here but for UTF-7 ("+")
    -- and the escapes of ISO-2022-JP
    return s, nil, 0
  end
  local f = name and LUA[name]
  if f then
    local text, replaced = f(s)
    return text, nil, replaced
  end
  if name and sys then
    local text, replaced = sys.to_utf8(iconv_name[name], s)
    if text then return text, nil, replaced end
  end
  local text, replaced = M.utf8_repair(s)
  return text, "unknown_charset", replaced
end

-- The bytes at the end of s that may begin a UTF-8 character whose end
-- is still to come: a lead byte among the last three, with fewer
-- continuation bytes after it than it needs.
local function utf8_tail(s)
  local n = #s
  for k = 0, 2 do
    local i = n - k
    if i < 1 then return 0 end
    local c = byte(s, i)
    if c < 0x80 then return 0 end
    if c >= 0xC0 then
      local need = c >= 0xF0 and 4 or c >= 0xE0 and 3 or 2
      return need > k + 1 and k + 1 or 0
    end
  end
  return 0
end

local Decoder = {}
Decoder.__index = Decoder

function Decoder:update(chunk)
  if self.carry ~= "" then chunk, self.carry = self.carry .. chunk, "" end
  if chunk == "" then return "" end
  if self.conv then
    local text, replaced, rest = self.conv:convert(chunk, false)
    self.replaced, self.carry = self.replaced + replaced, rest
    return text
  end
  if self.utf8 then
    local t = utf8_tail(chunk)
    if t > 0 then chunk, self.carry = sub(chunk, 1, -t - 1), sub(chunk, -t) end
  end
  local text, _, replaced = self.convert(chunk)
  self.replaced = self.replaced + replaced
  return text
end

function Decoder:finish()
  local rest = self.carry
  self.carry = ""
  if self.conv then
    local text, replaced = self.conv:convert(rest, true)
    self.replaced = self.replaced + replaced
    return text
  end
  if rest == "" then return "" end
  local text, _, replaced = self.convert(rest)
  self.replaced = self.replaced + replaced
  return text
end

function M.decoder(label)
  local name = M.name(label)
  local d = setmetatable({ carry = "", replaced = 0 }, Decoder)
  if name and not LUA[name] and sys then d.conv = sys.converter(iconv_name[name]) end
  if not d.conv then
    local f = name and LUA[name]
    if not f then d.defect = "unknown_charset" end
    f = f or M.utf8_repair
    d.utf8 = f == M.utf8_repair
    d.convert = function(s)
      local text, replaced = f(s)
      return text, nil, replaced
    end
  end
  return d
end

return M
