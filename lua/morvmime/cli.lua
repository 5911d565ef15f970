-- morvmime.cli: the morvmime tool's main and help, and where each of its
-- commands lives. `require("morvmime.cli").main(arg)` runs one command
-- and returns its exit status (bin/morvmime exits with it).
--
-- Commands are functions `cmd(ctx, args)` where args is the list of words
-- after the command name; they return nothing (status 0) or a status number.
-- Each family lives in a file under cli/ (see HOMES at the end), loaded when
-- one of its commands runs. The ctx a command gets (handles, options,
-- inputs, outputs, progress and errors) is made and documented in
-- morvmime.cli.context, what the tool prints of others' text in
-- morvmime.cli.text.

local context = require "morvmime.cli.context"
local printable = require("morvmime.cli.text").printable

local M = {}

local version_line = context.version_line

local commands = {}

function M.main(argv, env)
  local ctx = context.new(env)
  local args = {}
  for i = 1, #(argv or {}) do args[i] = argv[i] end
  local ok, status = pcall(function()
    local word = table.remove(args, 1)
    if word == nil then ctx.usage("no command given") end
    if word == "--help" or word == "-h" or word == "help" then
      ctx.stdout:write(M.help)
      return 0
    end
    if word == "--version" or word == "-V" then
      ctx.stdout:write(version_line())
      return 0
    end
    local cmd = commands[word]
    if not cmd then ctx.usage("unknown command '" .. word .. "'") end
    ctx.command = word
    return cmd(ctx, args)
  end)
  if ok then return status or 0 end
  for _, w in ipairs(ctx.writers) do
    if not w.committed then w.abort() end
  end
  local err = status
  if ctx.bar_open then ctx.stderr:write("\n") end
  if context.is_error(err) then
    -- a message may name a file or quote an argument: each line escaped
    if err.message then
      ctx.stderr:write(ctx.name, ": ", (err.message:gsub("[^\n]+", printable)), "\n")
    end
    if err.hint then
      ctx.stderr:write("Try '", ctx.name, " ", ctx.command or "", ctx.command and " " or "", "--help'.\n")
    end
    return err.status
  end
  -- An error from the layer (a field it rejects) or a bug: one line all the same.
  -- MORVMIME_DEBUG=1 shows the whole message with its position.
  local message = tostring(err)
  if ctx.getenv("MORVMIME_DEBUG") ~= "1" then
    message = message:gsub("^[^:\n]*%.lua:%d+: ", ""):match("^[^\n]*")
  end
  -- The layer's messages start with the function's name, compose's with "compose: ".
  local who = ctx.command or "error"
  if message:sub(1, #who + 2) == who .. ": " then message = message:sub(#who + 3) end
  ctx.stderr:write(ctx.name, ": ", who, ": ", (message:gsub("[^\n]+", printable)), "\n")
  return 1
end

M.VERSION = context.VERSION
M.new_ctx = context.new
M.commands = commands

M.help = [[
Usage: morvmime COMMAND [OPTION]... [FILE]

Streams a FILE (or standard input, when FILE is absent or "-") through a MIME
codec to standard output (or -o FILE), in 64 KiB chunks.

Commands:
  encode base64|qp      encode for a mail body
  decode base64|qp      decode a mail body
  crlf                  normalise line breaks to CRLF
  smtp                  make SMTP DATA: CRLF line breaks, dot-stuffed
  unsmtp                read SMTP DATA back: un-stuffed, up to "." CRLF
  header encode TEXT    encode a header value into RFC 2047 words
  header decode TEXT    decode RFC 2047 words in a header value
  compose OPTIONS       build a whole message from files (--send sends it)
  send [FILE]           submit a message to an SMTP server (STARTTLS, AUTH)
  address parse LIST    print the mailboxes of an address list
  parse [FILE]          show the parts of a message
  extract -d DIR [FILE] write the attachments of a message into DIR
  text [--html] [FILE]  print the text of a message in UTF-8
  list MAILBOX          one line per message of an mbox file or Maildir

Run 'morvmime COMMAND --help' for a command's options; --version (-V)
prints the version, after a command too.
Exit status: 0 success, 1 error, 2 usage error.
]]

-- Each command lives in the file of its family, loaded when it runs.
local FILTERS, READ = "morvmime.cli.filters", "morvmime.cli.read"
local HOMES = {
  encode = FILTERS, decode = FILTERS, crlf = FILTERS, smtp = FILTERS, unsmtp = FILTERS,
  header = "morvmime.cli.header", compose = "morvmime.cli.compose",
  parse = READ, extract = READ, text = READ, list = "morvmime.cli.mailbox",
  send = "morvmime.cli.send", address = "morvmime.cli.send",
}
for name, home in pairs(HOMES) do
  commands[name] = function(ctx, args)
    return require(home)[name](ctx, args)
  end
end

return M
