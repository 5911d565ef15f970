-- Prepares a text as SMTP mail data and writes it to standard output:
--   lua smtp.lua [FILE]
-- Every line break (CR, LF, CRLF or LF CR) becomes CRLF (eol), a "." that
-- begins a line is doubled (dot), and the data ends with the line ".".
-- Without FILE a small sample is used, fed in pieces of 5 bytes so that
-- breaks and dots fall across the piece borders.
local mime = require "morvostrandmime"

local SAMPLE = "Subject: dots\n\n.a line that starts with a dot\r\n"
  .. "a dot . inside\r\n.\n..two dots\rlast line without a break"

local read
if arg[1] then
  local f = assert(io.open(arg[1], "rb"))
  read = function() return f:read(4096) end
else
  local at = 1
  read = function()
    if at > #SAMPLE then return nil end
    local piece = SAMPLE:sub(at, at + 4)
    at = at + 5
    return piece
  end
end

-- eol's state is the break byte it has just seen (its partner may still
-- follow); dot's is where the text stands, 2 meaning at a line start, so
-- a dot as the very first byte is doubled as well.
local pending, state = 0, 2
while true do
  local piece = read()
  if not piece then break end
  local text
  text, pending = mime.eol(pending, piece)
  text, state = mime.dot(state, text)
  io.write(text)
end
-- Neither filter holds bytes back, so there is nothing left to write; the
-- dot state tells whether the text ended with a line break.
io.write(state == 2 and ".\r\n" or "\r\n.\r\n")
