-- morvmime.message: whole messages from one table, headers (RFC 5322), a
-- text and/or HTML body, attachments, as a source that hands out the
-- message chunk by chunk.
local stream = require "morvmime.stream"
local header = require "morvmime.header"
local util = require "morvmime.util"
local mediatypes = require "morvmime.mediatypes"
local address = require "morvmime.address"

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

local FIELDS = { from = true, sender = true, to = true, cc = true, bcc = true, reply_to = true,
  subject = true, date = true, message_id = true, in_reply_to = true, references = true,
  headers = true, text = true, html = true, attachments = true, inline = true, smtp = true }
local ATTACHMENT_FIELDS = { filename = true, content_type = true, data = true, path = true,
  file = true, encoding = true }
local INLINE_FIELDS = { filename = true, content_type = true, data = true, path = true,
  file = true, cid = true }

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

-- The mailboxes of a string, each written for the field, or nil and the
-- reason (a group is one item, written whole).
function M.mailboxes(s)
  if type(s) ~= "string" then return nil, "not a string but a " .. type(s) end
  local list, err = address.parse(s)
  if not list then return nil, err end
  local out = {}
  for i, item in ipairs(list) do
    local text, why = address.format(item)
    if not text then return nil, why end
    out[i] = text
  end
  return out
end

-- An address field: a string holding a list as RFC 5322 writes it, or a
-- list whose items are such strings or mailboxes { name =, address = }.
-- Everything is parsed and written again in one form; what does not parse
-- is an error naming the field, never passed on as it stands. Returns the
-- field's value, the number of mailboxes and the first one (a table).
local function addresses(v, field, optional, groups)
  if v == nil and optional then return nil, 0 end
  local list = v
  if type(v) == "string" or (type(v) == "table" and v.address ~= nil) then
    list = { v }
  elseif type(v) ~= "table" then
    invalid(field .. " must be a string or a list of strings, got " .. type(v))
  end
  for k in pairs(list) do
    if type(k) ~= "number" or k < 1 or k > #list or k ~= floor(k) then
      invalid(field .. " must be a string or a list of strings, got a table with key " .. tostring(k))
    end
  end
  if #list == 0 then invalid(field .. " is an empty list") end
  local out, count, first = {}, 0, nil
  for i = 1, #list do
    local item = list[i]
    local name = list == v and field .. "[" .. i .. "]" or field
    local items
    if type(item) == "string" then
      check_string(item, name)
      local why
      items, why = address.parse(item, { strict = true, keep_angle = true })
      if not items then invalid(name .. ": " .. why .. " in '" .. item .. "'") end
      if #items == 0 then invalid(name .. " is empty") end
    elseif type(item) == "table" then
      items = { item }
    else
      invalid(name .. " must be a string, got " .. type(item))
    end
    for _, it in ipairs(items) do
      if it.group ~= nil and not groups then
        invalid(name .. ": a group (" .. tostring(it.group) .. ") cannot stand here")
      end
      local text, why = address.format(it, #out == 0 and field or nil)
      if not text then invalid(name .. ": " .. why) end
      out[#out + 1] = text
      local boxes = it.group ~= nil and (it.members or {}) or { it }
      count = count + #boxes
      first = first or boxes[1]
    end
  end
  return concat(out, ", "), count, first
end

-- Message identifiers for In-Reply-To and References: "<a@b> <c@d>" or a
-- list of them.
local function msg_ids(v, field)
  if v == nil then return nil end
  local list = v
  if type(v) == "string" then
    list = {}
    for id in v:gmatch("%S+") do list[#list + 1] = id end
  elseif type(v) ~= "table" then
    invalid(field .. " must be a string or a list of message ids, got " .. type(v))
  end
  if #list == 0 then invalid(field .. " is empty") end
  for i, id in ipairs(list) do
    if type(id) ~= "string" or not id:find("^<[^<>%s]+@[^<>%s]+>$") then
      invalid(field .. " must hold message ids like <left@right>, got " .. tostring(id)
        .. (type(v) == "table" and " at " .. i or ""))
    end
  end
  return concat(list, " ")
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

local function domain_of(first)
  local domain = first and first.address and first.address:match("@([%w%-%.]+)$")
  if not domain or not domain:find("%.") then domain = "morvmime.invalid" end
  return domain
end

local function message_id(first)
  local domain = first and first.address and first.address:match("@([%w%-%.]+)$")
  if not domain or not domain:find("%.") then domain = "morvmime.invalid" end
  return "<" .. format("%x", os.time()) .. "." .. random_hex(20) .. "@" .. domain .. ">"
end

-- Fields compose writes itself; an extra header of the same name would
-- give the message two of them.
local OWN = { from = "from", sender = "sender", to = "to", cc = "cc", bcc = "bcc",
  ["reply-to"] = "reply_to", subject = "subject", date = "date", ["message-id"] = "message_id",
  ["in-reply-to"] = "in_reply_to", references = "references", ["mime-version"] = false }

-- Fields that older callers give in headers: allowed there while the
-- field of msg is not given too.
local OPTIONAL_OWN = { ["reply-to"] = "reply_to", ["in-reply-to"] = "in_reply_to",
  references = "references" }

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

-- A Content-Type as the caller gives it: type/subtype and parameters
-- (token or quoted-string values). Returns the type in lower case and the
-- parameters as a list of { name, value }, or nil and the reason.
local TOKEN = "[%w!#%$%%&'%*%+%-%.%^_`{|}~]"
local function content_type(s)
  local i = 1
  local _, e, mtype = s:find("^%s*(" .. TOKEN .. "+/" .. TOKEN .. "+)%s*", i)
  if not e then return nil, "must be type/subtype, got " end
  if #mtype > 127 then return nil, "has a type longer than 127 characters: " end
  i = e + 1
  local params, seen = {}, {}
  while i <= #s do
    local _, e2, name = s:find("^;%s*(" .. TOKEN .. "+)%s*=%s*", i)
    if not e2 then
      if s:find("^;%s*$", i) then break end
      return nil, "has a malformed parameter at '" .. s:sub(i) .. "': "
    end
    i = e2 + 1
    local value
    if s:byte(i) == 34 then
      local parts, j = {}, i + 1
      while true do
        local k = s:find('[\\"]', j)
        if not k then return nil, "has a quoted value that is not closed: " end
        parts[#parts + 1] = s:sub(j, k - 1)
        if s:byte(k) == 34 then j = k + 1; break end
        parts[#parts + 1] = s:sub(k + 1, k + 1)
        j = k + 2
      end
      value, i = concat(parts), j
    else
      local _, e3 = s:find("^" .. TOKEN .. "+", i)
      if not e3 then return nil, "has parameter " .. name .. " without a value: " end
      value, i = s:sub(i, e3), e3 + 1
    end
    local _, e4 = s:find("^%s*", i)
    i = e4 + 1
    local lower = name:lower()
    if seen[lower] then return nil, "has parameter " .. name .. " twice: " end
    seen[lower] = true
    params[#params + 1] = { lower, value }
  end
  return mtype:lower(), params
end

-- RFC 2046 5.1 and 5.2: a multipart or message entity is written as it is
-- (7bit, 8bit or binary), never Base64 or quoted-printable; message/partial
-- and message/external-body only as 7bit.
local function composite(mtype) return mtype:find("^multipart/") or mtype:find("^message/") end

-- The file name for older readers: a name that is not ASCII goes as RFC
-- 2047 words inside the quoted value of name=, as common mail programs
-- write it beside RFC 2231's filename*; ASCII stays a quoted string.
local function name_param(filename)
  if not filename:find("[^\32-\126]") then
    -- ASCII that holds "=?" would be read as a word: RFC 2231 then
    if filename:find("=?", 1, true) then return header.param_encode("name", filename) end
    return 'name="' .. filename:gsub('[\\"]', "\\%0") .. '"'
  end
  -- B words of at most 75 characters, never splitting a UTF-8 character
  local words, k, n = {}, 1, #filename
  while k <= n do
    local stop = k - 1
    while stop < n do
      local len = util.utf8_span(filename, stop + 1)
      if 12 + 4 * math.ceil((stop + len - k + 1) / 3) > 75 and stop >= k then break end
      stop = stop + len
    end
    words[#words + 1] = "=?utf-8?B?" .. stream.base64_encode(filename:sub(k, stop), { width = 0 }) .. "?="
    k = stop + 1
  end
  return 'name="' .. concat(words, "\r\n ") .. '"'
end

-- What a part written as it is needs, by one pass over its bytes with its
-- line breaks as CRLF: "7bit" (ASCII without NUL, lines of at most 998
-- bytes), "8bit" (also bytes above 127) or "binary". A file is read in
-- blocks and put back where it started.
local function least_encoding(data, start, field, from)
  local eight, binary, nul, run = false, false, false, 0
  local function look(block)
    if not eight and block:find("[\128-\255]") then eight = true end
    if not nul and block:find("%z") then nul, binary = true, true end
    if binary then return end
    local i = 1
    while true do
      local j = block:find("[\r\n]", i)
      run = run + ((j or #block + 1) - i)
      if run > 998 then binary = true; return end
      if not j then return end
      run, i = 0, j + 1
    end
  end
  if type(data) == "string" then
    for i = 1, #data, BLOCK do look(data:sub(i, i + BLOCK - 1)) end
  else
    if not (start and data.seek) then
      invalid(field .. "." .. from .. ": a part written as it is must be a file that can be read twice")
    end
    while true do
      local block = data:read(BLOCK)
      if not block then break end
      look(block)
    end
    if not data:seek("set", start) then
      invalid(field .. "." .. from .. ": a part written as it is must be a file that can be read twice")
    end
  end
  return binary and "binary" or eight and "8bit" or "7bit", eight, nul
end

local RANK = { ["7bit"] = 1, ["8bit"] = 2, binary = 3 }

-- An attachment (disposition "attachment") or an inline part (with cid).
local function attachment_part(a, field, files, inline)
  util.required(a, "table", field, invalid)
  known(a, inline and INLINE_FIELDS or ATTACHMENT_FIELDS, field .. ": ")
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
  local ctype, params = a.content_type, {}
  if ctype == nil then
    ctype = filename and M.content_type_for(filename) or "application/octet-stream"
  else
    check_string(ctype, field .. ".content_type")
    local why
    ctype, why = content_type(ctype)
    if not ctype then invalid(field .. ".content_type " .. why .. a.content_type) end
    params = why
  end
  local is_composite = composite(ctype)
  local enc = a.encoding
  if enc ~= nil and (type(enc) ~= "string" or not ENCODINGS[enc:lower()]) then
    invalid(field .. ".encoding must be base64, quoted-printable, 7bit, 8bit or binary, got "
      .. tostring(enc))
  end
  enc = enc and enc:lower()
  if is_composite and (enc == "base64" or enc == "quoted-printable") then
    invalid(field .. ": " .. ctype .. " is written as it is (7bit, 8bit or binary), never "
      .. enc .. " (RFC 2046)")
  end
  if not enc and not is_composite then enc = "base64" end
  local chosen = enc == nil
  if RANK[enc or "binary"] then
    -- written as it is: the bytes must be what the encoding says
    local least, eight, nul = least_encoding(data, start, field, given[1] or "data")
    if chosen then
      enc = least
    elseif (enc == "7bit" and (eight or nul)) or (enc == "8bit" and nul) then
      invalid(field .. ": the data holds " .. (nul and "NUL bytes" or "8-bit bytes") .. ", not " .. enc)
    end
    if (ctype == "message/partial" or ctype == "message/external-body") and enc ~= "7bit" then
      invalid(field .. ": " .. ctype .. " must be 7bit (RFC 2046 5.2), and the data needs " .. enc)
    end
  end
  local ct = { "Content-Type: " .. ctype }
  local has_name = false
  for _, p in ipairs(params) do
    if p[1] == "name" then has_name = true end
    ct[#ct + 1] = header.param_encode(p[1], p[2])
  end
  local disposition = inline and "inline" or "attachment"
  local cd = "Content-Disposition: " .. disposition
  if filename then
    if not has_name then ct[#ct + 1] = name_param(filename) end
    cd = cd .. ";\r\n " .. header.param_encode("filename", filename)
  end
  local headers = { concat(ct, ";\r\n "), cd, "Content-Transfer-Encoding: " .. enc }
  if inline then
    local cid = check_string(a.cid, field .. ".cid", true)
    if cid then
      cid = cid:match("^<(.*)>$") or cid
      if not cid:find("^[^<>%s\\\"%(%),;:%[%]@]+@[^<>%s\\\"%(%),;:%[%]@]+$") then
        invalid(field .. ".cid must look like left@right, got " .. a.cid)
      end
    end
    headers[#headers + 1] = cid or false  -- filled in by prepare when missing
  end
  local encoder
  if enc == "base64" then
    encoder = stream.base64_encoder
  elseif enc == "quoted-printable" then
    encoder = function() return stream.qp_encoder{ binary = true } end
  elseif enc == "7bit" or enc == "8bit" or (is_composite and chosen) then
    -- lines written as they are end in CRLF (RFC 5322 2.3, RFC 2046 5.2.1);
    -- binary given by the caller stays byte for byte
    encoder = stream.eol_normalizer
  end
  return { headers = headers, data = data, encoder = encoder,
    raw = RANK[enc] ~= nil, start = start, from = given[1], filename = filename }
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
  for _, f in ipairs { { "reply_to", "Reply-To" }, { "to", "To" }, { "cc", "Cc" }, { "bcc", "Bcc" } } do
    -- Bcc stays in what compose writes (a copy to keep, or to send):
    -- morvmime.smtp takes its recipients and leaves the field out
    local value = addresses(msg[f[1]], f[1], true, true)
    if value then field(f[2], value) end
  end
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
  local irt = msg_ids(msg.in_reply_to, "in_reply_to")
  if irt then field("In-Reply-To", irt) end
  local refs = msg_ids(msg.references, "references")
  if refs then field("References", refs) end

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
      local given_too = OPTIONAL_OWN[lower] and msg[OPTIONAL_OWN[lower]] ~= nil
      if (OWN[lower] ~= nil and not OPTIONAL_OWN[lower]) or given_too or lower:find("^content%-") then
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

  -- Inline parts (images the HTML shows by cid:) go with the HTML in
  -- multipart/related (RFC 2387), which stands where the HTML would.
  local inline = msg.inline or {}
  if type(inline) ~= "table" then invalid("inline must be a list, got " .. type(inline)) end
  local related = {}
  for i, a in ipairs(inline) do
    local name = "inline[" .. i .. "]"
    local p = attachment_part(a, name, files, true)
    local h = p.headers
    if not h[#h] then
      -- the file's name at the author's domain, so that the HTML can say
      -- cid:logo.png@example.org
      local left = (p.filename or ("part" .. i)):gsub("[^%w!#%$%%&'%*%+%-/=%?%^_`{|}~%.]", "_")
      h[#h] = left .. "@" .. domain_of(first)
    end
    h[#h] = "Content-ID: <" .. h[#h] .. ">"
    related[i] = p
    if p.raw then raws[#raws + 1] = { data = p.data, field = name, start = p.start, from = p.from } end
  end
  if #related > 0 and not html then invalid("inline parts need html to show them") end

  local body
  local function html_part()
    local h = text_part(html, "html")
    if #related == 0 then return h end
    table.insert(related, 1, h)
    local node = multipart("related", related)
    node.params = ';\r\n type="text/html"'
    return node
  end
  if text and html then
    body = multipart("alternative", { text_part(text, "plain"), html_part() })
  elseif html then
    body = html_part()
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
-- `direct(data)` may write a Base64 body read from the file data itself,
-- in order after what `put` was given, and returns whether it did.
local function writer(lines, tree, put, direct)
  local function entity(node, head)
    if node.parts then
      head[#head + 1] = "Content-Type: multipart/" .. node.subtype .. (node.params or "")
        .. ";\r\n boundary=\"" .. node.boundary .. "\""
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
    if node.encoder == stream.base64_encoder and type(data) ~= "string" and direct(data) then
      data:close()
      return
    end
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

local function source(lines, tree, smtp, files, base64_body)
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
    -- A body written past this source must follow every chunk before it,
    -- and SMTP data goes through its encoder, which sees every byte.
    local function direct(data)
      if not base64_body or out then return false end
      flush()
      return base64_body(data)
    end
    writer(lines, tree, put, direct)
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

local function build(msg, base64_body)
  local files = {}
  local ok, lines, tree, smtp = pcall(prepare, msg, files)
  if not ok then
    for _, f in ipairs(files) do pcall(f.close, f) end
    if getmetatable(lines) == Invalid then return nil, "compose: " .. lines.msg end
    error(lines, 0)
  end
  return source(lines, tree, smtp, files, base64_body)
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

--[[
compose_direct(msg, base64_body) -> a source as compose gives, for a
caller that can write a Base64 body faster than the source would hand it
over (the tool, through morvmime_sys): base64_body(file) is called with a
part's file where its body is due, after every chunk before it was taken,
and either writes the whole body as base64_encoder{} would (lines of 76,
each ending CRLF) and returns true, or returns false having read nothing.
]]
function M.compose_direct(msg, base64_body)
  if type(base64_body) ~= "function" then
    error("compose_direct: argument 2 must be a function, got " .. type(base64_body), 2)
  end
  local src, err = build(msg, base64_body)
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
