-- Encodes a file for a mail body and writes it to standard output:
--   lua encode.lua FILE          Base64, lines of 76 columns
--   lua encode.lua --qp FILE     quoted-printable text, soft breaks at 76
-- FILE "-" or no FILE reads standard input. Output lines end in CRLF.
--
-- The file is read in blocks and every block goes through the filters at
-- once: each filter hands back what it has not settled yet (the bytes of
-- an unfinished group, or the room left on the line), and that goes into
-- its next call, so the output is the same as for the whole file at once.
local mime = require "morvostrandmime"

local BLOCK = 4096
local LINE = 76

local qp_mode, path = false, nil
for _, a in ipairs(arg) do
  if a == "--qp" then
    qp_mode = true
  elseif path == nil then
    path = a
  else
    io.stderr:write("usage: lua encode.lua [--qp] [FILE]\n")
    os.exit(2)
  end
end

local input = io.stdin
if path and path ~= "-" then
  input = assert(io.open(path, "rb"))
end

local function put(s)
  if s then io.write(s) end
end

if not qp_mode then
  -- b64 keeps back the 0 to 2 bytes of an unfinished 3-byte group; wrp
  -- counts the room left on the current line.
  local carry, room = "", LINE
  while true do
    local block = input:read(BLOCK)
    if not block then break end
    local text
    text, carry = mime.b64(carry, block)
    text, room = mime.wrp(room, text, LINE)
    put(text)
  end
  -- Without a next chunk b64 pads the last group (nil when there is
  -- nothing left); wrp without a chunk closes an open line.
  local last = mime.b64(carry)
  if last then
    last, room = mime.wrp(room, last, LINE)
    put(last)
  end
  put((mime.wrp(room, nil, LINE)))
else
  -- qp writes an escape for a lone LF, so the text's line breaks become
  -- CRLF first (eol); qp then encodes, keeping back at most a CR or a
  -- blank that a CRLF may follow; qpwrp breaks the lines with "=\r\n".
  local pending, carry, room = 0, "", LINE
  while true do
    local block = input:read(BLOCK)
    if not block then break end
    local text
    text, pending = mime.eol(pending, block)
    text, carry = mime.qp(carry, text)
    text, room = mime.qpwrp(room, text, LINE)
    put(text)
  end
  -- eol has written every break already; qp's final call writes what it
  -- still holds and a soft break after it.
  local last = mime.qp(carry)
  if last then
    last, room = mime.qpwrp(room, last, LINE)
    put(last)
  end
  put((mime.qpwrp(room, nil, LINE)))
end

if input ~= io.stdin then input:close() end
