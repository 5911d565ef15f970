-- Composes a message with a text body, an HTML body and the files named on
-- the command line as attachments, and writes it to standard output:
--   lua compose.lua [--smtp] FILE...
-- With --smtp the output is SMTP data (dot-stuffed, ended by "." CRLF).
-- The files are read in 64 KiB blocks while the message is written, so a
-- large attachment needs no more memory than a small one.
local morvmime = require "morvmime"

local smtp, files = false, {}
for _, a in ipairs(arg) do
  if a == "--smtp" then smtp = true else files[#files + 1] = { path = a } end
end

local source = morvmime.compose{
  from = "J\195\182rg Beispiel <joerg@example.org>",
  to = { "ann@example.org", "Bob Example <bob@example.org>" },
  subject = "Gr\195\188\195\159e: the files you asked for",
  text = "Hello Ann,\n\nhere they are.\n\n-- \nJ\195\182rg\n",
  html = "<p>Hello Ann,</p>\n<p>here they are.</p>\n",
  attachments = files,
  smtp = smtp,
}
for chunk in source do io.write(chunk) end
