-- compose: the shape of the message, its headers, its line lengths, bodies
-- and attachments read back, SMTP data, boundaries, and the errors raised
-- before any output. Python's email reading these messages is a peer test.
local morvmime = require "morvmime"
local message = require "morvmime.message"

local FROM = "Ann Example <ann@example.org>"

-- A reader for what compose writes, just enough to take it apart again:
-- returns { headers = {lower-case name = unfolded value}, body =, parts = }.
local function esc(s) return (s:gsub("%p", "%%%0")) end

local function read_entity(raw)
  local head, body = raw:match("^(.-)\r\n\r\n(.*)$")
  assert(head, "no blank line after the headers")
  local headers, order = {}, {}
  for line in (head:gsub("\r\n([ \t])", "%1") .. "\r\n"):gmatch("(.-)\r\n") do
    local name, value = line:match("^([^:]+): ?(.*)$")
    assert(name, "not a header line: " .. line)
    headers[name:lower()] = value
    order[#order + 1] = name
  end
  local e = { headers = headers, order = order }
  local ctype = headers["content-type"] or "text/plain"
  local boundary = ctype:match('^multipart/.-boundary="([^"]+)"')
  if boundary then
    local b = esc(boundary)
    local inner = body:match("^%-%-" .. b .. "\r\n(.*)\r\n%-%-" .. b .. "%-%-\r\n$")
    assert(inner, "multipart body not framed by its boundary")
    e.parts = {}
    local pos = 1
    while true do
      local s, f = inner:find("\r\n--" .. boundary .. "\r\n", pos, true)
      e.parts[#e.parts + 1] = read_entity(inner:sub(pos, (s or 0) - 1))
      if not s then break end
      pos = f + 1
    end
  else
    local cte = headers["content-transfer-encoding"] or "7bit"
    if cte == "base64" then
      e.body = morvmime.base64_decode(body)
    elseif cte == "quoted-printable" then
      e.body = morvmime.qp_decode(body)
    else
      e.body = body
    end
    e.cte = cte
  end
  return e
end

local function unpercent(s)
  return (s:gsub("%%(%x%x)", function(h) return string.char(tonumber(h, 16)) end))
end

-- the value of a parameter, in whichever form param_encode wrote it
local function param(value, name)
  local q = value:match(";%s*" .. name .. '="(.-[^\\]?)"')
  if q then return (q:gsub("\\(.)", "%1")) end
  local ext = value:match(";%s*" .. name .. "%*=utf%-8''([^;%s]*)")
  if ext then return unpercent(ext) end
  local pieces = {}
  for i, v in value:gmatch(";%s*" .. name .. "%*(%d+)%*=([^;%s]*)") do
    pieces[tonumber(i) + 1] = v
  end
  if #pieces == 0 then return nil end
  return unpercent(table.concat(pieces):gsub("^utf%-8''", ""))
end

local function collect(src)
  local out, sizes = {}, {}
  while true do
    local chunk = src()
    if chunk == nil then break end
    assert.are.equal("string", type(chunk))
    out[#out + 1] = chunk
    sizes[#sizes + 1] = #chunk
  end
  return table.concat(out), sizes
end

-- every line ends in CRLF and has at most 78 characters
local function check_lines(raw, where)
  assert.are.equal("\r\n", raw:sub(-2), where .. ": ends without CRLF")
  local n = 0
  for line in raw:gmatch("(.-)\r\n") do
    n = n + 1
    assert.is_nil(line:find("[\r\n]"), where .. ": bare CR or LF in line " .. n)
    assert.is_true(#line <= 78, where .. (": line %d has %d characters"):format(n, #line))
  end
end

local function shape(e)
  local t = (e.headers["content-type"] or ""):match("^[^;]+")
  if not e.parts then return t end
  local inner = {}
  for i, p in ipairs(e.parts) do inner[i] = shape(p) end
  return t .. "[" .. table.concat(inner, ",") .. "]"
end

local function write_file(data)
  local path = os.tmpname()
  local f = assert(io.open(path, "wb"))
  f:write(data)
  f:close()
  return path
end

describe("compose", function()
  it("chooses the structure from the bodies and attachments", function()
    local att = { filename = "a.bin", data = "\0\1" }
    for _, c in ipairs{
      { {}, "text/plain" },
      { { text = "hi\n" }, "text/plain" },
      { { html = "<p>hi</p>\n" }, "text/html" },
      { { text = "hi\n", html = "<p>hi</p>\n" }, "multipart/alternative[text/plain,text/html]" },
      { { text = "hi\n", attachments = { att } }, "multipart/mixed[text/plain,application/octet-stream]" },
      { { attachments = { att, att } },
        "multipart/mixed[application/octet-stream,application/octet-stream]" },
      { { text = "hi\n", html = "<p>hi</p>\n", attachments = { att } },
        "multipart/mixed[multipart/alternative[text/plain,text/html],application/octet-stream]" },
    } do
      local msg = c[1]
      msg.from = FROM
      local raw = morvmime.compose_string(msg)
      check_lines(raw, c[2])
      local e = read_entity(raw)
      assert.are.equal(c[2], shape(e))
      assert.are.equal("1.0", e.headers["mime-version"])
    end
  end)

  it("writes the header fields, encoding only display names and the subject", function()
    local raw = morvmime.compose_string{
      from = "J\195\182rg M\195\188ller <joerg@example.org>",
      to = { "bob@example.org", "Dr. Who <who@example.org>", '"Smith, J" <j@example.org>' },
      cc = "<carol@example.org>",
      subject = "Gr\195\188\195\159e",
      date = "Mon, 21 Dec 2026 10:00:00 +0100",
      message_id = "<abc.123@example.org>",
      headers = { { "X-Mailer", "morvmime" }, { "X-Note", "sch\195\182n" } },
      text = "x\n",
    }
    local e = read_entity(raw)
    local h = e.headers
    assert.are.equal("=?utf-8?B?SsO2cmcgTcO8bGxlcg==?= <joerg@example.org>", h.from)
    assert.are.equal('bob@example.org, "Dr. Who" <who@example.org>, "Smith, J" <j@example.org>', h.to)
    assert.are.equal("<carol@example.org>", h.cc)
    assert.are.equal("Gr\195\188\195\159e", (morvmime.header_decode(h.subject)))
    assert.are.equal("Mon, 21 Dec 2026 10:00:00 +0100", h.date)
    assert.are.equal("<abc.123@example.org>", h["message-id"])
    assert.are.equal("morvmime", h["x-mailer"])
    assert.are.equal("sch\195\182n", (morvmime.header_decode(h["x-note"])))
    assert.are.same({ "From", "To", "Cc", "Subject", "Date", "Message-ID", "X-Mailer", "X-Note",
      "MIME-Version", "Content-Type", "Content-Transfer-Encoding" }, e.order)
  end)

  it("fills in Date and a fresh Message-ID", function()
    local a = read_entity(morvmime.compose_string{ from = "ann@example.org" }).headers
    local b = read_entity(morvmime.compose_string{ from = FROM }).headers
    assert.is_truthy(a.date:find("^%u%l%l, %d%d %u%l%l %d%d%d%d %d%d:%d%d:%d%d %+0000$"), a.date)
    assert.is_truthy(a["message-id"]:find("^<[%w%.]+@example%.org>$"), a["message-id"])
    assert.are_not.equal(a["message-id"], b["message-id"])
  end)

  it("folds long address lists and subjects within 78 characters", function()
    local to = {}
    for i = 1, 12 do to[i] = ("P\195\169rson %d <person%d@example.org>"):format(i, i) end
    local subject = ("Ein ziemlich langer Betreff mit \195\156mlauten "):rep(4)
    local refs = {}
    for i = 1, 8 do refs[i] = ("<%d.message.id@mail.example.org>"):format(i) end
    refs = table.concat(refs, " ")
    local raw = morvmime.compose_string{ from = FROM, to = to, subject = subject, text = "x\n",
      headers = { { "References", refs } } }
    check_lines(raw, "folded")
    local h = read_entity(raw).headers
    assert.are.equal(subject, (morvmime.header_decode(h.subject)))
    -- an ASCII extra field is folded, never encoded: it may be structured
    assert.are.equal(refs, h.references)
    local decoded = morvmime.header_decode(h.to)
    for i = 1, 12 do
      assert.is_truthy(decoded:find(("P\195\169rson %d <person%d@example.org>"):format(i, i), 1, true))
    end
  end)

  it("gives back every body and attachment, in lines of at most 78", function()
    math.randomseed(5322)
    local function bytes(n)
      local t = {}
      for i = 1, n do t[i] = string.char(math.random(0, 255)) end
      return table.concat(t)
    end
    local texts = { "", "plain ASCII\n", "no final break", "caf\195\169\r\n", ". a dot\n.\nFrom here\n",
      "trailing blanks \t\nand\r\nlone\rCR and LF\n" .. ("long "):rep(40) .. "\n\0\255" }
    for i = 1, 10 do texts[#texts + 1] = bytes(math.random(0, 300)) end
    local datas = { "", "x", bytes(3), bytes(100000), bytes(65536 * 2 + 1) }
    for round, text in ipairs(texts) do
      local data = datas[(round - 1) % #datas + 1]
      local html = "<p>" .. texts[#texts - round + 1] .. "</p>"
      local raw = morvmime.compose_string{
        from = FROM, subject = "round " .. round, text = text, html = html,
        attachments = {
          { filename = "d\195\162ta " .. round .. ".bin", data = data },
          { filename = "q.txt", data = data, encoding = "quoted-printable" },
        },
      }
      check_lines(raw, "round " .. round)
      local e = read_entity(raw)
      local alt, a1, a2 = e.parts[1], e.parts[2], e.parts[3]
      assert.are.equal(morvmime.eol_normalize(text), alt.parts[1].body)
      assert.are.equal(morvmime.eol_normalize(html), alt.parts[2].body)
      assert.are.equal(data, a1.body)
      assert.are.equal(data, a2.body)
      assert.are.equal("d\195\162ta " .. round .. ".bin",
        param(a1.headers["content-disposition"], "filename"))
      -- name= for older readers: RFC 2047 words inside the quotes
      local name = param(a1.headers["content-type"], "name")
      assert.truthy(name:find("^=%?utf%-8%?B%?"), name)
      assert.are.equal("d\195\162ta " .. round .. ".bin", (morvmime.header_decode(name)))
    end
  end)

  it("sends short-lined ASCII text as 7bit, anything else as quoted-printable", function()
    for _, c in ipairs{
      { "hello\nworld\n", "7bit" },
      { "", "7bit" },
      { "no final break", "quoted-printable" },
      { "blank at the end \n", "quoted-printable" },
      { ("x"):rep(77) .. "\n", "quoted-printable" },
      { ("x"):rep(76) .. "\n", "7bit" },
      { "caf\195\169\n", "quoted-printable" },
      { "nul\0\n", "quoted-printable" },
      { "--=_looks like ours\n", "quoted-printable" },
    } do
      local e = read_entity(morvmime.compose_string{ from = FROM, text = c[1] })
      assert.are.equal(c[2], e.cte, ("%q"):format(c[1]))
      assert.are.equal(morvmime.eol_normalize(c[1]), e.body)
    end
  end)

  it("reads attachments from files, in blocks, with constant memory", function()
    local data = ("0123456789abcdef"):rep(8 * 65536)  -- 8 MiB
    local path = write_file(data)
    data = nil
    collectgarbage()
    local base = collectgarbage("count")
    local src = morvmime.compose{ from = FROM, text = "see attached\n",
      attachments = { { path = path } } }
    local peak, n, got = 0, 0, 0
    -- decode on the fly, keeping only a count, so the test holds no copy;
    -- the Base64 text ends at the first "-" (of the closing delimiter)
    local s = morvmime.base64_decoder()
    local in_body, done, tail = false, false, ""
    while true do
      local chunk = src()
      if not chunk then break end
      n = n + 1
      assert.is_true(#chunk <= 2 * 65536, "chunk of " .. #chunk)
      if n % 16 == 0 then
        -- what is still held, not the garbage the collector has yet to take
        collectgarbage()
        local kb = collectgarbage("count")
        if kb > peak then peak = kb end
      end
      if not in_body then
        local window = tail .. chunk
        local s2, e2 = window:find("Content-Transfer-Encoding: base64\r\n\r\n", 1, true)
        if s2 then in_body, chunk = true, window:sub(e2 + 1) else tail = window:sub(-60) end
      end
      if in_body and not done then
        local dash = chunk:find("-", 1, true)
        if dash then chunk, done = chunk:sub(1, dash - 1), true end
        got = got + #s:update(chunk)
      end
    end
    got = got + #s:finish()
    os.remove(path)
    assert.is_nil(src())
    assert.is_true(n > 100)
    assert.are.equal(8 * 1048576, got)
    assert.is_true(peak - base < 2048, ("heap grew by %d KiB"):format(math.floor(peak - base)))
  end)

  it("takes the file name and content type from the path", function()
    local path = write_file("%PDF-1.4\n")
    local e = read_entity(morvmime.compose_string{ from = FROM,
      attachments = { { path = path } } })
    os.remove(path)
    local a = e.parts[1]
    local name = path:match("([^/\\]*)$")
    assert.are.equal(name, param(a.headers["content-disposition"], "filename"))
    assert.are.equal("%PDF-1.4\n", a.body)
  end)

  it("writes pre-encoded attachments as they are, with a boundary they do not hold", function()
    message.seed(42)
    local first = read_entity(morvmime.compose_string{ from = FROM,
      attachments = { { data = "x" } } }).headers["content-type"]:match('boundary="(.-)"')
    -- the same draw again, with the boundary it gives inside a raw part
    local data = "line\r\n--" .. first .. "\r\nbinary \0\r\n\255 bytes\n"
    message.seed(42)
    local raw = morvmime.compose_string{ from = FROM, attachments = {
      { filename = "m.eml", data = data, encoding = "binary", content_type = "message/rfc822" },
      { filename = "long.txt", data = ("y"):rep(200) .. "\r\n", encoding = "7bit" },
    } }
    local e = read_entity(raw)
    local boundary = e.headers["content-type"]:match('boundary="(.-)"')
    assert.are_not.equal(first, boundary)
    assert.are.equal(data, e.parts[1].body)
    assert.are.equal("binary", e.parts[1].cte)
    assert.are.equal("message/rfc822", e.parts[1].headers["content-type"]:match("^[^;]+"))
    assert.are.equal(("y"):rep(200) .. "\r\n", e.parts[2].body)
    -- the same for a file, which is searched in blocks
    local path = write_file(("z"):rep(65536 - 10) .. "--" .. first .. "--\r\n")
    message.seed(42)
    e = read_entity(morvmime.compose_string{ from = FROM,
      attachments = { { path = path, encoding = "8bit" } } })
    os.remove(path)
    assert.are_not.equal(first, e.headers["content-type"]:match('boundary="(.-)"'))
  end)

  it("makes SMTP data that a server reads back to the message", function()
    local msg = { from = FROM, subject = "dots", date = "Tue, 22 Dec 2026 10:00:00 +0000",
      message_id = "<dots@example.org>", text = ".\n..leading dots\n.\r\nend",
      attachments = { { filename = ".hidden", data = "." } } }
    message.seed(25)
    local plain = morvmime.compose_string(msg)
    msg.smtp = true
    message.seed(25)
    local data = morvmime.compose_string(msg)
    assert.are.equal("\r\n.\r\n", data:sub(-5))
    assert.is_nil(data:sub(1, -4):find("\r\n%.\r\n"), "end-of-data line inside")
    local body, ended = morvmime.smtp_decode(data)
    assert.is_true(ended)
    assert.are.equal(plain, body)
  end)

  it("returns nil at the end, and again after it", function()
    local src = morvmime.compose{ from = FROM, text = "x\n" }
    local raw = collect(src)
    assert.is_truthy(raw:find("\r\n\r\nx\r\n$"))
    assert.is_nil(src())
    assert.is_nil(src())
  end)

  it("writes several mailboxes as given, and several authors only with a sender", function()
    for _, c in ipairs {
      -- from, sender, to: the From, Sender and To fields
      { "Bob <a@b.example>, Eve <e@v.example>", "Eve <e@v.example>", "Cy <c@y.example>, d@y.example",
        "Bob <a@b.example>, Eve <e@v.example>", "Eve <e@v.example>", "Cy <c@y.example>, d@y.example" },
      { { "a@b.example", '"Doe, Eve" <e@v.example>' }, "e@v.example", { "x@y.example, z@y.example" },
        'a@b.example, "Doe, Eve" <e@v.example>', "e@v.example", "x@y.example, z@y.example" },
      -- a comma inside a comment separates nothing; the comment is dropped
      -- as Python's headerregistry drops it
      { '"Doe, John" <j@d.example>', nil, '"a, b" <a@b.example>, (c, d) c@d.example',
        '"Doe, John" <j@d.example>', nil, '"a, b" <a@b.example>, c@d.example' },
      { "J\195\182rg <j@x.example>, Ann <ann@x.example>", "Ann <ann@x.example>", nil,
        "=?utf-8?B?SsO2cmc=?= <j@x.example>, Ann <ann@x.example>", "Ann <ann@x.example>", nil },
    } do
      local h = read_entity(morvmime.compose_string{ from = c[1], sender = c[2], to = c[3] }).headers
      assert.are.same({ c[4], c[5], c[6] }, { h.from, h.sender, h.to })
    end
  end)

  it("reads an open file once, from where it stands, and closes it", function()
    local data = ("0123456789"):rep(20000)
    local path = write_file("skipped" .. data)
    -- a pipe, which can be read only once
    local pipe = assert(io.popen("cat " .. path))
    assert.are.equal("skipped", pipe:read(7))
    local e = read_entity(morvmime.compose_string{ from = FROM,
      attachments = { { file = pipe, filename = "from a pipe.txt" } } })
    assert.are.equal(data, e.parts[1].body)
    assert.are.equal("from a pipe.txt", param(e.parts[1].headers["content-disposition"], "filename"))
    assert.are.equal("closed file", io.type(pipe))
    -- a file written as it is is read twice (for the boundary), from where it stood
    local f = assert(io.open(path, "rb"))
    f:seek("set", 7)
    e = read_entity(morvmime.compose_string{ from = FROM,
      attachments = { { file = f, encoding = "8bit" } } })
    assert.are.equal(data, e.parts[1].body)
    assert.is_nil(e.parts[1].headers["content-disposition"]:find("name"))
    os.remove(path)
  end)

  it("writes names that look like encoded-words in the RFC 2231 form", function()
    for _, name in ipairs { "=?utf-8?q?evil?=.txt", "a=?b", "=?=" } do
      local e = read_entity(morvmime.compose_string{ from = FROM,
        attachments = { { filename = name, data = "x" } } })
      local cd = e.parts[1].headers["content-disposition"]
      assert.is_nil(cd:find('filename="', 1, true), cd)
      assert.are.equal(name, param(cd, "filename"))
      assert.are.equal(name, morvmime.parse.string(morvmime.compose_string{ from = FROM,
        attachments = { { filename = name, data = "x" } } }).children[1].filename)
    end
  end)

  it("names a file by the last component of its path, split where the platform splits", function()
    local windows = package.config:sub(1, 1) == "\\"
    for _, c in ipairs {
      { "dir/q\"uote\\.txt", windows and ".txt" or "q\"uote\\.txt" },
      { "a\\b\\c.txt", windows and "c.txt" or "a\\b\\c.txt" },
      { "C:x.txt", windows and "x.txt" or "C:x.txt" },
      { "/abs/path/name", "name" },
    } do
      assert.are.equal(c[2], message.basename(c[1]), c[1])
    end
  end)

  -- A run of blanks inside an address, the subject and an extra field, at
  -- two lengths: the CPU time must grow with the length, not its square.
  it("takes time linear in the length of blank runs in its fields", function()
    local function cost(n)
      local blanks = ("a" .. (" "):rep(n) .. "b")
      local t0 = os.clock()
      for _ = 1, 3 do
        local h = read_entity(morvmime.compose_string{ from = blanks .. " <x@y.example>  ",
          subject = blanks, headers = { { "X-Blanks", blanks } } }).headers
        assert.are.equal(blanks, h["x-blanks"])
      end
      return os.clock() - t0
    end
    cost(500) -- warm up
    local small, large = cost(4000), cost(16000)
    assert.is_true(large < 8 * small + 0.01, ("4000 blanks: %.3f s, 16000 blanks: %.3f s"):format(small, large))
  end)

  it("raises an error naming the field, before any output", function()
    local good = write_file("ok")
    local missing = good .. ".missing"
    for _, c in ipairs{
      { "x", "msg must be a table, got string" },
      { {}, "from is missing" },
      { { from = FROM, subject = "a\r\nBcc: x" }, "subject contains a CR or LF" },
      { { from = FROM, subject = 1 }, "subject must be a string, got number" },
      { { from = FROM, to = 5 }, "to must be a string or a list of strings, got number" },
      { { from = FROM, to = { "a@example.org", 5 } }, "to[2] must be a string, got number" },
      { { from = FROM, to = { "a@example.org", "b@x\nBcc: y" } }, "to[2] contains a CR or LF" },
      { { from = FROM, cc = {} }, "cc is an empty list" },
      { { from = FROM, cc = { x = "a@example.org" } },
        "cc must be a string or a list of strings, got a table with key x" },
      { { from = { FROM, bad = 1 } },
        "from must be a string or a list of strings, got a table with key bad" },
      { { from = "x\r" }, "from contains a CR or LF" },
      { { from = FROM, date = "now\n" }, "date contains a CR or LF" },
      { { from = FROM, message_id = "abc" }, "message_id must look like <left@right>, got abc" },
      { { from = FROM, headers = { { "X-A", "b\nc" } } }, "headers[1] value (X-A) contains a CR or LF" },
      { { from = FROM, headers = { { "X A", "b" } } },
        "headers[1] name must be a header field name, got X A" },
      { { from = FROM, headers = { { "subject", "b" } } },
        "headers[1]: subject is written by compose (use msg.subject)" },
      { { from = FROM, headers = { { "Content-Type", "text/html" } } },
        "headers[1]: Content-Type is written by compose" },
      { { from = FROM, text = {} }, "text must be a string, got table" },
      { { from = FROM, smtp = "yes" }, "smtp must be a boolean, got string" },
      { { from = FROM, attachment = {} }, "unknown field attachment" },
      { { from = FROM, attachments = { { path = good }, { path = missing } } },
        "attachments[2].path: cannot open " .. missing },
      { { from = FROM, attachments = { { path = "." } } },
        "attachments[1].path: cannot read .: " },
      { { from = FROM, attachments = { { data = "x", path = good } } },
        "attachments[1] has both data and path" },
      { { from = FROM, attachments = { {} } }, "attachments[1].data must be a string, got nil" },
      { { from = FROM, attachments = { { data = "x", filename = "a\nb" } } },
        "attachments[1].filename contains a CR or LF" },
      { { from = FROM, attachments = { { data = "x", encoding = "uuencode" } } },
        "attachments[1].encoding must be base64, quoted-printable, 7bit, 8bit or binary, got uuencode" },
      { { from = FROM, attachments = { { data = "x", content_type = "text" } } },
        "attachments[1].content_type must be type/subtype, got text" },
      { { from = FROM, attachments = { { data = "x", name = "a" } } },
        "attachments[1]: unknown field name" },
      { { from = "Bob <a@b.example>, Eve <e@v.example>" },
        "from has 2 mailboxes: give the one who sends it as sender" },
      { { from = { "a@b.example", "e@v.example" } }, "from has 2 mailboxes" },
      { { from = FROM, sender = "a@b.example, e@v.example" }, "sender must be one mailbox, got 2" },
      { { from = "Bob <a@b.example> <e@v.example>" }, "from: 'Bob <a@b.example> <e@v.example>' is not one mailbox" },
      { { from = FROM, to = { "a@b.example", '"x <y@z.example>' } }, "to[2]: a quoted string is not closed" },
      { { from = FROM, cc = "<a@b.example" }, "cc: an angle bracket is not closed" },
      { { from = FROM, to = "a@b.example,,c@d.example" }, "to: an empty mailbox" },
      { { from = FROM, headers = { { "Sender", "x@y.example" } } },
        "headers[1]: Sender is written by compose (use msg.sender)" },
      { { from = FROM, attachments = { { file = 5 } } }, "attachments[1].file must be an open file, got number" },
      { { from = FROM, attachments = { { file = io.stdin, path = good } } },
        "attachments[1] has both path and file" },
      { { from = FROM, attachments = { { file = { read = function() end }, encoding = "binary" } } },
        "attachments[1].file: a part written as it is must be a file that can be read twice" },
    } do
      for _, f in ipairs{ morvmime.compose, morvmime.compose_string } do
        local ok, err = pcall(function() local r = f(c[1]); return r end)  -- no tail call: it would hide the line
        assert.is_false(ok, c[2])
        -- the message points at the caller's line
        local where, text = tostring(err):match("^(.-message_test%.lua:%d+): (.*)$")
        assert.is_truthy(where, tostring(err))
        assert.is_truthy(text:find("^compose: " .. esc(c[2])), text)
      end
    end
    os.remove(good)
  end)
end)

describe("content_type_for", function()
  it("knows common extensions in any case and defaults to octet-stream", function()
    for _, c in ipairs{
      { "a.txt", "text/plain" }, { "REPORT.PDF", "application/pdf" }, { "x.tar.gz", "application/gzip" },
      { "photo.JPeG", "image/jpeg" }, { "page.htm", "text/html" }, { "noext", "application/octet-stream" },
      { "dir.d/file", "application/octet-stream" }, { ".bashrc", "application/octet-stream" },
      { "archive.unknown", "application/octet-stream" },
      { "sheet.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet" },
    } do
      assert.are.equal(c[2], morvmime.content_type_for(c[1]), c[1])
    end
    assert.has_error(function() morvmime.content_type_for(nil) end,
      "content_type_for: filename must be a string, got nil")
  end)
end)
