-- morvmime.smtp: submission of a message to an SMTP server (RFC 5321,
-- RFC 6409): EHLO, STARTTLS (RFC 3207) or implicit TLS (RFC 8314), AUTH
-- PLAIN or LOGIN (RFC 4954), SIZE (RFC 1870), 8BITMIME (RFC 6152) and
-- SMTPUTF8 (RFC 6531) where offered and needed, then the message as DATA
-- through the layer's own CRLF and dot-stuffing filters, a block at a time.
--
-- The client talks to the network only through a transport (see
-- morvmime.smtp.cqueues for the interface), so another event loop, such
-- as OpenResty's cosockets, can carry it.
local stream = require "morvmime.stream"
local util = require "morvmime.util"
local address = require "morvmime.address"
local mime = require "morvostrandmime"

local type, error, tostring, tonumber, ipairs, pairs, pcall = type, error, tostring, tonumber, ipairs, pairs, pcall
local concat, floor, find, sub, byte = table.concat, math.floor, string.find, string.sub, string.byte

local M = {}

local BLOCK = 65536
M.MAX_HEADER_BYTES = 1048576  -- the header section read before MAIL FROM
M.MAX_REPLY_LINES = 1000      -- lines of one reply (EHLO lists a few dozen)

local PORTS = { starttls = 587, tls = 465, plain = 25 }
M.PORTS = PORTS

-- The default transport, loaded when first used: where cqueues or luaossl
-- is missing the rest of the layer still works, and send says what to
-- install.
function M.default_transport()
  local ok, t = pcall(require, "morvmime.smtp.cqueues")
  if not ok then
    local host = type(jit) == "table" and jit.version or _VERSION
    return nil, "sending needs cqueues and luaossl for " .. host
      .. " (Debian: apt-get install lua-cqueues lua-luaossl; LuaRocks: luarocks install cqueues"
      .. " luaossl), or a transport of your own: " .. tostring(t):match("^[^\n]*")
  end
  return t
end

------------------------------------------------------------ the message

-- The message as a reader of blocks: a string, an open file, or a source
-- function (what compose returns). known is true when its bytes can be
-- looked at before they are sent (a string, or a file that seeks), for
-- SIZE and 8BITMIME.
local function message_reader(message)
  if type(message) == "string" then
    local done = false
    return { read = function()
      if done then return nil end
      done = true
      return message
    end, size = #message, eight_bit = find(message, "[\128-\255]") ~= nil, known = true }
  elseif type(message) == "function" then
    return { read = message }
  end
  local ok, read = pcall(function() return message.read end)
  if not (ok and read) then
    error("send: message must be a string, a file or a source function, got " .. type(message), 3)
  end
  local r = { read = function()
    local block, err = message:read(BLOCK)
    if block == nil and err then error({ send_error = "reading the message: " .. tostring(err) }, 0) end
    return block
  end }
  local seek = message.seek
  local here = seek and message:seek("cur")
  if here then
    -- one pass to learn its size and whether it holds 8-bit bytes
    local size, eight = 0, false
    while true do
      local block = message:read(BLOCK)
      if not block then break end
      size = size + #block
      if not eight and find(block, "[\128-\255]") then eight = true end
    end
    message:seek("set", here)
    r.size, r.eight_bit, r.known = size, eight, true
  end
  return r
end

-- The header section: read up to the first empty line (CRLF or LF), at
-- most max bytes. Returns the fields (each with its continuation lines,
-- line breaks as written), the bytes read past them, and whether the
-- message ended there.
local function read_header(reader, max)
  local buf, got = {}, 0
  local text
  while true do
    local block = reader.read()
    if block == nil then text = concat(buf); break end
    if type(block) ~= "string" then error({ send_error = "the message source gave a " .. type(block) }, 0) end
    -- only the new block and the three bytes before it can hold the end
    local before = buf[#buf] and sub(buf[#buf], -3) or ""
    buf[#buf + 1] = block
    got = got + #block
    local window = before .. block
    if find(window, "\n\r?\n") then text = concat(buf); break end
    if got > max then
      error({ send_error = "the header section is longer than " .. max
        .. " bytes (max_header_bytes)" }, 0)
    end
  end
  local s, e = find(text, "\n\r?\n")
  local head, rest
  if s then
    head, rest = sub(text, 1, s), sub(text, s + 1)
    if #head > max then
      error({ send_error = "the header section is longer than " .. max .. " bytes (max_header_bytes)" }, 0)
    end
  else
    head, rest = text, ""
  end
  -- a field's lines gathered in a list, joined once: joining line by line
  -- would cost the square of a long field's length
  local fields, lines, i, n = {}, nil, 1, #head
  local function close()
    if lines then fields[#fields].text = concat(lines) end
  end
  while i <= n do
    local j = find(head, "\n", i, true) or n
    local line = sub(head, i, j)
    local c = byte(line, 1)
    if (c == 32 or c == 9) and lines then
      lines[#lines + 1] = line
    else
      close()
      fields[#fields + 1] = { name = (line:match("^([^:%s]+)%s*:") or ""):lower() }
      lines = { line }
    end
    i = j + 1
  end
  close()
  return fields, rest
end

-- The header section of a message (what send takes) as fields, and the
-- bytes after it; raises { send_error = } past max bytes.
function M.header_of(message, max)
  return read_header(message_reader(message), max or M.MAX_HEADER_BYTES)
end

local function field_value(f)
  return (f.text:gsub("^[^:]*:", ""):gsub("\r?\n([ \t])", "%1"):gsub("\r?\n$", ""))
end

-- The envelope a message's fields give: the sender from Sender, else the
-- first From mailbox; the recipients of To, Cc and Bcc.
local function envelope_of(fields)
  local by = {}
  for _, f in ipairs(fields) do
    by[f.name] = by[f.name] or {}
    table.insert(by[f.name], f)
  end
  local function mailboxes(name)
    local out = {}
    for _, f in ipairs(by[name] or {}) do
      local list, why = address.parse(field_value(f))
      if not list then
        error({ send_error = "the message's " .. name:gsub("^%l", string.upper) .. " field: " .. why }, 0)
      end
      for _, m in ipairs(address.flatten(list)) do out[#out + 1] = m.address end
    end
    return out
  end
  local sender = mailboxes("sender")[1] or mailboxes("from")[1]
  local rcpt = {}
  for _, name in ipairs { "to", "cc", "bcc" } do
    for _, a in ipairs(mailboxes(name)) do rcpt[#rcpt + 1] = a end
  end
  return sender, rcpt
end
M.envelope_of = envelope_of

-- An address given for the envelope: "a@b.c", "<a@b.c>" or "Name <a@b.c>".
local function envelope_address(v, what)
  if type(v) ~= "string" then error("send: " .. what .. " must be a string, got " .. type(v), 3) end
  local list, why = address.parse(v)
  if not list or #list ~= 1 or list[1].group then
    error("send: " .. what .. " must be one address, got '" .. v .. "'" .. (why and ": " .. why or ""), 3)
  end
  return list[1].address
end

------------------------------------------------------------ the dialogue

local function fail(msg) error({ send_error = msg }, 0) end

-- One reply: its code, its text (lines joined by a space) and its lines.
local function reply(conn, stage)
  local lines, code = {}, nil
  while true do
    local line, err = conn:receive()
    if not line then
      fail(stage .. ": " .. (err == "closed" and "the server closed the connection"
        or err == "timeout" and "no answer from the server within the timeout" or err))
    end
    local c, sep, text = line:match("^(%d%d%d)([ %-]?)(.*)$")
    if not c or (code and c ~= code) then
      fail(stage .. ": not an SMTP reply: " .. line:sub(1, 200))
    end
    code = c
    lines[#lines + 1] = text
    if sep ~= "-" then break end
    if #lines >= M.MAX_REPLY_LINES then fail(stage .. ": a reply of more than " .. M.MAX_REPLY_LINES .. " lines") end
  end
  return tonumber(code), code .. " " .. concat(lines, " "), lines
end

local function send_line(conn, line, stage)
  local ok, err = conn:send(line .. "\r\n")
  if not ok then fail(stage .. ": " .. (err == "timeout" and "the server took nothing within the timeout" or tostring(err))) end
end

-- A command and its reply, which must have one of the codes in want
-- (a number or a list); shown is what a failure calls the command.
local function command(conn, line, want, stage)
  if line then send_line(conn, line, stage) end
  local code, text = reply(conn, stage)
  local ok = false
  if type(want) == "table" then
    for _, w in ipairs(want) do if code == w then ok = true end end
  else
    ok = code == want
  end
  if not ok then fail(stage .. ": " .. text) end
  return code, text
end

-- EHLO's keywords: upper-case keyword -> its parameters.
local function ehlo(conn, name)
  send_line(conn, "EHLO " .. name, "EHLO")
  local code, text, lines = reply(conn, "EHLO")
  if code ~= 250 then fail("EHLO: " .. text) end
  local ext = {}
  for i = 2, #lines do
    local kw, params = lines[i]:match("^(%S+)%s*(.*)$")
    if kw then ext[kw:upper()] = params end
  end
  return ext
end

local b64 = function(s) return mime.b64(s) or "" end

local function auth(conn, ext, user, password)
  local offered = ext.AUTH
  if not offered then fail("AUTH: the server offers no authentication, but a user was given") end
  local mech = {}
  for m in offered:gmatch("%S+") do mech[m:upper()] = true end
  if mech.PLAIN then
    -- the initial response rides on the command (RFC 4954 4)
    command(conn, "AUTH PLAIN " .. b64("\0" .. user .. "\0" .. password), 235, "AUTH PLAIN")
  elseif mech.LOGIN then
    command(conn, "AUTH LOGIN", 334, "AUTH LOGIN")
    command(conn, b64(user), 334, "AUTH LOGIN")
    command(conn, b64(password), 235, "AUTH LOGIN")
  else
    fail("AUTH: the server offers " .. offered .. "; this client speaks PLAIN and LOGIN")
  end
end

local function local_name(conn)
  local addr = conn.local_address and conn:local_address()
  if type(addr) ~= "string" or addr == "" then return "[127.0.0.1]" end
  if addr:find(":", 1, true) then return "[IPv6:" .. addr .. "]" end
  return "[" .. addr .. "]"
end

local KNOWN = { server = true, port = true, security = true, user = true, password = true,
  from = true, to = true, cafile = true, timeout = true, partial = true, message = true,
  transport = true, helo = true, max_header_bytes = true }

--[[
send(opts) -> result, or nil and a one-line reason

opts.message   the message: a string, an open file, or a source (compose)
opts.server    host name or address (default "localhost"); opts.port
               (default 587, 465 with tls, 25 with plain)
opts.security  "starttls" (default: the server must offer it), "tls"
               (implicit TLS from the start) or "plain" (no TLS at all)
opts.user, opts.password   AUTH PLAIN or LOGIN, after TLS only (UTF-8)
opts.cafile    a PEM file trusted besides the system's store
opts.from      the envelope sender (default: Sender, else the first From)
opts.to        the recipients, a list (default: To, Cc and Bcc)
opts.partial   send to the accepted recipients when some are refused
               (default: one refusal ends the transaction, nothing sent)
opts.timeout   seconds for each read and write (default 60)
opts.transport a transport (default: morvmime.smtp.cqueues)
opts.max_header_bytes   the longest header section taken (1 MiB)

The Bcc field is left out of what is sent. result.accepted and
result.refused ({ address =, reply = }) list the recipients, result.reply
is the server's answer to the data.
]]
function M.send(opts)
  -- every check on entry, reported at the caller's line
  opts = util.required(opts, "table", "options", "send")
  for k in pairs(opts) do
    if not KNOWN[k] then error("send: unknown option " .. tostring(k), 2) end
  end
  local security = util.optional(opts.security, "string", "security", "send", "starttls")
  if not PORTS[security] then error("send: security must be starttls, tls or plain, got " .. security, 2) end
  local port = util.integer(opts.port, "port", "send", PORTS[security], 1, 65535)
  local timeout = util.optional(opts.timeout, "number", "timeout", "send", 60)
  if timeout <= 0 then error("send: timeout must be a number of seconds above 0, got " .. timeout, 2) end
  local max = util.integer(opts.max_header_bytes, "max_header_bytes", "send", M.MAX_HEADER_BYTES, 1)
  for _, k in ipairs { "server", "user", "password", "cafile", "helo" } do
    local v = util.optional(opts[k], "string", k, "send")
    if v and v:find("[\r\n]") then error("send: " .. k .. " contains a CR or LF", 2) end
  end
  if (opts.user == nil) ~= (opts.password == nil) then error("send: user and password go together", 2) end
  if opts.message == nil then error("send: message is missing", 2) end
  local transport = opts.transport
  if transport == nil then
    local why
    transport, why = M.default_transport()
    if not transport then return nil, why end
  end
  local from = opts.from and envelope_address(opts.from, "from")
  local to
  if opts.to ~= nil then
    local list = type(opts.to) == "string" and { opts.to } or opts.to
    if type(list) ~= "table" then error("send: to must be a list of addresses, got " .. type(opts.to), 2) end
    to = {}
    for i, v in ipairs(list) do
      -- one entry may be a list, as in a To field
      local parsed, why = address.parse(type(v) == "string" and v or "")
      if type(v) ~= "string" or not parsed then
        error("send: to[" .. i .. "] must be an address list, got " .. tostring(v) .. (why and ": " .. why or ""), 2)
      end
      for _, m in ipairs(address.flatten(parsed)) do to[#to + 1] = m.address end
    end
  end
  local reader = message_reader(opts.message)
  local conn
  local result = { accepted = {}, refused = {} }
  local ok, err = pcall(function()
    local fields, rest = read_header(reader, max)
    local sender, rcpt = envelope_of(fields)
    from = from or sender
    to = to or rcpt
    if not from then fail("the message has no From or Sender, and no envelope sender was given") end
    if #to == 0 then fail("the message has no recipients (To, Cc, Bcc), and none were given") end
    -- the same address once, in the order first given
    local seen, unique = {}, {}
    for _, a in ipairs(to) do
      local key = a:lower()
      if not seen[key] then seen[key] = true; unique[#unique + 1] = a end
    end
    to = unique
    local kept, utf8 = {}, false
    for _, f in ipairs(fields) do
      if f.name ~= "bcc" then kept[#kept + 1] = f.text end
    end
    local head = concat(kept)
    if find(head, "[\128-\255]") then utf8 = true end
    for _, a in ipairs(to) do if find(a, "[\128-\255]") then utf8 = true end end
    if find(from, "[\128-\255]") then utf8 = true end

    local server = opts.server or "localhost"
    local why
    conn, why = transport.connect(server, port, { timeout = timeout, tls = security == "tls",
      cafile = opts.cafile })
    if not conn then fail(why) end
    command(conn, nil, 220, "greeting")
    local helo = opts.helo or local_name(conn)
    local ext = ehlo(conn, helo)
    if security == "starttls" then
      if ext.STARTTLS == nil then
        fail("STARTTLS: the server does not offer it; nothing was sent in the clear"
          .. " (security = \"plain\" or --plain to send without TLS)")
      end
      command(conn, "STARTTLS", 220, "STARTTLS")
      local done, terr = conn:starttls()
      if not done then fail("STARTTLS: " .. tostring(terr)) end
      ext = ehlo(conn, helo)  -- RFC 3207 4.2: what was said before TLS is forgotten
    end
    if opts.user then auth(conn, ext, opts.user, opts.password) end

    local params = {}
    local limit = tonumber(ext.SIZE and ext.SIZE:match("^%d+") or "")
    local header_bytes = 0
    for _, f in ipairs(fields) do header_bytes = header_bytes + #f.text end
    local size = reader.size and reader.size - header_bytes + #head
    if size and ext.SIZE then
      if limit and limit > 0 and size > limit then
        fail("SIZE: the message is " .. size .. " bytes, the server takes at most " .. limit)
      end
      params[#params + 1] = "SIZE=" .. size
    end
    local eight_body = reader.eight_bit
    local may_be_eight = not reader.known or eight_body
    if ext["8BITMIME"] then
      if may_be_eight then params[#params + 1] = "BODY=8BITMIME" end
    elseif reader.known and eight_body then
      fail("8BITMIME: the message holds 8-bit bytes and the server does not take them")
    end
    if utf8 then
      if ext.SMTPUTF8 == nil then
        fail("SMTPUTF8: the message needs it (UTF-8 in its addresses or header) and the server does not offer it")
      end
      params[#params + 1] = "SMTPUTF8"
    end
    local mail = "MAIL FROM:<" .. from .. ">" .. (#params > 0 and " " .. concat(params, " ") or "")
    command(conn, mail, 250, "MAIL FROM:<" .. from .. ">")
    for _, a in ipairs(to) do
      send_line(conn, "RCPT TO:<" .. a .. ">", "RCPT TO:<" .. a .. ">")
      local code, text = reply(conn, "RCPT TO:<" .. a .. ">")
      if code == 250 or code == 251 then
        result.accepted[#result.accepted + 1] = a
      else
        result.refused[#result.refused + 1] = { address = a, reply = text }
      end
    end
    local first = result.refused[1]
    if first and (not opts.partial or #result.accepted == 0) then
      pcall(command, conn, "RSET", 250, "RSET")
      pcall(send_line, conn, "QUIT", "QUIT")
      fail("RCPT TO:<" .. first.address .. ">: " .. first.reply
        .. (#result.refused > 1 and " (and " .. (#result.refused - 1) .. " more refused)" or "")
        .. "; nothing was sent")
    end
    command(conn, "DATA", 354, "DATA")
    local enc = stream.smtp_encoder { terminate = true }
    local check = not ext["8BITMIME"]
    local pending, size_pending = {}, 0
    local function put(s)
      if s == "" then return end
      pending[#pending + 1] = s
      size_pending = size_pending + #s
      if size_pending >= BLOCK then
        local okw, werr = conn:send(concat(pending))
        if not okw then fail("DATA: " .. (werr == "timeout" and "the server took nothing within the timeout" or tostring(werr))) end
        pending, size_pending = {}, 0
      end
    end
    local function feed(s)
      if check and find(s, "[\128-\255]") then
        -- ending DATA here would deliver a cut message: drop the connection
        conn:close(); conn = nil
        fail("DATA: an 8-bit byte in the message and the server does not offer 8BITMIME;"
          .. " the connection was dropped before the end of the data, nothing was sent")
      end
      put(enc:update(s))
    end
    feed(head)
    feed(rest)
    while true do
      local block = reader.read()
      if block == nil then break end
      if type(block) ~= "string" then fail("the message source gave a " .. type(block)) end
      feed(block)
    end
    put(enc:finish())
    if size_pending > 0 then
      local okw, werr = conn:send(concat(pending))
      if not okw then fail("DATA: " .. tostring(werr)) end
    end
    local _, text = command(conn, nil, 250, "end of DATA")
    result.reply = text
    pcall(command, conn, "QUIT", 221, "QUIT")
  end)
  if conn then pcall(conn.close, conn) end
  if not ok then
    if type(err) == "table" and err.send_error then return nil, err.send_error end
    error(err, 0)
  end
  return result
end

return M
