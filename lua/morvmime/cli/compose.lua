-- morvmime.cli.compose: the tool's compose command: a whole message built
-- from the options and files given.
local context = require "morvmime.cli.context"
local OUTPUT = context.OUTPUT

local M = {}
local help = {}

function M.compose(ctx, args)
  local optlist = {
    OUTPUT, { "from", "f", arg = "ADDRESS" }, { "sender", nil, arg = "ADDRESS" },
    { "to", "t", arg = "ADDRESS", list = true },
    { "cc", "c", arg = "ADDRESS", list = true }, { "bcc", nil, arg = "ADDRESS", list = true },
    { "reply-to", nil, arg = "ADDRESS", list = true }, { "subject", "s", arg = "TEXT" },
    { "in-reply-to", nil, arg = "ID" }, { "references", nil, arg = "IDS", list = true },
    { "text", nil, arg = "FILE" }, { "html", nil, arg = "FILE" },
    { "attach", "a", arg = "FILE", list = true }, { "inline", nil, arg = "FILE[=CID]", list = true },
    { "header", "H", arg = "NAME:VALUE", list = true },
    { "date", nil, arg = "DATE" }, { "message-id", nil, arg = "ID" }, { "smtp", nil },
    { "send", nil },
  }
  local send = require "morvmime.cli.send"
  for _, o in ipairs(send.TRANSPORT_OPTIONS) do optlist[#optlist + 1] = o end
  local opts, operands = ctx.options(args, optlist, help.compose)
  if #operands > 0 then ctx.usage("unexpected operand '" .. operands[1] .. "' (compose reads --text, --html and --attach files)") end
  if opts.from == nil then ctx.usage("compose needs --from ADDRESS") end
  if not opts.send then
    for _, o in ipairs(send.TRANSPORT_OPTIONS) do
      if opts[o[1]] then ctx.usage("option --" .. o[1] .. " is for --send") end
    end
  elseif opts.smtp then
    ctx.usage("options --send and --smtp exclude each other")
  end
  local send_options = opts.send and send.send_options(ctx, opts)
  local message = ctx.require "morvmime.message"
  local address = ctx.require "morvmime.address"
  -- Addresses as written: a text compose would read as other mailboxes
  -- than it shows is refused, never rewritten.
  local function count(option, value)
    local list, err = address.parse(value, { strict = true })
    if not list then ctx.usage("option --" .. option .. ": " .. err) end
    if #list == 0 then ctx.usage("option --" .. option .. " is empty") end
    local groups = false
    for _, item in ipairs(list) do if item.group then groups = true end end
    return #address.flatten(list), groups
  end
  local authors, group = count("from", opts.from)
  if group then ctx.usage("option --from takes mailboxes, not a group") end
  if opts.sender and (count("sender", opts.sender) ~= 1 or select(2, count("sender", opts.sender))) then
    ctx.usage("option --sender takes one mailbox, got '" .. opts.sender .. "'")
  end
  if authors > 1 and not opts.sender then
    ctx.usage("--from has " .. authors .. " mailboxes: give the one who sends it with --sender ADDRESS")
  end
  for _, option in ipairs { "to", "cc", "bcc", "reply-to" } do
    for _, v in ipairs(opts[option] or {}) do count(option, v) end
  end
  local msg = {
    from = opts.from, sender = opts.sender, to = opts.to, cc = opts.cc, bcc = opts.bcc,
    reply_to = opts["reply-to"], subject = opts.subject, date = opts.date,
    message_id = opts["message-id"], in_reply_to = opts["in-reply-to"],
    references = opts.references and table.concat(opts.references, " "),
    smtp = opts.smtp and true or false,
  }
  for _, h in ipairs(opts.header or {}) do
    local name, value = h:match("^([^:]+):%s*(.*)$")
    if not name then ctx.usage("option --header needs NAME:VALUE, got '" .. h .. "'") end
    msg.headers = msg.headers or {}
    msg.headers[#msg.headers + 1] = { name, value }
  end
  local stdin_for
  local inline_files = {}
  for i, v in ipairs(opts.inline or {}) do
    -- FILE=CID: the last "=" ends the file's name when a cid follows it
    local path, cid = v:match("^(.-)=([^=]*@[^=]*)$")
    if not path then path = v end
    if path == "" then ctx.usage("option --inline needs FILE or FILE=CID, got '" .. v .. "'") end
    inline_files[i] = { path = path, cid = cid }
  end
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
  if #inline_files > 0 then
    if not opts.html then ctx.usage("option --inline needs --html, which shows the parts by cid:") end
    msg.inline = {}
    for i, f in ipairs(inline_files) do
      if f.path == "-" then
        if stdin_for then ctx.usage("standard input is read once: give - to one of --text, --html, --attach and --inline") end
        stdin_for = "inline"
      end
      msg.inline[i] = { file = ctx.input(f.path), cid = f.cid,
        filename = f.path ~= "-" and message.basename(f.path) or nil }
    end
  end
  if opts.send and not opts.output then
    send_options.message = message.compose(msg)
    return send.run(ctx, send_options)
  end
  local writer = ctx.output(opts.output)
  -- An attachment read from a file goes from its handle to the output's
  -- through the helper's pump, where both have one.
  local source = message.compose_direct(msg, function(file)
    return file.handle ~= nil and ctx.pump_base64_body(file, writer, 76)
  end)
  for chunk in source do writer.write(chunk) end
  writer.commit()
  if opts.send then
    local f = io.open(opts.output, "rb")
    if not f then ctx.fail(opts.output, "cannot read what was written") end
    send_options.message = f
    send.run(ctx, send_options)
    f:close()
  end
end

help.compose = [[
Usage: morvmime compose [OPTION]...
Build a whole message (multipart where needed) and write it.

  -f, --from=ADDRESS        the From field (required); several mailboxes,
                            separated by commas, need --sender
      --sender=ADDRESS      the Sender field: the one mailbox that sends it
  -t, --to=ADDRESS          To addresses (repeatable; commas separate them)
  -c, --cc=ADDRESS          Cc addresses (repeatable)
      --bcc=ADDRESS         Bcc addresses (repeatable): kept in the file,
                            left out of what --send and send transmit
      --reply-to=ADDRESS    the Reply-To field (repeatable)
  -s, --subject=TEXT        the Subject (UTF-8; encoded where needed)
      --in-reply-to=ID      the message this one answers: <left@right>
      --references=IDS      the thread's message ids (repeatable)
      --text=FILE           the plain-text body
      --html=FILE           the HTML body (with --text: multipart/alternative)
      --inline=FILE[=CID]   a part the HTML shows as cid:CID (repeatable;
                            CID defaults to FILE's name @ From's domain):
                            the HTML and these go in multipart/related
  -a, --attach=FILE         attach FILE under its own name (repeatable);
                            its content type follows its extension (.eml:
                            message/rfc822, written as it is); read
                            once, so it may be a pipe or a FIFO; "-" is
                            standard input, attached without a name
  -H, --header=NAME:VALUE   an extra header field (repeatable)
      --date=DATE           the Date field (default now)
      --message-id=ID       the Message-ID (default generated)
      --smtp                write SMTP DATA: dot-stuffed, ending in "." CRLF
  -o, --output=FILE         write FILE (replaced only when all went well)
      --send                send the message (as 'morvmime send' does, to
                            its To, Cc and Bcc), after writing -o FILE if
                            given; with these options:
]] .. require("morvmime.cli.send").TRANSPORT_HELP .. [[
      --help                show this help
  -V, --version             show the version
]]

return M
