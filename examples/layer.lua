-- A tour of the morvmime layer: streams fed in pieces, whole-string
-- helpers, and header words. Run: lua layer.lua
local morvmime = require "morvmime"

-- prints s with CR, LF and other control or 8-bit bytes spelt out
local function show(label, s)
  print(label, '"' .. s:gsub("[%c\128-\255]", function(c)
    return c == "\r" and "\\r" or c == "\n" and "\\n" or ("\\%d"):format(c:byte())
  end) .. '"')
end

-- A stream keeps its own carry: feed any pieces, then finish.
local enc = morvmime.base64_encoder{ width = 20 }
local out = {}
for _, piece in ipairs{ "hel", "", "lo, w", "o", "rld!" } do out[#out + 1] = enc:update(piece) end
out[#out + 1] = enc:finish()
show("base64 in pieces:", table.concat(out))

-- Quoted-printable as stored by a mail program with LF line ends: the
-- decoder normalises them first, so soft breaks join and hard ones stay.
show("qp_decode:", morvmime.qp_decode("caf=C3=A9 au=\nlait\n\nfin\n"))

-- Streams chain into one; here SMTP data of a Base64 body and back.
local there = morvmime.chain(morvmime.base64_encoder(), morvmime.smtp_encoder{ terminate = true })
local data = there:update("any bytes \0\255") .. there:finish()
show("SMTP data:", data)
local body, ended = morvmime.smtp_decode(data)
show("read back:", morvmime.base64_decode(body))
print("end-of-data seen:", ended)

-- Header words: only what needs encoding is encoded.
local subject = morvmime.header_encode("R\195\169sum\195\169 for the meeting", { name = "Subject" })
show("Subject:", subject)
show("decoded:", (morvmime.header_decode(subject)))
print("param:", morvmime.param_encode("filename", "r\195\169sum\195\169.pdf"))
