-- morvmime.mailbox: the messages of an mbox file or a Maildir folder, one
-- after another, each as a source for the parser, in constant memory
-- whatever the mailbox's size.
--
--   mailbox.open(path [, opts]) -> box, or nil, reason
--       path a directory with cur/ or new/: a Maildir folder; else an mbox
--       file. opts.format = "mboxo" (default) or "mboxrd": with mboxrd a
--       body line ">From ", ">>From ", ... loses one ">". opts.chunk: the
--       read size (65536).
--   box.kind                "mbox" or "maildir"
--   box:messages()          an iterator of messages, in mailbox order
--   box:message(n)          the nth message (from 1), or nil
--   box:close()
--   msg.number              1, 2, ...
--   msg.position            mbox: the byte offset of its From line;
--                           Maildir: its file's name, "cur/NAME" or "new/NAME"
--   msg.from_line           mbox: the From line, without its line end
--   msg.flags               Maildir: the flags of its name ("RS" of ":2,RS")
--   msg:read() -> the next chunk of the message, or nil at its end
--   msg:source() -> a function that does the same (parse.source takes it)
--   mailbox.fields(msg, names) -> { name = text }: the first field of each
--       name (lower case) in its header block, in UTF-8; what list needs
--   mailbox.headers(msg [, opts]) -> the message's root part, read as far
--       as the end of its header block (opts: the parser's limits); in an
--       mbox the block is found in place and the message can still be read
--
-- Asking for the next message skips what is left of this one, without
-- building strings of it: listing reads the headers, not the bodies.
--
-- mbox: a message starts at a line "From SENDER DATE" (the date with a
-- time of day) at the start of the file or after an empty line; the empty
-- line before it belongs to no message, as Python's mailbox and mutt read
-- it. A body line that starts with "From " but does not follow an empty
-- line or has no date is body text, so a message written without quoting
-- its From lines is not split. The held bytes are the line being decided
-- (at most MAX_FROM_LINE, 1024) and one chunk.
--
-- Maildir: the names in new/ and cur/ (but those that start with "."),
-- ordered by name with runs of digits compared as numbers, so messages
-- delivered in one second come in delivery order; a name in both
-- subfolders comes from new/ first. The list of names is the one thing
-- that grows with the folder: about a name's length a message.
--
-- Reading takes no lock: a mailbox written meanwhile may show a message
-- cut short or not yet there, never a file changed by this module.
local util = require "morvmime.util"
local ok_sys, sys = pcall(require, "morvmime_sys")
if not ok_sys or type(sys) ~= "table" or not sys.list then sys = nil end

local find, sub, byte, gsub, match = string.find, string.sub, string.byte, string.gsub, string.match
local type, setmetatable, tonumber, error, tostring, pairs = type, setmetatable, tonumber, error, tostring, pairs
local sort = table.sort

local M = { MAX_FROM_LINE = 1024 }
local MAX_FROM = M.MAX_FROM_LINE
local CHUNK = 65536

---------------------------------------------------------------- mbox

local Mbox = {}
Mbox.__index = Mbox
local MboxMessage = {}
MboxMessage.__index = MboxMessage

-- A From line: "From ", a sender, and a date that holds a time of day.
local function from_shape(line)
  return find(line, "^From [^ \t]+[ \t]+[^\n]-%d:%d%d") ~= nil
end

local function fill(self)
  if self.eof then return false end
  local chunk = self.f:read(self.chunk)
  if not chunk then
    self.eof = true
    return false
  end
  -- two bytes before pos stay, to tell whether an empty line comes before
  -- a From line found at pos
  local keep = self.pos - 2
  if keep < 1 then keep = 1 end
  self.buf = sub(self.buf, keep) .. chunk
  self.base = self.base + keep - 1
  self.pos = self.pos - keep + 1
  return true
end

-- The next message boundary in buf from index from: i (the LF before the
-- From line) and le (the From line's LF, or #buf + 1 at the end of the
-- file); "more" (with i) when more input must come to tell; nil for none.
local function boundary(self, from)
  local buf = self.buf
  local q = from > 1 and from - 1 or 1
  while true do
    local i = find(buf, "\nFrom ", q, true)
    if not i then return nil end
    local p1 = byte(buf, i - 1)
    if p1 == 10 or (p1 == 13 and byte(buf, i - 2) == 10) then
      local le = find(buf, "\n", i + 6, true)
      if not le then
        if not self.eof and #buf - i <= MAX_FROM then return "more", i end
        le = #buf + 1
      end
      if le - i - 1 <= MAX_FROM and from_shape(sub(buf, i + 1, le - 1)) then return i, le end
    end
    q = i + 1
  end
end

-- The index the message's data ends at before a boundary at i: the empty
-- line before it is no part of the message.
local function data_end(buf, i)
  if byte(buf, i - 1) == 10 then return i - 1 end
  return i - 2  -- CR LF
end

-- The next piece of the current message (a string), or nil at its end;
-- with skip, true in place of each piece, nothing built.
local function next_piece(self, skip)
  while true do
    if self.done then return nil end
    local pos = self.pos
    local r, i = boundary(self, pos)
    local stop
    if r == "more" then
      stop = i - 3
    elseif r then
      -- r is the LF before the next From line
      local le = i
      local dend = data_end(self.buf, r)
      local piece = (not skip and dend >= pos) and sub(self.buf, pos, dend) or nil
      self.next_at = self.base + r  -- the offset of the From line
      self.next_from = gsub(sub(self.buf, r + 1, le - 1), "\r$", "")
      self.pos = le + 1
      self.done = true
      if dend >= pos then return skip or piece end
      return nil
    elseif self.eof then
      local buf = self.buf
      local n = #buf
      -- the file's last empty line, as before a From line
      if n >= pos and byte(buf, n) == 10 then
        local p1, p2 = byte(buf, n - 1), byte(buf, n - 2)
        if p1 == 10 then n = n - 1 elseif p1 == 13 and p2 == 10 then n = n - 2 end
      end
      self.done, self.next_at = true, nil
      self.pos = #buf + 1
      if n >= pos then return skip or sub(buf, pos, n) end
      return nil
    else
      stop = #self.buf - 8
    end
    if stop >= pos then
      if self.rd and not skip then
        -- mboxrd: pieces end at a line end, so a quoted From line is
        -- seen whole (a line longer than a chunk goes as it is)
        local buf, k = self.buf, stop
        while k >= pos and k > stop - 4096 and byte(buf, k) ~= 10 do k = k - 1 end
        if k >= pos and byte(buf, k) == 10 then stop = k end
      end
      self.pos = stop + 1
      return skip or sub(self.buf, pos, stop)
    end
    if not fill(self) then
      if not self.eof then return nil end
    end
  end
end

-- mboxrd: ">From " at a line start loses one ">".
local function unquote(piece, bol)
  piece = gsub(piece, "\n>(>*From )", "\n%1")
  if bol and find(piece, "^>+From ") then piece = sub(piece, 2) end
  return piece
end

function MboxMessage:read()
  local box = self.box
  if box.current ~= self then return nil end
  local piece = next_piece(box, false)
  if piece and box.rd then
    local bol = self.bol
    self.bol = byte(piece, -1) == 10
    piece = unquote(piece, bol)
  end
  return piece
end

-- The message's header block and the empty line after it (or as much as
-- comes before the end of the message, at most limit bytes and a chunk),
-- found in place: nothing is consumed, and no more than that is copied.
function MboxMessage:head(limit)
  local box = self.box
  if box.current ~= self or box.done then return "" end
  while true do
    local buf, pos = box.buf, box.pos
    local _, e = find(buf, "^\r?\n", pos)
    if not e then _, e = find(buf, "\n\r?\n", pos) end
    if e then return sub(buf, pos, e) end
    if #buf - pos > limit or not fill(box) then
      return sub(box.buf, box.pos, box.pos + limit)
    end
  end
end

function MboxMessage:source()
  return function() return self:read() end
end

-- Start the message whose From line was found last.
local function begin_message(self)
  if not self.next_at then return nil end
  self.number = self.number + 1
  local msg = setmetatable({ box = self, number = self.number, position = self.next_at,
    from_line = self.next_from, bol = true }, MboxMessage)
  self.current, self.done = msg, false
  return msg
end

function Mbox:next()
  if self.current and not self.done then
    while next_piece(self, true) do end
  end
  self.current = nil
  return begin_message(self)
end

function Mbox:messages()
  return function() return self:next() end
end

function Mbox:message(n)
  for msg in self:messages() do
    if msg.number == n then return msg end
  end
  return nil
end

function Mbox:close()
  if self.f then self.f:close(); self.f = nil end
end

local function open_mbox(path, f, opts)
  local self = setmetatable({ f = f, buf = "", pos = 1, base = 0, eof = false, number = 0,
    chunk = opts.chunk or CHUNK, rd = opts.format == "mboxrd", done = true, kind = "mbox" }, Mbox)
  -- the first From line: at the very start, or the first boundary after
  -- whatever comes before it (which no message holds)
  while #self.buf < 5 + MAX_FROM and fill(self) do end
  local buf = self.buf
  if sub(buf, 1, 5) == "From " then
    local le = find(buf, "\n", 1, true) or #buf + 1
    self.next_at, self.next_from = 0, gsub(sub(buf, 1, le - 1), "\r$", "")
    self.pos = le + 1
  else
    -- as if the junk were a message, skipped
    self.done = false
    while next_piece(self, true) do end
  end
  return self
end

-------------------------------------------------------------- Maildir

-- Names compared with runs of digits as numbers: "1.M5P" before "1.M12P".
local function natural_less(a, b)
  local i, j, na, nb = 1, 1, #a, #b
  while i <= na and j <= nb do
    local da, ea = find(a, "^%d+", i)
    local db, eb = find(b, "^%d+", j)
    if da and db then
      local x, y = gsub(sub(a, da, ea), "^0+", ""), gsub(sub(b, db, eb), "^0+", "")
      if #x ~= #y then return #x < #y end
      if x ~= y then return x < y end
      i, j = ea + 1, eb + 1
    else
      local ca, cb = byte(a, i), byte(b, j)
      if ca ~= cb then return ca < cb end
      i, j = i + 1, j + 1
    end
  end
  if (na - i) ~= (nb - j) then return (na - i) < (nb - j) end
  return a < b
end
M.natural_less = natural_less

local function list_dir(path)
  if sys then
    local names, more = sys.list(path)
    if not names then return nil, more end
    return names
  end
  -- without the helper: ls on a POSIX host (a name holding a line break
  -- cannot be told from two, and is skipped when it does not open)
  if package.config:sub(1, 1) ~= "/" then return nil, "listing a directory needs morvmime_sys" end
  local p = io.popen("ls -a -- '" .. gsub(path, "'", "'\\''") .. "' 2>/dev/null")
  if not p then return nil, "cannot list " .. path end
  local names = {}
  for name in p:lines() do
    if name ~= "." and name ~= ".." then names[#names + 1] = name end
  end
  p:close()
  return names
end

local function is_dir(path)
  local f = io.open(path, "rb")
  if not f then return false end
  local ok, err = f:read(0)
  f:close()
  return ok == nil and err ~= nil
end

local Maildir = {}
Maildir.__index = Maildir
local MaildirMessage = {}
MaildirMessage.__index = MaildirMessage

function MaildirMessage:read()
  if self.ended then return nil end
  if not self.f then
    local f, err = io.open(self.path, "rb")
    if not f then
      -- taken away since the listing (moved to cur/, deleted)
      self.ended, self.error = true, err
      return nil
    end
    self.f = f
  end
  local chunk = self.f:read(self.box.chunk)
  if not chunk then
    self.f:close()
    self.f, self.ended = nil, true
  end
  return chunk
end

MaildirMessage.source = MboxMessage.source

function MaildirMessage:close()
  if self.f then self.f:close() end
  self.f, self.ended = nil, true
end

local function maildir_message(self, n)
  local e = self.entries[n]
  if not e then return nil end
  local name = e.name
  return setmetatable({ box = self, number = n, position = e.sub .. "/" .. name,
    path = util.join(util.join(self.path, e.sub), name), flags = match(name, ":2,([^:/]*)$") or "" }, MaildirMessage)
end

function Maildir:messages()
  local n = 0
  return function()
    if self.current then self.current:close() end
    n = n + 1
    self.current = maildir_message(self, n)
    return self.current
  end
end

function Maildir:message(n)
  if type(n) ~= "number" then return nil end
  return maildir_message(self, n)
end

function Maildir:close()
  if self.current then self.current:close() end
end

local function open_maildir(path, opts)
  local entries = {}
  local found = false
  for _, subdir in ipairs { "new", "cur" } do
    local names = list_dir(util.join(path, subdir))
    if names then
      found = true
      for _, name in ipairs(names) do
        if sub(name, 1, 1) ~= "." then entries[#entries + 1] = { name = name, sub = subdir } end
      end
    end
  end
  if not found then return nil, "no new/ or cur/ in it: not a Maildir folder" end
  sort(entries, function(a, b)
    if a.name ~= b.name then return natural_less(a.name, b.name) end
    return a.sub == "new" and b.sub ~= "new"
  end)
  return setmetatable({ path = path, entries = entries, chunk = opts.chunk or CHUNK, kind = "maildir",
    count = #entries }, Maildir)
end

---------------------------------------------------------------- open

function M.open(path, opts)
  util.required(path, "string", "path", "open")
  opts = util.options(opts, "open")
  local format = util.optional(opts.format, "string", "format", "open", "mboxo")
  if format ~= "mboxo" and format ~= "mboxrd" then
    error("open: format must be mboxo or mboxrd, got " .. format, 2)
  end
  local o = { format = format, chunk = util.integer(opts.chunk, "chunk", "open", CHUNK, 64) }
  if is_dir(path) then return open_maildir(path, o) end
  local f, err = io.open(path, "rb")
  if not f then return nil, util.reason_of(err, path) end
  return open_mbox(path, f, o)
end

-- The fields of msg named in names (lower case), first of each: a table
-- name -> text, decoded to UTF-8 as the parser's header text is (unfolded,
-- the blanks after the colon dropped, RFC 2047 words decoded). Reads the
-- header block as headers does, without the parser: what a listing needs.
function M.fields(msg, names, opts)
  local parse = require "morvmime.parse"
  local header = require "morvmime.header"
  local charset = require "morvmime.charset"
  local limit = (opts and opts.max_headers) or parse.limits.max_headers
  local head
  if msg.head then
    head = msg:head(limit + 1024)
  else
    local t = {}
    for piece in msg:source() do
      t[#t + 1] = piece
      local s = table.concat(t)
      local _, e = find(s, "^\r?\n")
      if not e then _, e = find(s, "\n\r?\n") end
      if e then t = { sub(s, 1, e) } break end
      if #s > limit + 1024 then t = { s } break end
      t = { s }
    end
    head = t[1] or ""
  end
  local want, got = {}, {}
  for _, name in ipairs(names) do want[name] = true end
  local current
  local max = parse.limits.max_header
  for raw in (head .. "\n"):gmatch("([^\n]*)\n") do
    local line = gsub(raw, "\r$", "")
    if line == "" then break end
    local c = byte(line, 1)
    if c == 32 or c == 9 then
      if current and #current < max then current[#current + 1] = line end
    else
      current = nil
      local name, value = match(line, "^([!-9;-~]+):[ \t]*(.*)$")
      if name then
        name = name:lower()
        if want[name] and not got[name] then
          current = { value }
          got[name] = current
        end
      end
    end
  end
  local out = {}
  for name, pieces in pairs(got) do
    local v = sub(table.concat(pieces), 1, max)
    if find(v, "=?", 1, true) then
      out[name] = header.header_decode(v)
    else
      out[name] = charset.utf8_repair(v)
    end
  end
  return out
end

-- The root part of msg with its headers, reading no further than the
-- chunk that ends its header block. Only the header block goes to the
-- parser: the body is never looked at. A block longer than max_headers
-- (the parser's cap) is cut there, as the parser would cut it.
function M.headers(msg, opts)
  local parse = require "morvmime.parse"
  local limit = (opts and opts.max_headers) or parse.limits.max_headers
  local p = parse.parser(opts)
  if msg.head then
    p:update(msg:head(limit + 1024))
    return p:finish()
  end
  local held, tail, size = {}, "", 0
  while true do
    local chunk = msg:read()
    if not chunk then break end
    -- the empty line that ends the block, maybe split between two chunks
    -- (tail: the last bytes of the one before)
    local s = tail .. chunk
    local e
    if size == 0 then
      local _, z = find(s, "^\r?\n")
      e = z
    end
    if not e then
      local _, z = find(s, "\n\r?\n")
      e = z
    end
    if e then
      held[#held + 1] = sub(chunk, 1, e - #tail)
      break
    end
    held[#held + 1] = chunk
    size = size + #chunk
    tail = sub(s, -2)
    if size > limit + 1024 then break end
  end
  p:update(table.concat(held))
  return p:finish()
end

return M
