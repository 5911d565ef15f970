-- morvmime.extract: write the parts of a message into a directory, under
-- names made safe, in constant memory.
--
--   extract.safe_name(name [, max]) -> a name that is one plain file name
--                                      on POSIX and Windows, or nil
--   extract.run(input, dir, opts)   -> list of entries, one per written part
--       input: a string or a source function (chunks, nil at the end)
--       opts: all (every leaf part, not only those with a file name),
--             force (replace existing files), on_entry (see below), and
--             the options of morvmime.parse.parser (nested, max_depth, ...)
--       entry: { part = , name = the file name written in dir }
--       With opts.on_entry, each entry goes to on_entry(entry) once its file
--       is complete and the list stays empty: an entry holds its part, whose
--       headers a message of many parts would otherwise keep in memory.
--
-- Uuencoded data is extracted like any part: an x-uuencode part under the
-- name of its begin line when no header names it, and each begin ... end
-- block of a text part as a part of its own (see morvmime.parse).
--
-- A name from a message is never trusted: path separators and the
-- characters Windows forbids become "_", control bytes (C0, DEL, C1),
-- line separators and invisible direction or width marks (U+202E and kin)
-- are taken out,
-- invalid UTF-8 becomes "_", leading dots, dashes and blanks and trailing
-- dots and blanks go, names Windows reserves (CON, NUL, COM1, ... with or
-- without an extension) get a "_" in front, and a long name is cut to 200
-- bytes at a character boundary, keeping its extension. Two parts with one
-- name, or a name that exists in dir, get "-1", "-2", ... before the
-- extension; an existing file is replaced only with force.
--
-- Writing: each part goes to a fresh temporary name in dir and is renamed
-- to its name when complete (morvmime.atomic), so a file never appears
-- half-written and the rename replaces a directory entry rather than
-- writing through a link there. With the helper module morvmime_sys the
-- temporary file is created with O_EXCL|O_NOFOLLOW, so a link planted at
-- its name is never followed, and SIGTERM, SIGHUP or SIGINT remove it
-- before the process dies. Without the helper, pure Lua checks the name
-- and then opens it: a process that may write in dir could plant a link
-- in that instant, so there extract into a directory only you can write.
local parse = require "morvmime.parse"
local atomic = require "morvmime.atomic"
local util = require "morvmime.util"
local mediatypes = require "morvmime.mediatypes"

local byte, sub, find, lower, char, format = string.byte, string.sub, string.find, string.lower, string.char, string.format
local concat, type, error, pairs = table.concat, type, error, pairs

local M = {}

local MAX_NAME = 200
local UU = require("morvmime.parse.decoders").uuencoded

local utf8_char, utf8_cut, invisible = util.utf8_char, util.utf8_cut, util.invisible

local forbidden = {}
for c in ("/\\:*?\"<>|"):gmatch(".") do forbidden[byte(c)] = true end

local reserved = { con = true, prn = true, aux = true, nul = true, ["conin$"] = true, ["conout$"] = true }
for i = 1, 9 do reserved["com" .. i] = true; reserved["lpt" .. i] = true end

-- s without its trailing bytes of the set, found from the end in one pass.
-- (A pattern anchored only at the end, "[%s%.]+$", is tried from every
-- byte of a run that does not reach the end: quadratic in its length.)
local BLANK = { [9] = true, [10] = true, [11] = true, [12] = true, [13] = true, [32] = true }
local BLANK_DOT = { [46] = true }
for c in pairs(BLANK) do BLANK_DOT[c] = true end
local function rstrip(s, set)
  local i = #s
  while i > 0 and set[byte(s, i)] do i = i - 1 end
  return sub(s, 1, i)
end

function M.safe_name(name, max)
  if type(name) ~= "string" then
    error("safe_name: argument 1 must be a string, got " .. type(name), 2)
  end
  max = max or MAX_NAME
  local out, i, n = {}, 1, #name
  while i <= n do
    local len, cp = utf8_char(name, i)
    if not len then
      out[#out + 1] = "_"
      i = i + 1
    else
      local c = byte(name, i)
      if len == 1 then
        if c < 32 or c == 127 then
          -- a control byte: a blank would be as surprising, so "_"
          out[#out + 1] = "_"
        elseif forbidden[c] then
          out[#out + 1] = "_"
        else
          out[#out + 1] = char(c)
        end
      elseif not invisible(cp) then
        out[#out + 1] = sub(name, i, i + len - 1)
      end
      i = i + len
    end
  end
  local s = concat(out)
  s = rstrip((s:gsub("^[%s%.%-]+", "")), BLANK_DOT)
  if s == "" or s:match("^_*$") then return nil end
  local base = lower(rstrip(s:match("^([^%.]*)"), BLANK))
  if reserved[base] then s = "_" .. s end
  if #s > max then
    local stem, ext = s:match("^(.+)(%.[^%.]+)$")
    if not ext or #ext > 20 then stem, ext = s, "" end
    s = rstrip(utf8_cut(stem, max - #ext), BLANK_DOT) .. ext
  end
  return s
end

local exists, join = util.exists, util.join
M.exists = exists

-- name with "-k" before its extension
local function numbered(name, k)
  local stem, ext = name:match("^(.+)(%.[^%.]+)$")
  if not stem then stem, ext = name, "" end
  local tail = "-" .. k .. ext
  return utf8_cut(stem, MAX_NAME - #tail) .. tail
end

function M.run(input, dir, opts)
  if type(dir) ~= "string" or dir == "" then
    error("run: dir must be a directory path, got " .. type(dir), 2)
  end
  local it = type(input)
  if it ~= "string" and it ~= "function" then
    error("run: input must be a string or a source function, got " .. it, 2)
  end
  opts = util.options(opts, "run")
  -- next_free: per name (in any case), the number to try first, so that
  -- many parts of one name cost one try each rather than one per earlier
  -- part.
  local taken, next_free, entries, open = {}, {}, {}, nil
  local function choose(part)
    local name = part.filename and M.safe_name(part.filename)
    if not name then
      name = "part-" .. part.path .. (mediatypes.extensions[part.type] or ".bin")
    end
    local key = lower(name)
    local k = next_free[key] or 0
    local candidate = k == 0 and name or numbered(name, k)
    while taken[lower(candidate)] or (not opts.force and exists(join(dir, candidate))) do
      k = k + 1
      candidate = numbered(name, k)
    end
    taken[lower(candidate)] = true
    next_free[key] = k + 1
    return candidate
  end
  local popts = {}
  for k, v in pairs(opts) do popts[k] = v end
  popts.all, popts.force, popts.on_part_end, popts.on_entry = nil, nil, nil, nil
  local on_entry = opts.on_entry
  local user_part = opts.on_part
  local function writer(part)
    local name = choose(part)
    local target = join(dir, name)
    local f, err = atomic.open(target)
    -- the temporary name means nothing to the user: the directory is at fault
    if not f then error("extract: " .. dir .. ": " .. err, 0) end
    open = f
    local entry = { part = part, name = name }
    if not on_entry then entries[#entries + 1] = entry end
    return function(data)
      if data then
        local ok, werr = f:write(data)
        if not ok then error("extract: " .. target .. ": " .. tostring(werr), 0) end
        return
      end
      open = nil
      local ok, cerr = f:commit()
      if not ok then error("extract: " .. target .. ": " .. tostring(cerr), 0) end
      if on_entry then on_entry(entry) end
    end
  end
  popts.on_part = function(part)
    if user_part then user_part(part) end
    if part.kind ~= "leaf" then return nil end
    if not part.filename and UU[part.encoding] and opts.decode ~= false then
      -- its begin line may name it: the file is chosen when the first
      -- bytes (or the end) come, once that line has been read
      local sink
      return function(data)
        if not sink then
          if not (part.filename or opts.all) then return end
          sink = writer(part)
        end
        sink(data)
      end
    end
    if not (part.filename or opts.all) then return nil end
    return writer(part)
  end
  popts.on_part_end = opts.on_part_end
  -- Whatever stops the run (a read or write error, a callback), the part
  -- being written leaves no temporary file behind.
  local ok, root = pcall(function()
    if it == "string" then
      local p = parse.parser(popts)
      p:update(input)
      return p:finish()
    end
    return parse.source(input, popts)
  end)
  if not ok then
    if open then open:abort() end
    error(root, 0)
  end
  return entries, root
end

return M
