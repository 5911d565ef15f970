-- morvmime.message: whole messages from one table, headers (RFC 5322), a
-- text and/or HTML body, attachments, as a source that hands out the
-- message chunk by chunk.
local stream = require "morvmime.stream"
local header = require "morvmime.header"
local util = require "morvmime.util"
local mediatypes = require "morvmime.mediatypes"

local type, error, tostring, ipairs, pairs, pcall = type, error, tostring, ipairs, pairs, pcall
local concat, floor, format, byte = table.concat, math.floor, string.format, string.byte
local M = {}

local BLOCK = 65536  -- bytes read from a file, or cut from a string, at a time

-- Boundaries and Message-IDs need to differ between messages, not to be
-- secret. A generator of our own (Park and Miller's minimal standard, exact
-- in doubles) leaves math.random and its seed to the program; it starts
-- from the time, the processor clock and the address of a new table.
local rng_state
do
  local addr = tonumber(tostring({}):match("0x(%x+)") or tostring({}):match("(%x+)$") or "0", 16) or 0
  rng_state = floor((os.time() * 1000003 + floor(os.clock() * 1e6) + addr) % 2147483646) + 1
end

-- Restarts the sequence, so a run can be repeated (tests).
function M.seed(n)
  rng_state = floor(n) % 2147483646 + 1
end

local function random_hex(n)
  local t = {}
  for i = 1, n do
    rng_state = rng_state * 16807 % 2147483647
    t[i] = format("%x", floor(rng_state / 2147483647 * 16))
  end
  return concat(t)
end

-- "=_" cannot occur in the encoded parts: in Base64 "=" is only the padding
-- at the very end and "_" is outside the alphabet; in quoted-printable "="
-- only begins an escape of two hex digits or a soft break "=\r\n". So a
-- delimiter line "--=_..." can only be ours. Parts written as they are
-- (7bit, 8bit, binary) are searched for the boundary, which is drawn again
-- while one holds it. Every boundary has the same length, so none is a
-- prefix of another.
local function new_boundary()
  return "=_mv" .. random_hex(24)
end

------------------------------------------------------------ extensions

-- The content type for a file name by its extension (in any case);
-- application/octet-stream for anything else.
function M.content_type_for(filename)
  if type(filename) ~= "string" then
    error("content_type_for: filename must be a string, got " .. type(filename), 2)
  end
  local ext = filename:match("%.([^%./\\]+)$")
  return ext and mediatypes.types[ext:lower()] or "application/octet-stream"
end

------------------------------------------------------------ validation

-- Raised inside prepare and turned into one error at the caller of
-- compose; a table, so that it is told apart from a fault of our own.
local Invalid = {}
local function invalid(msg) error(setmetatable({ msg = msg }, Invalid), 0) end

local FIELDS = { from = true, sender = true, to = true, cc = true, subject = true, date = true,
  message_id = true, headers = true, text = true, html = true, attachments = true, smtp = true }
local ATTACHMENT_FIELDS = { filename = true, content_type = true, data = true, path = true,
  file = true, encoding = true }

-- A misspelt field would otherwise be dropped without a word.
local function known(t, allowed, where)
  for k in pairs(t) do
    if not allowed[k] then invalid(where .. "unknown field " .. tostring(k)) end
  end
end

local function check_string(v, field, optional)
  if v == nil and optional then return nil end
  util.required(v, "string", field, invalid)
  if v:find("[\r\n]") then invalid(field .. " contains a CR or LF") end
  return v
end

local ATEXT = "^[%w!#%$%%&'%*%+%-/=%?%^_`{|}~]+$"

-- A display name as RFC 5322 wants it: atoms as they are, other ASCII in
-- quotes, anything else as encoded-words (the phrase only, never the
-- address).
local function phrase(name)
  if name:find("[^\32-\126]") then
    return header.header_encode(name, { phrase = true })
  end
  for word in name:gmatch("[^ ]+") do
    if not word:find(ATEXT) or word:find("=?", 1, true) then
      return '"' .. name:gsub('[\\"]', "\\%0") .. '"'
    end
  end
  return name
end

-- The mailboxes of an address field's text: it is cut at the commas
-- between them, not at those inside a quoted string, a comment or angle
-- brackets, so "Bob <a@b.c>, Eve <e@v.il>" is two. nil and the reason when
-- a quote, a comment or an angle bracket is left open.
local function split_mailboxes(s)
  local list, from, i, n = {}, 1, 1, #s
  local quoted, comment, angle = false, 0, false
  while i <= n do
    local c = byte(s, i)
    if quoted then
      if c == 92 then i = i + 1 elseif c == 34 then quoted = false end
    elseif comment > 0 then
      if c == 92 then i = i + 1 elseif c == 40 then comment = comment + 1
      elseif c == 41 then comment = comment - 1 end
    elseif angle then
      if c == 62 then angle = false end
    elseif c == 34 then quoted = true
    elseif c == 40 then comment = 1
    elseif c == 60 then angle = true
    elseif c == 44 then list[#list + 1] = s:sub(from, i - 1); from = i + 1
    end
    i = i + 1
  end
  if quoted then return nil, "a quoted string is not closed" end
  if comment > 0 then return nil, "a comment is not closed" end
  if angle then return nil, "an angle bracket is not closed" end
  list[#list + 1] = s:sub(from)
  return list
end

-- s without its trailing white space, found from the end: patterns such as
-- "%s+$" are tried from every byte of a run of blanks inside s, quadratic
-- in its length.
local function rtrim(s)
  local i = #s
  while i > 0 do
    local c = byte(s, i)
    if c ~= 32 and (c < 9 or c > 13) then break end
    i = i - 1
  end
  return s:sub(1, i)
end

-- One mailbox written for the field: a display name before an address in
-- angle brackets is written as RFC 5322 wants it (phrase), anything else
-- stays as it is. nil and the reason when it is not one mailbox: a name
-- that holds angle brackets outside quotes would be read as more, or
-- other, addresses.
local function mailbox(s)
  s = rtrim(s:match("^%s*(.*)$"))
  if s == "" then return nil, "an empty mailbox" end
  -- "name <addr>": the last "<" before a final ">", found from the end
  local name, addr
  if byte(s, #s) == 62 then
    for i = #s - 1, 1, -1 do
      local c = byte(s, i)
      if c == 62 then break end
      if c == 60 then name, addr = rtrim(s:sub(1, i - 1)), s:sub(i + 1, -2); break end
    end
  end
  if not name then return s end
  local inner = name:match('^"(.*)"$')
  if inner and not inner:gsub("\\.", ""):find('"', 1, true) then
    name = inner:gsub("\\(.)", "%1")
  elseif name:gsub('"[^"]*"', ""):find("[<>]") then
    return nil, "'" .. s .. "' is not one mailbox"
  end
  if name == "" then return "<" .. addr .. ">" end
  return phrase(name) .. " <" .. addr .. ">"
end

-- The mailboxes of a string, each written for the field, or nil and the
-- reason. The tool checks its address options with it.
function M.mailboxes(s)
  if type(s) ~= "string" then return nil, "not a string but a " .. type(s) end
  local list, err = split_mailboxes(s)
  if not list then return nil, err end
  for i = 1, #list do
    local m, why = mailbox(list[i])
    if not m then return nil, why end
    list[i] = m
  end
  return list
end

-- An address field: a string or a list of strings, each one or more
-- mailboxes separated by commas. Returns the field's value and the
-- number of mailboxes in it.
local function addresses(v, field, optional)
  if v == nil and optional then return nil, 0 end
  local list = v
  if type(v) == "string" then
    list = { v }
  elseif type(v) ~= "table" then
    invalid(field .. " must be a string or a list of strings, got " .. type(v))
  end
  for k in pairs(list) do
    if type(k) ~= "number" or k < 1 or k > #list or k ~= floor(k) then
      invalid(field .. " must be a string or a list of strings, got a table with key "
        .. tostring(k))
    end
  end
  if #list == 0 then invalid(field .. " is an empty list") end
  local out = {}
  for i = 1, #list do
    local item = list[i]
    local name = type(v) == "string" and field or field .. "[" .. i .. "]"
    check_string(item, name)
    if not item:find("%S") then invalid(name .. " is empty") end
    local boxes, err = M.mailboxes(item)
    if not boxes then invalid(name .. ": " .. err) end
    for _, m in ipairs(boxes) do out[#out + 1] = m end
  end
  return concat(out, ", "), #out, out[1]
end

local DAYS = { "Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat" }
local MONTHS = { "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct",
  "Nov", "Dec" }

-- Now in RFC 5322 form, in UTC, with English names whatever the locale.
local function date_now()
  local t = os.date("!*t")
  return format("%s, %02d %s %04d %02d:%02d:%02d +0000", DAYS[t.wday], t.day,
    MONTHS[t.month], t.year, t.hour, t.min, t.sec)
end

local function message_id(from)
  local domain = from and from:match("@([%w%-%.]+)>?%s*$")
  if not domain or not domain:find("%.") then domain = "morvmime.invalid" end
  return "<" .. format("%x", os.time()) .. "." .. random_hex(20) .. "@" .. domain .. ">"
end

-- Fields compose writes itself; an extra header of the same name would
-- give the message two of them.
local OWN = { from = "from", sender = "sender", to = "to", cc = "cc", subject = "subject", date = "date",
  ["message-id"] = "message_id", ["mime-version"] = false }

local ENCODINGS = { base64 = true, ["quoted-printable"] = true, ["7bit"] = true,
  ["8bit"] = true, binary = true }

-- A body of text or HTML: 7bit when it is short-lined printable ASCII with
-- no blank at a line end and ends in a line break (then it is exactly its
-- own wire form, once its breaks are CRLF), quoted-printable otherwise.
local function text_part(body, subtype)
  local plain = body == "" or (not body:find("[^\t\r\n\32-\126]")
    and body:find("[\r\n]$") and not body:find("[ \t][\r\n]")
    and not body:find("=_", 1, true))
  if plain then
    local crlf = stream.eol_normalize(body)
    for line in crlf:gmatch("(.-)\r\n") do
      if #line > 76 then plain = false; break end
    end
  end
  return {
    headers = { "Content-Type: text/" .. subtype .. "; charset=utf-8",
      "Content-Transfer-Encoding: " .. (plain and "7bit" or "quoted-printable") },
    data = body,
    encoder = plain and stream.eol_normalizer or stream.qp_encoder,
  }
end

-- The last component of a path, as this platform splits paths.
local basename = util.basename
M.basename = basename

local function attachment_part(a, field, files)
  util.required(a, "table", field, invalid)
  known(a, ATTACHMENT_FIELDS, field .. ": ")
  local filename = check_string(a.filename, field .. ".filename", true)
  local path, file = a.path, a.file
  local given = {}
  for _, k in ipairs { "data", "path", "file" } do
    if a[k] ~= nil then given[#given + 1] = k end
  end
  if #given > 1 then invalid(field .. " has both " .. given[1] .. " and " .. given[2]) end
  -- start: where a file's bytes begin, to read them again (see holds)
  local data, start = a.data, nil
  if file ~= nil then
    -- read once, through this handle only: a pipe gives its bytes once
    local ok, read = pcall(function() return file.read end)
    if not (ok and (type(file) == "userdata" or type(file) == "table") and read) then
      invalid(field .. ".file must be an open file, got " .. type(file))
    end
    files[#files + 1] = file
    data = file
    local seek = file.seek
    if seek then start = seek(file, "cur") end
  elseif path ~= nil then
    check_string(path, field .. ".path")
    local f, err = io.open(path, "rb")
    if not f then invalid(field .. ".path: cannot open " .. (err or path)) end
    files[#files + 1] = f
    -- a directory opens but cannot be read: find out now, not mid-message
    local probe, rerr = f:read(0)
    if probe == nil and rerr then invalid(field .. ".path: cannot read " .. path .. ": " .. rerr) end
    data, start = f, 0
    if filename == nil then filename = basename(path) end
  else
    util.required(data, "string", field .. ".data", invalid)
  end
  local ctype = a.content_type
  if ctype == nil then
    ctype = filename and M.content_type_for(filename) or "application/octet-stream"
  else
    check_string(ctype, field .. ".content_type")
    if not ctype:find("^[%w!#%$&%-%^_%.%+]+/[%w!#%$&%-%^_%.%+]+$") or #ctype > 60 then
      invalid(field .. ".content_type must be type/subtype, got " .. ctype)
    end
  end
  local enc = a.encoding or "base64"
  if type(enc) ~= "string" or not ENCODINGS[enc:lower()] then
    invalid(field .. ".encoding must be base64, quoted-printable, 7bit, 8bit or binary, got "
      .. tostring(enc))
  end
  enc = enc:lower()
  local ct, cd = "Content-Type: " .. ctype, "Content-Disposition: attachment"
  if filename then
    ct = ct .. ";\r\n " .. header.param_encode("name", filename)
    cd = cd .. ";\r\n " .. header.param_encode("filename", filename)
  end
  local encoder
  if enc == "base64" then
    encoder = stream.base64_encoder
  elseif enc == "quoted-printable" then
    encoder = function() return stream.qp_encoder{ binary = true } end
  end
  return { headers = { ct, cd, "Content-Transfer-Encoding: " .. enc }, data = data,
    encoder = encoder, raw = encoder == nil, start = start, from = given[1] }
end

local function multipart(subtype, parts)
  return { subtype = subtype, parts = parts }
end

-- Whether the boundary occurs in a part written as it is. A file is read
-- once here, in blocks, keeping the bytes a match could span.
local function holds(raw, boundary)
  local data = raw.data
  if type(data) == "string" then return data:find(boundary, 1, true) ~= nil end
  local function twice()
    invalid(raw.field .. "." .. raw.from .. ": a part written as it is must be a file that can be read twice")
  end
  if not (raw.start and data.seek) then twice() end
  local keep, found = "", false
  while true do
    local block = data:read(BLOCK)
    if not block then break end
    local window = keep .. block
    if window:find(boundary, 1, true) then found = true; break end
    keep = window:sub(-(#boundary - 1))
  end
  if not data:seek("set", raw.start) then twice() end
  return found
end

local function draw_boundaries(tree, raws)
  local function draw(node)
    if not node.parts then return end
    node.boundary = new_boundary()
    local again = true
    while again do
      again = false
      for _, raw in ipairs(raws) do
        if holds(raw, node.boundary) then
          node.boundary, again = new_boundary(), true
          break
        end
      end
    end
    for _, p in ipairs(node.parts) do draw(p) end
  end
  draw(tree)
end

-- Checks the whole table, opens the files and builds the tree of parts; no
-- output exists yet, so an error leaves nothing half-written.
local function prepare(msg, files)
  util.required(msg, "table", "msg", invalid)
  known(msg, FIELDS, "")
  local lines = {}
  local function field(name, value) lines[#lines + 1] = header.fold(name, value) end

  local from = msg.from
  if from == nil then invalid("from is missing") end
  local authors, count, first = addresses(from, "from")
  field("From", authors)
  -- Several authors: RFC 5322 wants the one who sent it in Sender.
  local sender, senders = addresses(msg.sender, "sender", true)
  if senders > 1 then invalid("sender must be one mailbox, got " .. senders) end
  if count > 1 and not sender then
    invalid("from has " .. count .. " mailboxes: give the one who sends it as sender")
  end
  if sender then field("Sender", sender) end
  local to = addresses(msg.to, "to", true)
  if to then field("To", to) end
  local cc = addresses(msg.cc, "cc", true)
  if cc then field("Cc", cc) end
  local subject = check_string(msg.subject, "subject", true)
  if subject then
    lines[#lines + 1] = "Subject: " .. header.header_encode(subject, { name = "Subject" })
  end
  field("Date", check_string(msg.date, "date", true) or date_now())
  local mid = check_string(msg.message_id, "message_id", true)
  if mid and not mid:find("^<[^<>%s]+@[^<>%s]+>$") then
    invalid("message_id must look like <left@right>, got " .. mid)
  end
  field("Message-ID", mid or message_id(first))

  local extra = msg.headers
  if extra ~= nil then
    if type(extra) ~= "table" then
      invalid("headers must be a list of {name, value}, got " .. type(extra))
    end
    for i, h in ipairs(extra) do
      local f = "headers[" .. i .. "]"
      if type(h) ~= "table" then invalid(f .. " must be a {name, value} table, got " .. type(h)) end
      local name = h[1] or h.name
      local value = h[2] or h.value
      if type(name) ~= "string" or not name:find("^[\33-\57\59-\126]+$") then
        invalid(f .. " name must be a header field name, got " .. tostring(name))
      end
      local lower = name:lower()
      if OWN[lower] ~= nil or lower:find("^content%-") then
        invalid(f .. ": " .. name .. " is written by compose"
          .. (OWN[lower] and " (use msg." .. OWN[lower] .. ")" or ""))
      end
      check_string(value, f .. " value (" .. name .. ")")
      if not value:find("[^\32-\126]") then
        -- ASCII may be a structured field (References, List-Id): folded
        -- at blanks only, a word longer than a line stays whole
        field(name, value)
      else
        lines[#lines + 1] = name .. ": " .. header.header_encode(value, { name = name })
      end
    end
  end
  lines[#lines + 1] = "MIME-Version: 1.0"

  local text = util.optional(msg.text, "string", "text", invalid)
  local html = util.optional(msg.html, "string", "html", invalid)
  local smtp = util.optional(msg.smtp, "boolean", "smtp", invalid)

  local attachments = msg.attachments or {}
  if type(attachments) ~= "table" then
    invalid("attachments must be a list, got " .. type(attachments))
  end
  local parts, raws = {}, {}
  for i, a in ipairs(attachments) do
    local p = attachment_part(a, "attachments[" .. i .. "]", files)
    parts[i] = p
    if p.raw then raws[#raws + 1] = { data = p.data, field = "attachments[" .. i .. "]", start = p.start,
      from = p.from } end
  end

  local body
  if text and html then
    body = multipart("alternative", { text_part(text, "plain"), text_part(html, "html") })
  elseif html then
    body = text_part(html, "html")
  elseif text or #parts == 0 then
    body = text_part(text or "", "plain")
  end
  local tree = body
  if #parts > 0 then
    if body then table.insert(parts, 1, body) end
    tree = multipart("mixed", parts)
  end
  draw_boundaries(tree, raws)
  return lines, tree, smtp
end

------------------------------------------------------------------ output

-- The message as a coroutine writing into `put`; `put` gathers small
-- pieces into blocks of about BLOCK bytes.
local function writer(lines, tree, put)
  local function entity(node, head)
    if node.parts then
      head[#head + 1] = "Content-Type: multipart/" .. node.subtype .. ";\r\n boundary=\""
        .. node.boundary .. "\""
      put(concat(head, "\r\n") .. "\r\n\r\n")
      for i, p in ipairs(node.parts) do
        put((i == 1 and "" or "\r\n") .. "--" .. node.boundary .. "\r\n")
        entity(p, {})
      end
      put("\r\n--" .. node.boundary .. "--\r\n")
      return
    end
    for _, h in ipairs(node.headers) do head[#head + 1] = h end
    put(concat(head, "\r\n") .. "\r\n\r\n")
    local data = node.data
    local s = node.encoder and node.encoder() or nil
    local function emit(chunk)
      if s then put(s:update(chunk)) else put(chunk) end
    end
    if type(data) == "string" then
      for i = 1, #data, BLOCK do emit(data:sub(i, i + BLOCK - 1)) end
    else
      while true do
        local block, err = data:read(BLOCK)
        if not block then
          if err then error("compose: reading an attachment: " .. err, 0) end
          break
        end
        emit(block)
      end
      data:close()
    end
    if s then put(s:finish()) end
  end
  local head = {}
  for i, l in ipairs(lines) do head[i] = l end
  entity(tree, head)
end

local function source(lines, tree, smtp, files)
  local co = coroutine.create(function()
    local pending, size = {}, 0
    local out = smtp and stream.smtp_encoder{ terminate = true } or nil
    local function flush()
      if size > 0 then
        coroutine.yield(concat(pending))
        pending, size = {}, 0
      end
    end
    local function put(s)
      if out then s = out:update(s) end
      if s ~= "" then
        pending[#pending + 1] = s
        size = size + #s
        if size >= BLOCK then flush() end
      end
    end
    writer(lines, tree, put)
    if out then
      local last = out:finish()
      pending[#pending + 1] = last
      size = size + #last
    end
    flush()
  end)
  local done = false
  return function()
    if done then return nil end
    local ok, chunk = coroutine.resume(co)
    if not ok then
      done = true
      for _, f in ipairs(files) do pcall(f.close, f) end
      error(chunk, 0)
    end
    if coroutine.status(co) == "dead" then
      done = true
      return nil
    end
    return chunk
  end
end

local function build(msg)
  local files = {}
  local ok, lines, tree, smtp = pcall(prepare, msg, files)
  if not ok then
    for _, f in ipairs(files) do pcall(f.close, f) end
    if getmetatable(lines) == Invalid then return nil, "compose: " .. lines.msg end
    error(lines, 0)
  end
  return source(lines, tree, smtp, files)
end

--[[
compose(msg) -> a source: each call returns the next chunk of the message
(about 64 KiB), then nil. Every field is checked and every file opened
before the first chunk exists; a bad field raises an error naming it.
]]
function M.compose(msg)
  local src, err = build(msg)
  if not src then error(err, 2) end
  return src
end

function M.compose_string(msg)
  local src, err = build(msg)
  if not src then error(err, 2) end
  local out = {}
  for chunk in src do out[#out + 1] = chunk end
  return concat(out)
end

return M
