-- The morvmime command-line tool: `require("morvmime.cli").main(arg)`
-- runs one command and returns its exit status (bin/morvmime exits with it).
--
-- Commands are functions `cmd(ctx, args)` where args is the list of words
-- after the command name; they return nothing (status 0) or a status number.
-- parse and extract live in morvmime.cli_read and get the same ctx.
--
-- The ctx a command gets (handles, options, inputs, outputs, progress and
-- errors) is made and documented in morvmime.cli.context.

local context = require "morvmime.cli.context"
local printable = require("morvmime.cli.text").printable

local M = {}

local version_line = context.version_line

local commands = {}
local command_help = {}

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
M.command_help = command_help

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
  compose OPTIONS       build a whole message from files
  parse [FILE]          show the parts of a message
  extract -d DIR [FILE] write the attachments of a message into DIR

Run 'morvmime COMMAND --help' for a command's options; --version (-V)
prints the version, after a command too.
Exit status: 0 success, 1 error, 2 usage error.
]]

local OUTPUT, QUIET = context.OUTPUT, context.QUIET

function commands.compose(ctx, args)
  local opts, operands = ctx.options(args, {
    OUTPUT, { "from", "f", arg = "ADDRESS" }, { "sender", nil, arg = "ADDRESS" },
    { "to", "t", arg = "ADDRESS", list = true },
    { "cc", "c", arg = "ADDRESS", list = true }, { "subject", "s", arg = "TEXT" },
    { "text", nil, arg = "FILE" }, { "html", nil, arg = "FILE" },
    { "attach", "a", arg = "FILE", list = true }, { "header", "H", arg = "NAME:VALUE", list = true },
    { "date", nil, arg = "DATE" }, { "message-id", nil, arg = "ID" }, { "smtp", nil },
  }, command_help.compose)
  if #operands > 0 then ctx.usage("unexpected operand '" .. operands[1] .. "' (compose reads --text, --html and --attach files)") end
  if opts.from == nil then ctx.usage("compose needs --from ADDRESS") end
  local message = ctx.require "morvmime.message"
  -- Addresses as written: a text compose would read as other mailboxes
  -- than it shows is refused, never rewritten.
  local function count(option, value)
    local boxes, err = message.mailboxes(value)
    if not boxes then ctx.usage("option --" .. option .. ": " .. err) end
    return #boxes
  end
  local authors = count("from", opts.from)
  if opts.sender and count("sender", opts.sender) > 1 then
    ctx.usage("option --sender takes one mailbox, got '" .. opts.sender .. "'")
  end
  if authors > 1 and not opts.sender then
    ctx.usage("--from has " .. authors .. " mailboxes: give the one who sends it with --sender ADDRESS")
  end
  for _, option in ipairs { "to", "cc" } do
    for _, v in ipairs(opts[option] or {}) do count(option, v) end
  end
  local msg = {
    from = opts.from, sender = opts.sender, to = opts.to, cc = opts.cc, subject = opts.subject,
    date = opts.date, message_id = opts["message-id"], smtp = opts.smtp and true or false,
  }
  for _, h in ipairs(opts.header or {}) do
    local name, value = h:match("^([^:]+):%s*(.*)$")
    if not name then ctx.usage("option --header needs NAME:VALUE, got '" .. h .. "'") end
    msg.headers = msg.headers or {}
    msg.headers[#msg.headers + 1] = { name, value }
  end
  local stdin_for
  for _, key in ipairs { "text", "html", "attach" } do
    local list = opts[key]
    for _, path in ipairs(type(list) == "table" and list or { list }) do
      if path == "-" then
        if stdin_for then ctx.usage("standard input is read once: give - to one of --text, --html and --attach") end
        stdin_for = key
      end
    end
  end
  for _, key in ipairs { "text", "html" } do
    if opts[key] then
      local reader = ctx.input(opts[key])
      msg[key] = reader.all()
      reader.close()
    end
  end
  if opts.attach then
    msg.attachments = {}
    for _, path in ipairs(opts.attach) do
      -- Opened here, once, and read by compose through this one handle: a
      -- pipe or FIFO gives its bytes only once. A missing or unreadable
      -- file is named before any output. "-" (standard input) has no name.
      msg.attachments[#msg.attachments + 1] = { file = ctx.input(path),
        filename = path ~= "-" and message.basename(path) or nil }
    end
  end
  local source = ctx.layer().compose(msg)
  local writer = ctx.output(opts.output)
  for chunk in source do writer.write(chunk) end
  writer.commit()
end







command_help.compose = [[
Usage: morvmime compose [OPTION]...
Build a whole message (multipart where needed) and write it.

  -f, --from=ADDRESS        the From field (required); several mailboxes,
                            separated by commas, need --sender
      --sender=ADDRESS      the Sender field: the one mailbox that sends it
  -t, --to=ADDRESS          To addresses (repeatable; commas separate them)
  -c, --cc=ADDRESS          Cc addresses (repeatable)
  -s, --subject=TEXT        the Subject (UTF-8; encoded where needed)
      --text=FILE           the plain-text body
      --html=FILE           the HTML body (with --text: multipart/alternative)
  -a, --attach=FILE         attach FILE under its own name (repeatable);
                            its content type follows its extension; read
                            once, so it may be a pipe or a FIFO; "-" is
                            standard input, attached without a name
  -H, --header=NAME:VALUE   an extra header field (repeatable)
      --date=DATE           the Date field (default now)
      --message-id=ID       the Message-ID (default generated)
      --smtp                write SMTP DATA: dot-stuffed, ending in "." CRLF
  -o, --output=FILE         write FILE (replaced only when all went well)
      --help                show this help
  -V, --version             show the version
]]

-- Each command lives in the file of its family, loaded when it runs.
local FILTERS, READ = "morvmime.cli.filters", "morvmime.cli_read"
local HOMES = {
  encode = FILTERS, decode = FILTERS, crlf = FILTERS, smtp = FILTERS, unsmtp = FILTERS,
  header = "morvmime.cli.header",
  parse = READ, extract = READ,
}
for name, home in pairs(HOMES) do
  commands[name] = function(ctx, args)
    return require(home)[name](ctx, args)
  end
end

return M
