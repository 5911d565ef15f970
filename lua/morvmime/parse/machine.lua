-- morvmime.parse.machine: the parser itself, a state machine over the
-- input: header blocks line by line, then bodies, preambles and epilogues
-- up to the next boundary line of an open multipart, with the caps that
-- bound its memory and its time per line. morvmime.parse documents it.
local mime = require "morvostrandmime"
local header = require "morvmime.header"
local util = require "morvmime.util"
local Part = require "morvmime.parse.part"
local params = require "morvmime.parse.params"
local decoders = require "morvmime.parse.decoders"

local qp = mime.qp
local find, sub, byte = string.find, string.sub, string.byte
local concat, type, error, setmetatable = table.concat, type, error, setmetatable
local header_decode = header.header_decode
local utf8_repair = require("morvmime.charset").utf8_repair
local options, integer, optional = util.options, util.integer, util.optional
local defect = Part.defect
local analyze = params.analyze
local identity, decoder_for, uuencoded = decoders.identity, decoders.decoder_for, decoders.uuencoded
local uu = require "morvmime.uu"

local M = {}

local LIMITS = { max_depth = 32, max_parts = 10000, max_header = 65536, max_headers = 1048576,
  max_header_count = 10000, max_defects = 100, max_total_defects = 10000 }
M.limits = LIMITS

-- A boundary line may carry trailing blanks; past this many it is taken
-- for an ordinary line, so a hostile run of blanks is never held back.
local MAX_BLANKS = 1000

------------------------------------------------------------------ parser

local Parser = {}
Parser.__index = Parser

local function new_part(self, parent, path, default_type)
  self.nparts = self.nparts + 1
  return Part.new({
    path = path, depth = parent and parent.depth + 1 or 1,
    headers = {}, defects = {}, defects_dropped = 0, size = 0,
    offset = self.base + self.pos - 1,
    default_type = default_type,
    eol = parent and parent.eol or nil,
  }, self.max_defects)
end

-- The open multiparts whose boundary lines can still come: a list, outer
-- first (level is the place in it), a table from boundary text to the
-- innermost frame with it, and the lengths a boundary line's text (after
-- "--", before blanks) can have.
local function rebuild_active(self)
  local active, maxb, by_text, sizes = {}, 0, {}, {}
  for i = 1, #self.stack do
    local f = self.stack[i]
    if f.boundary and f.state ~= "epilogue" then
      local lb = #f.boundary
      active[#active + 1] = f
      f.level = #active
      by_text[f.boundary] = f
      sizes[lb], sizes[lb + 2] = true, true
      if lb > maxb then maxb = lb end
    end
  end
  self.active, self.maxb, self.by_text, self.sizes = active, maxb, by_text, sizes
end

-- Start reading a part's header block.
local function push_part(self, parent_frame, index)
  local parent = parent_frame and parent_frame.part
  local path = parent and (parent.path .. "." .. index) or "1"
  local dt = "text/plain"
  if parent and parent.type == "multipart/digest" then dt = "message/rfc822" end
  local part = new_part(self, parent, path, dt)
  local frame = { part = part, parent = parent_frame, lines = 0, hbytes = 0, fields = 0 }
  self.stack[#self.stack + 1] = frame
  self.mode = "headers"
  self.cur = nil
  self.parent_first = parent_frame and parent_frame.boundary and true or false
  return frame
end

-- The header being dropped past a cap: its continuation lines go with it.
local DROPPED = { cut = true, drop = true, pieces = {}, len = 0 }

local function finish_header(self, frame)
  local cur = self.cur
  if not cur then return end
  self.cur = nil
  if cur.drop then return end
  local v = #cur.pieces == 1 and cur.pieces[1] or concat(cur.pieces)
  local h = { name = cur.name, value = v, text = v }
  if find(v, "=?", 1, true) then
    local text, _, defects = header_decode(v)
    h.text = text
    if defects then defect(frame.part, "unknown_charset", cur.offset) end
  elseif cur.eight then
    h.text = utf8_repair(v)
  end
  local hs = frame.part.headers
  hs[#hs + 1] = h
end

local function deliver(self, frame, data)
  if data == "" then return end
  local part = frame.part
  part.size = part.size + #data
  if frame.sink then frame.sink(data)
  elseif self.on_body then self.on_body(part, data) end
end

-- The uuencoded blocks of a text/plain part as parts under it: path
-- "1.1", "1.2", ... under "1", type application/octet-stream, encoding
-- x-uuencode, the begin line's name and mode (filename, uu_mode). The text
-- around them stays the text part's body. Offsets count from the part's
-- body: exact where its transfer encoding is an identity.
local function uu_blocks(self, frame)
  local part = frame.part
  local count, child, sink = 0, nil, nil
  return uu.splitter {
    text = function(s) deliver(self, frame, s) end,
    begin = function(name, mode, offset)
      if self.nparts >= self.max_parts then
        if not frame.uu_cut then
          frame.uu_cut = true
          defect(part, "part_limit", part.body_offset + offset)
        end
        child = nil
        return
      end
      count = count + 1
      child = new_part(self, part, part.path .. "." .. count, "application/octet-stream")
      child.offset, child.body_offset = part.body_offset + offset, part.body_offset + offset
      child.type, child.maintype, child.subtype = "application/octet-stream", "application", "octet-stream"
      child.params, child.param_charsets, child.encoding, child.kind = {}, {}, "x-uuencode", "leaf"
      child.filename, child.uu_mode, child.eol = name, mode, part.eol
      sink = nil
      if self.on_part then
        sink = self.on_part(child)
        if sink ~= nil and type(sink) ~= "function" then
          error("parser: on_part must return a function or nil", 0)
        end
      end
    end,
    data = function(s)
      if not child or s == "" then return end
      child.size = child.size + #s
      if sink then sink(s) elseif self.on_body then self.on_body(child, s) end
    end,
    finish = function(complete)
      if not child then return end
      if not complete then defect(child, "uu_no_end", child.offset) end
      self.defects_room = Part.settle(child, self.defects_room)
      if sink then sink(nil) end
      if self.on_part_end then self.on_part_end(child) end
      child, sink = nil, nil
    end,
  }
end

-- The header block has ended: decide what the part is and what comes next.
local function begin_body(self, frame)
  finish_header(self, frame)
  local part = frame.part
  part.eol = part.eol or "\r\n"
  part.body_offset = self.base + self.pos - 1
  analyze(part, part.default_type)
  local enc = part.encoding
  local container = false
  if part.maintype == "multipart" then
    if not identity[enc] then defect(part, "multipart_encoding", part.offset) end
    if not part.boundary then
      defect(part, "no_boundary", part.offset)
    elseif part.depth >= self.max_depth then
      defect(part, "depth_limit", part.offset)
    else
      container = "multipart"
    end
  elseif part.maintype == "message" and self.nested and part.type ~= "message/delivery-status"
      and identity[enc] then
    if part.depth >= self.max_depth then
      defect(part, "depth_limit", part.offset)
    elseif self.nparts >= self.max_parts then
      defect(part, "part_limit", part.offset)
    else
      container = "message"
    end
  end
  frame.kind = container or "leaf"
  part.kind = frame.kind
  if self.on_part then
    local sink = self.on_part(part)
    if sink ~= nil and type(sink) ~= "function" then
      error("parser: on_part must return a function or nil", 0)
    end
    frame.sink = sink
  end
  if container == "multipart" then
    frame.boundary, frame.state, frame.nchildren = part.boundary, "preamble", 0
    rebuild_active(self)
    self.mode, self.bol = "data", true
  elseif container == "message" then
    frame.state = "message"
    push_part(self, frame, 1)
  else
    frame.state = "body"
    frame.dec = decoder_for(part, part.body_offset, self)
    frame.base64 = part.encoding == "base64"
    if part.type == "text/plain" and self.uuencode and self.decode ~= false and not uuencoded[enc] then
      frame.uu = uu_blocks(self, frame)
    end
    self.mode, self.bol = "data", true
  end
end

-- Close the innermost frame; offset: where what closes it begins.
local function pop_frame(self, offset)
  local stack = self.stack
  local frame = stack[#stack]
  local part = frame.part
  if frame.kind == nil then  -- the input ended inside its header block
    begin_body(self, frame)
    -- a message/rfc822 part has pushed its (empty) message: that goes first
    if stack[#stack] ~= frame then return end
  end
  if frame.dec or frame.uu then
    local rest = frame.dec and frame.dec:finish() or ""
    for _, name in ipairs(frame.dec and frame.dec.defects or {}) do defect(part, name, offset) end
    if frame.uu then
      frame.uu:update(rest)
      frame.uu:finish()
    else
      deliver(self, frame, rest)
    end
  elseif frame.state == "preamble" then
    defect(part, "no_start_boundary", offset)
  elseif frame.state == "parts" or frame.state == "skip" then
    defect(part, "no_close_boundary", offset)
  end
  self.defects_room = Part.settle(part, self.defects_room)
  if frame.sink then frame.sink(nil) end
  stack[#stack] = nil
  if frame.boundary then rebuild_active(self) end
  if self.on_part_end then self.on_part_end(part) end
  return frame
end

-- Hand buf[i..j] to the innermost frame.
local function emit(self, i, j)
  if j < i then return end
  local frame = self.stack[#self.stack]
  local data = sub(self.buf, i, j)
  local state = frame.state
  if state == "body" then
    if frame.dec then data = frame.dec:update(data) end
    if frame.uu then frame.uu:update(data) else deliver(self, frame, data) end
  elseif state == "preamble" then
    if self.on_preamble then self.on_preamble(frame.part, data) end
  elseif state == "epilogue" then
    if self.on_epilogue then self.on_epilogue(frame.part, data) end
  end
end

-- Is the line at q (starting "--") a boundary line of an open multipart?
-- le is where the line ends (its first CR or LF; n + 1 when that is not in
-- buf[..n] yet). Returns the frame, whether it closes, and the index after
-- the line; or false; or "hold" when more input is needed to tell. The
-- line's text is looked up, once, in a table of the open boundaries, so
-- the cost is that of the line alone, whatever the boundaries' length and
-- number.
local function match_line(self, buf, q, le, n, eof)
  local s = q + 2
  -- the longest text a boundary line can hold after its "--"
  local room = self.maxb + 2 + MAX_BLANKS
  local stop = le - 1
  if le > n then
    if not eof then return n - s < room and "hold" end
    stop, room = n, math.huge
  end
  if stop - s >= room then return false end
  local te, blanks = stop, eof and le > n and math.huge or MAX_BLANKS
  while te >= s and stop - te <= blanks do
    local c = byte(buf, te)
    if c ~= 32 and c ~= 9 then break end
    te = te - 1
  end
  if stop - te > blanks or not self.sizes[te - s + 1] then return false end
  local text = sub(buf, s, te)
  local by_text = self.by_text
  local f, close = by_text[text], false
  if byte(text, -1) == 45 and byte(text, -2) == 45 then
    local g = by_text[sub(text, 1, -3)]
    if g and (not f or g.level > f.level) then f, close = g, true end
  end
  if not f then return false end
  if le > n then return f, close, n + 1 end
  if byte(buf, le) == 10 then return f, close, le + 1 end
  if le == n then
    if eof then return f, close, n + 1 end
    return "hold"
  end
  if byte(buf, le + 1) == 10 then return f, close, le + 2 end
  return f, close, le + 1
end

-- A boundary line of frame f was found: close what is inside f, then
-- start its next part or its epilogue.
local function on_boundary(self, f, close, offset)
  while self.stack[#self.stack] ~= f do pop_frame(self, offset) end
  if close then
    if f.state == "preamble" then defect(f.part, "no_start_boundary", offset) end
    f.state = "epilogue"
    rebuild_active(self)
  elseif f.state == "epilogue" then
    return
  elseif self.nparts >= self.max_parts then
    if f.state ~= "skip" then defect(f.part, "part_limit", offset) end
    f.state = "skip"
  else
    f.state = "parts"
    f.nchildren = f.nchildren + 1
    push_part(self, f, f.nchildren)
  end
end

-- Body, preamble or epilogue bytes up to the next boundary line. Returns
-- true when the mode changed (a boundary line was consumed).
local function scan_data(self, eof)
  local buf, pos = self.buf, self.pos
  local n = #buf
  if #self.active == 0 then
    emit(self, pos, n)
    self.pos = n + 1
    return false
  end
  -- lf, cr: the next LF and CR at or after a point the scan has reached,
  -- n + 1 for none; each is looked for again only once the scan passes it
  local scan, lf, cr = pos, 0, 0
  while true do
    local q = find(buf, "--", scan, true)
    if not q then break end
    if lf < q then lf = find(buf, "\n", q + 2, true) or n + 1 end
    if cr < q then cr = find(buf, "\r", q + 2, true) or n + 1 end
    local le = lf < cr and lf or cr
    local prev = q > pos and byte(buf, q - 1)
    if (q == pos and self.bol) or prev == 10 or prev == 13 then
      local f, close, after = match_line(self, buf, q, le, n, eof)
      if f == "hold" then
        n = q - 1   -- the line and the line end before it wait for more
        break
      elseif f then
        -- the line end before a boundary line belongs to it
        local dend = q - 1
        if q > pos then
          dend = q - 2
          if prev == 10 and dend >= pos and byte(buf, dend) == 13 then dend = dend - 1 end
        end
        emit(self, pos, dend)
        self.pos, self.bol = after, true
        on_boundary(self, f, close, self.base + q - 1)
        return true
      else
        local frame = self.stack[#self.stack]
        if frame.base64 and not frame.b64_line then
          frame.b64_line = true
          defect(frame.part, "base64_boundary", self.base + q - 1)
        end
      end
    end
    -- The next boundary line can only start after this line's end (LF, or
    -- a lone CR before it): skip there, so a line of dashes costs one look.
    scan = le
    if scan > n then break end
  end
  -- Emit up to n, holding back a line end (and a "-" after it) that may
  -- begin a boundary line once more input comes.
  if eof then
    n = #buf
    -- Cut off by the end of the input inside a part of a multipart: the
    -- last line end goes as if the lost boundary line had come (as
    -- Python's email does).
    local frame = self.stack[#self.stack]
    if frame.state == "body" and n >= pos then
      local c = byte(buf, n)
      if c == 10 then
        n = n - 1
        if n >= pos and byte(buf, n) == 13 then n = n - 1 end
      elseif c == 13 then
        n = n - 1
      end
    end
  elseif n >= pos then
    local h = n + 1
    local c = byte(buf, n)
    if c == 13 or c == 10 then
      h = n
    elseif c == 45 then
      if n == pos then
        if self.bol then h = n end
      else
        local p = byte(buf, n - 1)
        if p == 10 or p == 13 then h = n - 1 end
      end
    end
    if h <= n and h > pos and byte(buf, h) == 10 and byte(buf, h - 1) == 13 then h = h - 1 end
    n = h - 1
  end
  if n >= pos then
    emit(self, pos, n)
    self.pos, self.bol = n + 1, false
  end
  return false
end

-- Is there a byte over 127 in buf[ls..ce], a line? qp, at a third of the
-- matcher's cost, screens it: it writes each "=", control byte and byte
-- over 126 as three bytes, and nothing else grows; the "x" after the line
-- lets go of what qp would hold back at its end (a blank and the byte
-- after it). Only a line that grew is looked at byte by byte.
local function eight_bit(buf, ls, ce)
  local line = sub(buf, ls, ce)
  local t, c = qp(line, "x")
  return #t + #c > #line + 1 and find(line, "[\128-\255]") ~= nil
end

-- One line of a header block, buf[ls..le] with le at its LF (or the end).
-- Returns false when the header block ended before this line.
local function header_line(self, frame, buf, ls, le, cut)
  local part = frame.part
  local c = byte(buf, ls)
  local eol_len = 0
  if byte(buf, le) == 10 then
    eol_len = (le > ls and byte(buf, le - 1) == 13) and 2 or 1
  end
  local ce = le - eol_len  -- last byte of the content
  if ce < ls then
    -- the empty line that ends the header block
    if eol_len > 0 then part.eol = eol_len == 2 and "\r\n" or "\n" end
    self.pos = le + 1
    return false
  end
  local offset = self.base + ls - 1
  local first = frame.lines == 0
  frame.lines = frame.lines + 1
  if c == 45 and byte(buf, ls + 1) == 45 and #self.active > 0 and not cut then
    -- the line's end for a boundary line: its first CR or LF
    local _, r = find(buf, "^[^\r\n]*", ls + 2)
    local f = match_line(self, buf, ls, r < le and r + 1 or le + 1, le, true)
    if f then
      if first and self.parent_first and f == frame.parent then
        -- Python's email takes repeated boundary lines for one
        self.pos = le + 1
        frame.lines = 0
        return true
      end
      self.pos = ls
      return false
    end
  end
  if eol_len > 0 and not part.eol then part.eol = eol_len == 2 and "\r\n" or "\n" end
  local len = le - ls + 1
  frame.hbytes = frame.hbytes + (len < self.max_header and len or self.max_header)
  local full = frame.hbytes > self.max_headers
  if full and not frame.hfull then
    frame.hfull = true
    defect(part, "headers_too_long", offset)
  end
  if c == 32 or c == 9 then
    local cur = self.cur
    if not cur then
      defect(part, "first_continuation", offset)
    elseif not full and not cur.drop then
      self:add_piece(cur, sub(buf, ls, ce), offset)
      if not cur.eight and eight_bit(buf, ls, ce) then
        cur.eight = true
        defect(part, "header_8bit", offset)
      end
    end
    self.pos = le + 1
    return true
  end
  finish_header(self, frame)
  if c == 70 and sub(buf, ls, ls + 4) == "From " then
    if first then
      part.unixfrom = sub(buf, ls, ce)
    else
      defect(part, "misplaced_from", offset)
    end
    self.pos = le + 1
    return true
  end
  local _, colon = find(buf, "^[!-9;-~]*:", ls)
  if not colon or colon > ce then
    defect(part, "header_no_colon", offset)
    self.pos = ls
    return false
  end
  if colon == ls then
    defect(part, "header_no_name", offset)
  elseif full or frame.fields >= self.max_header_count then
    if not frame.hfull then
      frame.hfull = true
      defect(part, "headers_too_long", offset)
    end
    self.cur = DROPPED
  else
    frame.fields = frame.fields + 1
    local vs = colon + 1
    local v = find(buf, "[^ \t]", vs)
    if v and v <= ce then vs = v else vs = ce + 1 end
    self.cur = { name = sub(buf, ls, colon - 1), pieces = {}, len = 0, offset = offset }
    self:add_piece(self.cur, sub(buf, vs, ce), offset)
  end
  if eight_bit(buf, ls, ce) then
    defect(part, "header_8bit", offset)
    if self.cur and not self.cur.drop then self.cur.eight = true end
  end
  self.pos = le + 1
  return true
end

function Parser:add_piece(cur, s, offset)
  if cur.cut then return end
  local room = self.max_header - cur.len
  if #s > room then
    s = sub(s, 1, room)
    cur.cut = true
    defect(self.stack[#self.stack].part, "header_too_long", offset)
  end
  cur.len = cur.len + #s
  cur.pieces[#cur.pieces + 1] = s
end

-- Does a line starting with s open a header (or continue one)?
local function header_start(s)
  local c = byte(s, 1)
  return c == 32 or c == 9 or find(s, "^[!-9;-~]*:") ~= nil
end

-- Header block lines in buf from pos; false when more input is needed.
-- A line longer than max_header + 1024 bytes is judged on that much of it,
-- whether it came whole or in pieces, so every split reads it alike: a
-- header is kept that far (and cut to max_header) and the rest of its line
-- dropped; anything else is the first line of the body.
local function scan_headers(self, eof)
  local frame = self.stack[#self.stack]
  local buf = self.buf
  local long = self.max_header + 1024
  while true do
    local pos = self.pos
    if self.skip_line then
      local le = find(buf, "\n", pos, true)
      if not le then
        self.pos = #buf + 1
        return false
      end
      self.skip_line, self.pos, pos = false, le + 1, le + 1
    end
    if pos > #buf then return false end
    local le = find(buf, "\n", pos, true)
    local content
    if le then
      content = le - pos + 1 - ((le > pos and byte(buf, le - 1) == 13) and 2 or 1)
    elseif eof then
      le, content = #buf, #buf - pos + 1
    elseif #buf - pos + 1 > long + 1 then
      content = long + 1  -- at least that much: a long line
    else
      return false        -- wait for the end of the line
    end
    if content > long then
      local head = sub(buf, pos, pos + long - 1)
      if not header_start(head) then
        defect(frame.part, "header_no_colon", self.base + pos - 1)
        begin_body(self, frame)
        return true
      end
      local save_buf, save_base = self.buf, self.base
      self.buf, self.base, self.pos = head, self.base + pos - 1, 1
      local more = header_line(self, frame, head, 1, #head, true)
      self.buf, self.base = save_buf, save_base
      if le then
        self.pos = le + 1
      else
        self.pos, self.skip_line = #buf + 1, true
      end
      if not more then
        begin_body(self, frame)
        return true
      end
    elseif not header_line(self, frame, buf, pos, le, false) then
      begin_body(self, frame)
      return true
    end
    if self.pos > #buf then return false end
  end
end

local function run(self, eof)
  while true do
    if self.pos > #self.buf and not eof then break end
    local changed
    if #self.stack == 0 then
      self.pos = #self.buf + 1
      break
    elseif self.mode == "headers" then
      changed = scan_headers(self, eof)
    else
      changed = scan_data(self, eof)
    end
    if not changed then break end
  end
  -- keep only what is not consumed
  local buf, pos = self.buf, self.pos
  if pos > #buf then
    self.base = self.base + #buf
    self.buf, self.pos = "", 1
  elseif pos > 1 then
    self.base = self.base + pos - 1
    self.buf, self.pos = sub(buf, pos), 1
  end
end

function Parser:update(chunk)
  if self.done then error("update: parser already finished", 2) end
  if type(chunk) ~= "string" then
    error("update: chunk must be a string, got " .. type(chunk), 2)
  end
  if chunk == "" then return end
  if self.buf == "" then self.buf = chunk
  elseif self.mode == "headers" then
    -- an unfinished header line: join the pieces once its end arrives
    local held = self.held
    held[#held + 1] = chunk
    self.held_len = self.held_len + #chunk
    if not find(chunk, "\n", 1, true) and self.held_len < self.max_header + 1024 then
      return
    end
    self.buf = self.buf .. concat(held)
    self.held, self.held_len = {}, 0
  else
    -- what is left waits on a line that may be a boundary line: without a
    -- line end, its pieces are joined only once they are as long as it, so
    -- a long line in small chunks is not copied again for each
    local held = self.held
    held[#held + 1] = chunk
    self.held_len = self.held_len + #chunk
    if self.held_len < #self.buf and not find(chunk, "\n", 1, true)
        and not find(chunk, "\r", 1, true) then
      return
    end
    self.buf = self.buf .. concat(held)
    self.held, self.held_len = {}, 0
  end
  run(self, false)
end

function Parser:finish()
  if self.done then error("finish: parser already finished", 2) end
  if #self.held > 0 then
    self.buf = self.buf .. concat(self.held)
    self.held, self.held_len = {}, 0
  end
  run(self, true)
  self.done = true
  while #self.stack > 0 do pop_frame(self, self.base + #self.buf) end
  return self.root
end

function M.parser(opts)
  opts = options(opts, "parser")
  local self = setmetatable({
    max_depth = integer(opts.max_depth, "max_depth", "parser", LIMITS.max_depth, 1),
    max_parts = integer(opts.max_parts, "max_parts", "parser", LIMITS.max_parts, 1),
    max_header = integer(opts.max_header, "max_header", "parser", LIMITS.max_header, 1),
    max_headers = integer(opts.max_headers, "max_headers", "parser", LIMITS.max_headers, 1),
    max_header_count = integer(opts.max_header_count, "max_header_count", "parser",
      LIMITS.max_header_count, 1),
    max_defects = integer(opts.max_defects, "max_defects", "parser", LIMITS.max_defects, 1),
    max_total_defects = integer(opts.max_total_defects, "max_total_defects", "parser",
      LIMITS.max_total_defects, 1),
    on_part = optional(opts.on_part, "function", "on_part", "parser"),
    on_body = optional(opts.on_body, "function", "on_body", "parser"),
    on_part_end = optional(opts.on_part_end, "function", "on_part_end", "parser"),
    on_preamble = optional(opts.on_preamble, "function", "on_preamble", "parser"),
    on_epilogue = optional(opts.on_epilogue, "function", "on_epilogue", "parser"),
    nested = opts.nested and true or false,
    decode = opts.decode,
    uuencode = opts.uuencode ~= false,
    buf = "", pos = 1, base = 0, held = {}, held_len = 0,
    stack = {}, active = {}, maxb = 0, nparts = 0, mode = "headers", bol = true,
  }, Parser)
  self.defects_room = self.max_total_defects
  self.root = push_part(self, nil, 1).part
  return self
end

return M
