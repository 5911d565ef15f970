-- morvmime.cli.compose: the tool's compose command: a whole message built
-- from the options and files given.
local context = require "morvmime.cli.context"
local OUTPUT = context.OUTPUT

local M = {}
local help = {}

function M.compose(ctx, args)
  local opts, operands = ctx.options(args, {
    OUTPUT, { "from", "f", arg = "ADDRESS" }, { "sender", nil, arg = "ADDRESS" },
    { "to", "t", arg = "ADDRESS", list = true },
    { "cc", "c", arg = "ADDRESS", list = true }, { "subject", "s", arg = "TEXT" },
    { "text", nil, arg = "FILE" }, { "html", nil, arg = "FILE" },
    { "attach", "a", arg = "FILE", list = true }, { "header", "H", arg = "NAME:VALUE", list = true },
    { "date", nil, arg = "DATE" }, { "message-id", nil, arg = "ID" }, { "smtp", nil },
  }, help.compose)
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

help.compose = [[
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

return M
