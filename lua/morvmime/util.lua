-- morvmime.util: the small helpers the layer and the tool share, each
-- written once: the checks of options, paths as this platform splits
-- them, UTF-8 characters. Pure Lua, no C module.
local tostring, type, error, floor = tostring, type, error, math.floor
local byte, sub = string.byte, string.sub

local M = {}

---------------------------------------------------------------- options

-- Each check names the function whose options it reads (who) and raises
-- "who: complaint" at the caller of that function, so the message points
-- at the call that was wrong: complain, the check, the function, its
-- caller (level 4). So a function calls the checks itself, never through a
-- helper of its own or as a tail call. who may instead be a function that
-- raises the complaint its own way (compose gathers them into one error).
local function complain(who, text)
  if type(who) == "function" then who(text) end
  error(who .. ": " .. text, 4)
end

-- opts: a table, or nil for none.
function M.options(opts, who)
  if opts == nil then return {} end
  if type(opts) ~= "table" then complain(who, "options must be a table, got " .. type(opts)) end
  return opts
end

-- v: an integer of at least `least` (and at most `most`, when given), or
-- nil for the default.
function M.integer(v, name, who, default, least, most)
  if v == nil then return default end
  if type(v) ~= "number" or v ~= floor(v) or v < least or (most and v > most) then
    complain(who, name .. " must be " .. (least == 1 and "a positive integer"
      or "an integer of at least " .. least) .. ", got " .. tostring(v))
  end
  return v
end

-- v: of the Lua type kind ("string", "boolean", "function", ...), or nil
-- for the default.
function M.optional(v, kind, name, who, default)
  if v == nil then return default end
  if type(v) ~= kind then complain(who, name .. " must be a " .. kind .. ", got " .. type(v)) end
  return v
end

-- v: of the Lua type kind, nil included in what is refused.
function M.required(v, kind, name, who)
  if type(v) ~= kind then complain(who, name .. " must be a " .. kind .. ", got " .. type(v)) end
  return v
end

------------------------------------------------------------------ paths

-- POSIX splits a path at "/" only ("\" and ":" are a name's own
-- characters); Windows at "/" and "\", and a drive's ":" ends its prefix.
local WINDOWS = package.config:sub(1, 1) == "\\"

-- The last component of a path.
function M.basename(path)
  return (path:match(WINDOWS and "([^/\\:]*)$" or "([^/]*)$"))
end

-- The directory a path is in, as a path to open.
function M.dirname(path)
  local dir = path:match(WINDOWS and "^(.*)[/\\][^/\\]*$" or "^(.*)/[^/]*$")
  if dir == nil then return "." end
  if dir == "" then return WINDOWS and "\\" or "/" end
  if WINDOWS and dir:match("^%a:$") then return dir .. "\\" end
  return dir
end

-- name inside dir.
function M.join(dir, name)
  local last = dir:sub(-1)
  if last == "/" or (WINDOWS and last == "\\") then return dir .. name end
  return dir .. "/" .. name
end

-- Does anything, a dangling link included, have this name? A rename of a
-- path onto itself succeeds for every existing entry and fails for none,
-- where io.open misses a link to nothing.
function M.exists(path)
  return os.rename(path, path) and true or false
end

-- The reason of an io message "path: reason" (the caller names the path).
function M.reason_of(msg, path)
  msg = tostring(msg or "unknown error")
  if path and msg:sub(1, #path + 2) == path .. ": " then return msg:sub(#path + 3) end
  return msg
end

------------------------------------------------------------------ UTF-8

-- The length and code point of the valid UTF-8 character at i (ASCII
-- included), or nil: no overlong form, no surrogate, nothing past U+10FFFF.
function M.utf8_char(s, i)
  local c = byte(s, i)
  if c < 0x80 then return 1, c end
  local n, min
  if c >= 0xC2 and c <= 0xDF then n, min = 2, 0x80
  elseif c >= 0xE0 and c <= 0xEF then n, min = 3, 0x800
  elseif c >= 0xF0 and c <= 0xF4 then n, min = 4, 0x10000
  else return nil end
  local cp = c % (2 ^ (7 - n))
  for k = 1, n - 1 do
    local d = byte(s, i + k)
    if not d or d < 0x80 or d > 0xBF then return nil end
    cp = cp * 64 + d % 64
  end
  if cp < min or cp > 0x10FFFF or (cp >= 0xD800 and cp <= 0xDFFF) then return nil end
  return n, cp
end

-- The bytes from i that a cut must not separate: the byte at i and the
-- continuation bytes (80-BF) after it, at most 4 in all, whether or not
-- they make a valid character.
function M.utf8_span(s, i)
  local n = 1
  while true do
    local c = byte(s, i + n)
    if c == nil or c < 0x80 or c > 0xBF or n == 4 then return n end
    n = n + 1
  end
end

-- s cut to at most max bytes at a character boundary (s is valid UTF-8).
function M.utf8_cut(s, max)
  if #s <= max then return s end
  local i = max + 1
  while i > 1 and (byte(s, i) or 0) >= 0x80 and byte(s, i) < 0xC0 do i = i - 1 end
  return sub(s, 1, i - 1)
end

-- Code points that change how text shows without being seen, or that a
-- terminal acts on: C1 controls, the line and paragraph separators,
-- direction marks, embeddings, overrides and isolates, zero-width
-- characters and the byte-order mark. extract takes them out of file
-- names; the tool escapes them in what it prints.
function M.invisible(cp)
  return (cp >= 0x80 and cp <= 0x9F) or cp == 0x061C or (cp >= 0x200B and cp <= 0x200F)
    or (cp >= 0x2028 and cp <= 0x202E) or (cp >= 0x2060 and cp <= 0x2069) or cp == 0xFEFF
end

return M
