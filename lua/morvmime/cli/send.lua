-- morvmime.cli.send: the tool's send command (a message submitted to an
-- SMTP server) and address command (address lists read), and the server
-- options compose --send shares with send.
local printable = require("morvmime.cli.text").printable

local M = {}

-- The options send takes and compose --send takes too (compose's --from
-- and --to are header fields, so the envelope options are send's own).
M.TRANSPORT_OPTIONS = {
  { "server", nil, arg = "HOST[:PORT]" }, { "tls", nil }, { "plain", nil },
  { "user", nil, arg = "NAME" }, { "password-file", nil, arg = "FILE" },
  { "cafile", nil, arg = "FILE" }, { "timeout", nil, arg = "SECONDS" }, { "partial", nil },
}

M.TRANSPORT_HELP = [[
      --server=HOST[:PORT]  the SMTP server (default localhost; the port
                            587, or 465 with --tls, 25 with --plain; an
                            IPv6 address goes in brackets: [::1]:587)
      --tls                 implicit TLS from the start (port 465)
      --plain               no TLS at all: only for a server you trust
                            the path to; without it, a server that does
                            not offer STARTTLS is never used
      --user=NAME           log in (AUTH PLAIN or LOGIN, only over TLS
                            unless --plain)
      --password-file=FILE  the password: the first line of FILE; else
                            the environment variable MORVMIME_PASSWORD.
                            Never given on the command line
      --cafile=FILE         trust the certificates in FILE (PEM) besides
                            the system's; the server's name is checked
      --timeout=SECONDS     bound on each read and write (default 60)
      --partial             when the server refuses some recipients, send
                            to the others (default: send to none)
]]

local function parse_server(ctx, text)
  if text == nil then return nil, nil end
  local host, port = text:match("^%[([^%]]+)%]:?(%d*)$")
  if not host then
    host, port = text:match("^([^:%[%]]+):?(%d*)$")
  end
  if not host or host == "" then
    ctx.usage("option --server needs HOST or HOST:PORT, got '" .. text .. "'")
  end
  if port ~= "" then
    local n = tonumber(port)
    if not n or n < 1 or n > 65535 then ctx.usage("option --server: the port must be 1 to 65535, got " .. port) end
    return host, n
  end
  return host, nil
end

-- The options of send (or compose --send) as morvmime.smtp.send takes them.
function M.send_options(ctx, opts)
  if opts.tls and opts.plain then ctx.usage("options --tls and --plain exclude each other") end
  local server, port = parse_server(ctx, opts.server)
  local timeout
  if opts.timeout then
    timeout = tonumber(opts.timeout)
    if not timeout or timeout <= 0 or not opts.timeout:find("^%d*%.?%d+$") then
      ctx.usage("option --timeout needs a number of seconds above 0, got '" .. opts.timeout .. "'")
    end
  end
  local password
  if opts["password-file"] then
    if not opts.user then ctx.usage("option --password-file needs --user") end
    local reader = ctx.input(opts["password-file"])
    local text = reader.all()
    reader.close()
    password = text:match("^([^\r\n]*)")
    if password == "" then ctx.fail(opts["password-file"], "the first line is empty: no password") end
  elseif opts.user then
    password = ctx.getenv("MORVMIME_PASSWORD")
    if password == nil or password == "" then
      ctx.usage("option --user needs a password: --password-file FILE or the environment variable MORVMIME_PASSWORD")
    end
    if password:find("[\r\n]") then ctx.usage("MORVMIME_PASSWORD holds a line break") end
  end
  if opts.user and opts.user:find("[\r\n]") then ctx.usage("option --user holds a line break") end
  return {
    server = server, port = port, security = opts.tls and "tls" or opts.plain and "plain" or "starttls",
    user = opts.user, password = password, cafile = opts.cafile, timeout = timeout,
    partial = opts.partial and true or false,
  }
end

-- Sends and reports: one line on standard output when the server took it,
-- one on standard error for each recipient refused under --partial; a
-- failure is one line (status 1) quoting the server's reply.
function M.run(ctx, options)
  local smtp = ctx.require "morvmime.smtp"
  if options.cafile then
    -- named now, in the tool's words, not as a TLS failure later
    ctx.input(options.cafile).close()
  end
  local result, err = smtp.send(options)
  if not result then ctx.fail("send", err) end
  for _, r in ipairs(result.refused) do
    ctx.stderr:write(ctx.name, ": send: ", printable("not sent to " .. r.address .. ": " .. r.reply), "\n")
  end
  ctx.stdout:write(printable("sent to " .. #result.accepted .. " recipient"
    .. (#result.accepted == 1 and "" or "s") .. ": " .. (result.reply or "")), "\n")
end

local send_help = [[
Usage: morvmime send [OPTION]... [FILE]
Submit the message in FILE (standard input when absent or "-"), as compose
writes it, to an SMTP server: STARTTLS on port 587 by default, the
server's certificate checked against the system's trust store.

      --from=ADDRESS        the envelope sender (default: the message's
                            Sender, else its first From)
      --to=ADDRESS          a recipient (repeatable; commas separate them;
                            default: the message's To, Cc and Bcc)
]] .. M.TRANSPORT_HELP .. [[
The Bcc field is not sent. On success one line gives the server's reply.
Exit status: 0 sent, 1 not sent (one line says why, with the server's
reply), 2 usage error.
      --help                show this help
  -V, --version             show the version
]]

function M.send(ctx, args)
  local optlist = { { "from", nil, arg = "ADDRESS" }, { "to", nil, arg = "ADDRESS", list = true } }
  for _, o in ipairs(M.TRANSPORT_OPTIONS) do optlist[#optlist + 1] = o end
  local opts, operands = ctx.options(args, optlist, send_help)
  if #operands > 1 then ctx.usage("unexpected operand '" .. operands[2] .. "'") end
  local options = M.send_options(ctx, opts)
  local address = ctx.require "morvmime.address"
  if opts.from then
    local list, why = address.parse(opts.from)
    if not list or #list ~= 1 or list[1].group then
      ctx.usage("option --from takes one address, got '" .. opts.from .. "'" .. (why and ": " .. why or ""))
    end
    options.from = opts.from
  end
  if opts.to then
    for _, v in ipairs(opts.to) do
      local list, why = address.parse(v, { strict = true })
      if not list then ctx.usage("option --to: " .. why) end
      if #list == 0 then ctx.usage("option --to is empty") end
    end
    options.to = opts.to
  end
  local reader = ctx.input(operands[1])
  -- the file itself when it is one, so that its size and bytes are known
  -- before MAIL FROM; a pipe is read as it comes
  options.message = function() return reader.read() end
  if operands[1] and operands[1] ~= "-" then
    local f = io.open(operands[1], "rb")
    if f then reader.close(); options.message = f end
  end
  M.run(ctx, options)
  if type(options.message) ~= "function" then options.message:close() else reader.close() end
end

local address_help = [[
Usage: morvmime address parse LIST
Print the mailboxes of an address list as RFC 5322 writes it (quoted names,
comments, groups, encoded words), one a line: the address, then a tab and
the display name when there is one. The members of a group are printed in
its place; an empty group prints nothing.

      --help         show this help
  -V, --version      show the version
]]

function M.address(ctx, args)
  local _, operands = ctx.options(args, {}, address_help)
  local how, text = operands[1], operands[2]
  if how ~= "parse" then
    ctx.usage(how and "unknown address action '" .. how .. "' (parse)" or "address needs parse")
  end
  if text == nil then ctx.usage("address parse needs LIST") end
  if #operands > 2 then ctx.usage("unexpected operand '" .. operands[3] .. "'") end
  local address = ctx.require "morvmime.address"
  local list, why = address.parse(text)
  if not list then ctx.fail("address", why) end
  local out = {}
  for _, m in ipairs(address.flatten(list)) do
    out[#out + 1] = printable(m.address) .. (m.name ~= "" and "\t" .. printable(m.name) or "") .. "\n"
  end
  ctx.stdout:write(table.concat(out))
end

return M
