-- morvmime.stream: stream objects over the raw filters of morvostrandmime,
-- and the whole-string helpers made of them. Each stream owns
-- the carry or state its filters hand back, so a caller only feeds chunks:
-- s:update(chunk) returns a string ("" when nothing is ready, never nil)
-- and s:finish() returns the rest. Any split of an input gives the output
-- of one whole call.
local mime = require "morvostrandmime"
local util = require "morvmime.util"

local b64, unb64, qp, unqp = mime.b64, mime.unb64, mime.qp, mime.unqp
local wrp, qpwrp, eol, dot = mime.wrp, mime.qpwrp, mime.eol, mime.dot
local concat, type, error, setmetatable = table.concat, type, error, setmetatable
local select, pcall = select, pcall
local options, integer, optional = util.options, util.integer, util.optional

local M = {}

-- The methods every stream shares: argument checks and the finished flag
-- live here once; a stream only supplies step(self, chunk) and close(self).
local Stream = {}
Stream.__index = Stream

function Stream:update(chunk)
  if self.finished then error("update: stream already finished", 2) end
  if type(chunk) ~= "string" then
    error("update: chunk must be a string, got " .. type(chunk), 2)
  end
  if chunk == "" then return "" end
  return self:step(chunk)
end

function Stream:finish()
  if self.finished then error("finish: stream already finished", 2) end
  self.finished = true
  return self:close()
end

local function new(step, close, fields)
  local s = fields or {}
  s.step, s.close, s.finished = step, close, false
  return setmetatable(s, Stream)
end
M.new = new

-- The widest line the wrapping filters take (a C int).
local MAX_WIDTH = 2 ^ 31 - 1

---------------------------------------------------------------- Base64

function M.base64_encoder(opts)
  opts = options(opts, "base64_encoder")
  local width = integer(opts.width, "width", "base64_encoder", 76, 0, MAX_WIDTH)
  local carry = ""
  if width == 0 then
    return new(function(_, chunk)
      local text
      text, carry = b64(carry, chunk)
      return text
    end, function()
      return b64(carry) or ""
    end)
  end
  local room = width
  return new(function(_, chunk)
    local text
    text, carry = b64(carry, chunk)
    text, room = wrp(room, text, width)
    return text
  end, function()
    local last = b64(carry) or ""
    last, room = wrp(room, last, width)
    return last .. (wrp(room, nil, width) or "")
  end)
end

function M.base64_decoder()
  local carry = ""
  return new(function(_, chunk)
    local text
    text, carry = unb64(carry, chunk)
    return text
  end, function()
    return unb64(carry) or ""
  end)
end

------------------------------------------------------- quoted-printable

-- Text mode: line breaks become CRLF (eol) so qp writes them as hard
-- breaks; binary mode: qp's marker for a CRLF is "=0D=0A", and a lone CR
-- or LF is escaped by qp anyway, so no byte of the input is a line break of
-- the output and the decoder gives back every byte. qpwrp then inserts
-- soft breaks; it never splits an escape at widths of 4 or more.
function M.qp_encoder(opts)
  opts = options(opts, "qp_encoder")
  local width = integer(opts.width, "width", "qp_encoder", 76, 4, MAX_WIDTH)
  local binary = optional(opts.binary, "boolean", "binary", "qp_encoder")
  local pending, carry, room = 0, "", width
  local step
  if binary then
    step = function(_, chunk)
      local text
      text, carry = qp(carry, chunk, "=0D=0A")
      text, room = qpwrp(room, text, width)
      return text
    end
  else
    step = function(_, chunk)
      local text
      text, pending = eol(pending, chunk, "\r\n")
      text, carry = qp(carry, text)
      text, room = qpwrp(room, text, width)
      return text
    end
  end
  return new(step, function()
    local last = qp(carry, nil, binary and "=0D=0A" or "\r\n") or ""
    last, room = qpwrp(room, last, width)
    return last .. (qpwrp(room, nil, width) or "")
  end)
end

-- Stored mail often has LF line ends; unqp keeps only CRLF as a line
-- break, so the text goes through eol first ("\n\n" stays two breaks).
function M.qp_decoder()
  local pending, carry = 0, ""
  return new(function(_, chunk)
    local text
    text, pending = eol(pending, chunk, "\r\n")
    text, carry = unqp(carry, text)
    return text
  end, function()
    return unqp(carry) or ""
  end)
end

----------------------------------------------------------- line breaks

function M.eol_normalizer(opts)
  opts = options(opts, "eol_normalizer")
  local marker = optional(opts.marker, "string", "marker", "eol_normalizer", "\r\n")
  local pending = 0
  return new(function(_, chunk)
    local text
    text, pending = eol(pending, chunk, marker)
    return text
  end, function()
    return ""  -- eol writes each marker when it reads the break
  end)
end

------------------------------------------------------------- SMTP data

function M.smtp_encoder(opts)
  opts = options(opts, "smtp_encoder")
  local terminate = optional(opts.terminate, "boolean", "terminate", "smtp_encoder")
  local pending, state = 0, 2
  return new(function(_, chunk)
    local text
    text, pending = eol(pending, chunk, "\r\n")
    text, state = dot(state, text)
    return text
  end, function()
    if not terminate then return "" end
    -- dot's state 2 means the output ends at a line start (or is empty)
    return (state == 2 and "" or "\r\n") .. ".\r\n"
  end)
end

-- What a server does with DATA (RFC 5321 4.5.2): a line that begins with
-- "." loses it, and the line "." alone ends the data. Lines end in CRLF.
-- Only a few bytes are ever held: at a line start, a prefix of ".\r\n";
-- inside a line, a CR whose LF may follow.
function M.smtp_decoder()
  local held, at_start = "", true
  local s
  s = new(function(self, chunk)
    if self.ended then return "" end
    local data = held .. chunk
    held = ""
    local out, n, pos, len = {}, 0, 1, #data
    while pos <= len do
      if at_start then
        if data:byte(pos) == 46 then  -- "."
          local head = data:sub(pos, pos + 2)
          if head == ".\r\n" then
            self.ended = true
            break
          elseif head == "." or head == ".\r" then
            held = head  -- maybe the end-of-data line
            break
          end
          pos = pos + 1
        end
        at_start = false
      else
        local cr = data:find("\r\n", pos, true)
        if cr then
          n = n + 1; out[n] = data:sub(pos, cr + 1)
          pos, at_start = cr + 2, true
        elseif data:byte(len) == 13 then
          n = n + 1; out[n] = data:sub(pos, len - 1)
          held = "\r"
          break
        else
          n = n + 1; out[n] = data:sub(pos)
          break
        end
      end
    end
    return concat(out, "", 1, n)
  end, function(self)
    if self.ended then return "" end
    local rest = held
    held = ""
    if at_start and rest:byte(1) == 46 then rest = rest:sub(2) end
    return rest
  end, { ended = false })
  return s
end

------------------------------------------------------------------ chain

-- One stream made of several: each one's output is the next one's input;
-- at the end each is finished in turn, its rest fed to the next.
function M.chain(...)
  local parts, n = { ... }, select("#", ...)
  for i = 1, n do
    if getmetatable(parts[i]) ~= Stream then
      error("chain: argument " .. i .. " is not a stream", 2)
    end
  end
  return new(function(_, chunk)
    for i = 1, n do
      if chunk == "" then return "" end
      chunk = parts[i]:update(chunk)
    end
    return chunk
  end, function()
    local rest = ""
    for i = 1, n do
      local p = parts[i]
      rest = p:update(rest) .. p:finish()
    end
    return rest
  end)
end

----------------------------------------------------------- whole strings

local function whole(make, who)
  return function(s, opts)
    if type(s) ~= "string" then
      error(who .. ": argument 1 must be a string, got " .. type(s), 2)
    end
    -- an option error then carries no position, and gets the caller's here
    local ok, st = pcall(make, opts)
    if not ok then error(st, 2) end
    return st:update(s) .. st:finish()
  end
end

M.base64_encode = whole(M.base64_encoder, "base64_encode")
M.base64_decode = whole(M.base64_decoder, "base64_decode")
M.qp_encode = whole(M.qp_encoder, "qp_encode")
M.qp_decode = whole(M.qp_decoder, "qp_decode")
M.eol_normalize = whole(M.eol_normalizer, "eol_normalize")
M.smtp_encode = whole(M.smtp_encoder, "smtp_encode")

function M.smtp_decode(s)
  if type(s) ~= "string" then
    error("smtp_decode: argument 1 must be a string, got " .. type(s), 2)
  end
  local st = M.smtp_decoder()
  local body = st:update(s) .. st:finish()
  return body, st.ended
end

return M
