-- morvmime.uu: uuencoded data, as old mail carries attachments: a part
-- with Content-Transfer-Encoding x-uuencode (or x-uue, uuencode, x-uu),
-- or a block "begin MODE NAME" ... "end" inside a text part.
--
--   uu.begin_line(line) -> mode, name when line opens a block, else nil
--   uu.decode_line(line) -> the bytes of one encoded line
--   uu.decoder() -> a stream for a part's body: d:update(chunk) -> bytes,
--       d:finish() -> bytes. Lines before the begin line and after the end
--       line are skipped; d.name and d.mode are the begin line's once it
--       was read, d.on_begin(name, mode) (when set) is called then;
--       d.defects lists "uu_no_begin" or "uu_no_end" when one is missing.
--   uu.splitter(handlers) -> a stream for a text body that takes the
--       blocks out of it: text outside them goes to handlers.text(s), each
--       block to handlers.begin(name, mode, offset), handlers.data(s) and
--       handlers.finish(complete), where offset counts the decoded text
--       before its begin line and complete is false when the text ended
--       inside the block.
--
-- Cost: each line is looked at once. An encoded line gives at most the
-- 63 bytes its length character says, whatever follows it; a line longer
-- than MAX_LINE bytes is no begin line and gives nothing past that, and
-- never more than MAX_LINE bytes of a line are held between chunks.
local mime = require "morvostrandmime"

local unb64 = mime.unb64
local byte, sub, find, gsub, char = string.byte, string.sub, string.find, string.gsub, string.char
local concat, setmetatable = table.concat, setmetatable

local M = { MAX_LINE = 1024 }
local MAX_LINE = M.MAX_LINE

-- Each uuencode character as the Base64 character of the same six bits,
-- so that unb64 decodes a line in one call: (c - 32) % 64 is the value;
-- "`" stands for 0 like " ".
local B64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
local TO_B64 = {}
for c = 0, 255 do
  local v = (c - 32) % 64
  TO_B64[char(c)] = sub(B64, v + 1, v + 1)
end

function M.begin_line(line)
  if sub(line, 1, 6) ~= "begin " or #line > MAX_LINE then return nil end
  local mode, name = line:match("^begin ([0-7][0-7][0-7][0-7]?) +([^\r\n]-)[ \t\r]*$")
  if not mode or name == "" then return nil end
  return mode, name
end

function M.decode_line(line)
  local c = byte(line, 1)
  if not c then return "" end
  local n = (c - 32) % 64
  if n == 0 then return "" end
  local need = 4 * ((n + 2) - (n + 2) % 3) / 3
  local body = sub(line, 2, 1 + need)
  if #body < need then body = body .. ("`"):rep(need - #body) end
  local bytes = unb64((gsub(body, ".", TO_B64)))
  return sub(bytes or "", 1, n)
end

local function is_end(line)
  return sub(line, 1, 3) == "end" and not find(line, "[^ \t\r]", 4)
end

-- Calls each(line) for every line in carry .. chunk (without its LF);
-- returns what is left of an unfinished line, at most MAX_LINE bytes
-- (the rest of a longer line is dropped: skipping says so).
local function lines(state, chunk, each)
  local pos, n = 1, #chunk
  if state.skipping then
    local le = find(chunk, "\n", 1, true)
    if not le then return end
    state.skipping, pos = false, le + 1
  end
  local held = state.held
  while pos <= n do
    local le = find(chunk, "\n", pos, true)
    if not le then
      local rest = sub(chunk, pos)
      if #held + #rest > MAX_LINE then
        each(sub(held .. rest, 1, MAX_LINE))
        held, state.skipping = "", true
      else
        held = held .. rest
      end
      break
    end
    local line = sub(chunk, pos, le - 1)
    if held ~= "" then line, held = held .. line, "" end
    if #line > MAX_LINE then line = sub(line, 1, MAX_LINE) end
    each(line)
    pos = le + 1
  end
  state.held = held
end

local Decoder = {}
Decoder.__index = Decoder

function Decoder:update(chunk)
  local out, o = {}, 0
  lines(self, chunk, function(line)
    if self.state == "before" then
      local mode, name = M.begin_line(line)
      if mode then
        self.state, self.name, self.mode = "data", name, mode
        if self.on_begin then self.on_begin(name, mode) end
      end
    elseif self.state == "data" then
      if is_end(line) then
        self.state = "after"
      else
        o = o + 1; out[o] = M.decode_line(line)
      end
    end
  end)
  return concat(out, "", 1, o)
end

function Decoder:finish()
  local rest = ""
  if self.held ~= "" and not self.skipping then
    local held = self.held
    self.held = ""
    rest = self:update(held .. "\n")
  end
  if self.state == "before" then self.defects[#self.defects + 1] = "uu_no_begin"
  elseif self.state == "data" then self.defects[#self.defects + 1] = "uu_no_end" end
  return rest
end

function M.decoder()
  return setmetatable({ state = "before", held = "", defects = {} }, Decoder)
end

-- The splitter passes text through in large pieces: only lines that
-- begin with "begin " (and those inside a block) are looked at alone,
-- found with a plain search. The end of a chunk is held back when it is
-- the start of a line that may still turn out to begin a block.
local Splitter = {}
Splitter.__index = Splitter

function Splitter:text(s)
  if s == "" then return end
  self.offset = self.offset + #s
  self.h.text(s)
end

-- The begin line at or after pos in s, found among the lines that start
-- with "begin ": its start and end (its LF, or nil when it has none yet).
local function next_begin(s, pos, bol)
  local q = (pos == 1 and bol and sub(s, 1, 6) == "begin ") and 1 or nil
  if not q then
    q = find(s, "\nbegin ", pos > 1 and pos - 1 or 1, true)
    q = q and q + 1
  end
  while q do
    local le = find(s, "\n", q, true)
    if not le then return q, nil end
    if M.begin_line((gsub(sub(s, q, le - 1), "\r$", ""))) then return q, le end
    q = find(s, "\nbegin ", le, true)
    q = q and q + 1
  end
  return nil
end

-- Consumes s (held bytes and a new chunk; bol: s starts a line) as far as
-- it can be told; returns the index of the last byte consumed. At the end
-- (final) everything is.
function Splitter:scan(s, bol, final)
  local pos, n = 1, #s
  while pos <= n do
    if self.inside then
      local le = find(s, "\n", pos, true)
      if not le then
        if not final and n - pos + 1 <= MAX_LINE then return pos - 1 end
        le = n  -- a last line without its LF, or one too long to hold
      end
      local line = sub(s, pos, le)
      local bare = gsub(line, "\r?\n$", "")
      if is_end(bare) then
        self.inside = false
        self.h.finish(true)
      else
        self.h.data(M.decode_line(bare))
      end
      self.offset = self.offset + #line
      pos, bol = le + 1, true
    else
      local q, le = next_begin(s, pos, bol)
      if q and not le and not final and n - q + 1 <= MAX_LINE then
        -- a begin line whose end is still to come
        self:text(sub(s, pos, q - 1))
        return q - 1
      end
      if q and le then
        self:text(sub(s, pos, q - 1))
        local mode, name = M.begin_line((gsub(sub(s, q, le - 1), "\r$", "")))
        self.h.begin(name, mode, self.offset)
        self.inside = true
        self.offset = self.offset + le - q + 1
        pos, bol = le + 1, true
      else
        -- no block here: all but an unfinished last line that may grow
        -- into a begin line
        local stop = n
        if not final then
          local ls = n
          while ls >= pos and byte(s, ls) ~= 10 do ls = ls - 1 end
          ls = ls + 1
          local tail = sub(s, ls, ls + 5)
          if (ls > pos or bol) and n - ls + 1 <= MAX_LINE and sub("begin ", 1, #tail) == tail then
            stop = ls - 1
          end
        end
        self:text(sub(s, pos, stop))
        return stop
      end
    end
  end
  return n
end

function Splitter:update(chunk)
  if chunk == "" then return end
  local s = self.held .. chunk
  local used = self:scan(s, self.bol, false)
  if used > 0 then self.bol = byte(s, used) == 10 end
  self.held = sub(s, used + 1)
end

function Splitter:finish()
  local s = self.held
  self.held = ""
  if s ~= "" then self:scan(s, self.bol, true) end
  if self.inside then
    self.inside = false
    self.h.finish(false)
  end
end

function M.splitter(handlers)
  return setmetatable({ h = handlers, held = "", bol = true, inside = false, offset = 0 }, Splitter)
end

return M
