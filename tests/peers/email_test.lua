-- Python's email as the reader and writer on the other side of morvmime:
-- it parses what compose makes (policies default and compat32), the header
-- words go both ways, and the layer's decoders give back the payloads of
-- messages Python wrote, stored with LF and with CRLF.
--
-- "Byte for byte" means: attachments and the subject come back exactly;
-- a text or HTML body comes back as the layer documents it, with its line
-- breaks normalised to CRLF (a lone CR, a lone LF, CRLF and LF CR each
-- become one CRLF), every other byte exact.
local S = dofile("tests/peers/peer_support.lua")
local morvmime = require "morvmime"

local seed = S.seed()
local dir = S.scratch()
teardown(function() S.remove(dir) end)

local function random_bytes(n)
  local t = {}
  for i = 1, n do t[i] = string.char(math.random(0, 255)) end
  return table.concat(t)
end

-- Texts with what breaks naive mail code: long lines, trailing blanks,
-- lone CR and LF, lines starting with "." and "From ", NUL, 8-bit bytes.
local function random_text(size)
  local pieces = { "word ", "w\195\182rd ", "\230\151\165\230\156\172 ", " ", "\t", " \r\n", "\t\n",
    "\r\n", "\n", "\r", "\n\r", "\r\n.", "\r\n..", "\n.\n", "\r\nFrom here", "\nFrom ",
    "=", "=41", "=\r\n", "\0", "\255\254", "--", "=_", string.rep("x", 200), string.rep("\195\188", 60) }
  local t, n = {}, 0
  while n < size do
    local p = pieces[math.random(#pieces)]
    if math.random(8) == 1 then p = random_bytes(math.random(1, 5)) end
    t[#t + 1] = p
    n = n + #p
  end
  return table.concat(t)
end

local function from_file(path, data)
  S.spit(path, data)
  return path
end

local MiB = random_bytes(1024 * 1024)
local subject = "Gr\195\188\195\159e \226\128\147 \230\151\165\230\156\172\232\170\158 \226\156\147 "
  .. "ein Betreff, lang genug, um ihn falten zu m\195\188ssen: " .. string.rep("\195\164", 30)
local names = {
  "\195\156bersicht 2026.pdf",
  "\230\151\165\230\156\172\232\170\158\227\129\174\233\149\183\227\129\132\227\131\149\227\130\161"
    .. "\227\130\164\227\131\171\229\144\141\227\129\167\227\129\153-" .. string.rep("\195\169", 40) .. ".txt",
  "na\195\175ve r\195\169sum\195\169.tar.gz",
  'a "quoted" name; x=1.bin',
  "plain.bin",
}

-- The messages: each kind of structure, with random bodies and attachments.
local function cases()
  local list = {}
  local function attachments(k)
    local a = {
      { filename = names[1], data = "" },                                         -- empty
      { filename = names[2], data = random_bytes(1) },                            -- one byte
      { filename = names[3], path = from_file(dir .. "/big" .. k, MiB) },          -- 1 MiB, from a file
      { filename = names[4], data = random_bytes(math.random(0, 3000)), content_type = "application/octet-stream" },
      { filename = names[5], data = random_text(2000), encoding = "quoted-printable" },
    }
    return a
  end
  list[#list + 1] = { "text", { text = random_text(5000) } }
  list[#list + 1] = { "html", { html = "<p>" .. random_text(3000) .. "</p>" } }
  list[#list + 1] = { "text and html", { text = random_text(4000), html = random_text(4000) } }
  list[#list + 1] = { "text, html and attachments", { text = random_text(3000), html = random_text(100),
    attachments = attachments(1) } }
  list[#list + 1] = { "attachments only", { attachments = attachments(2) } }
  list[#list + 1] = { "empty text", { text = "" } }
  -- The same through the tool: bodies and attachments from files named as
  -- the attachments are (content types from their extensions).
  list[#list + 1] = { "the tool's compose", { text = random_text(3000), html = random_text(500),
    attachments = { { filename = names[1], data = random_bytes(100) }, { filename = names[2], data = "" },
      { filename = names[4], data = random_bytes(5000) } } }, tool = true }
  for _, c in ipairs(list) do
    local m = c[2]
    m.from = "\195\133sa Berg <asa@example.org>"
    m.to = { "bob@example.org", "Cy <cy@example.org>" }
    m.cc = "dee@example.org"
    m.subject = subject
  end
  return list
end

describe("Python's email reads composed messages (seed " .. seed .. ")", function()
  for i, c in ipairs(cases()) do
    local name, msg = c[1], c[2]
    local file = string.format("%s/composed%d.eml", dir, i)
    if c.tool then
      local args = { "compose", "-o", file, "--from", msg.from, "--cc", msg.cc, "--subject", msg.subject,
        "--text", from_file(dir .. "/body.txt", msg.text), "--html", from_file(dir .. "/body.html", msg.html) }
      for _, to in ipairs(msg.to) do args[#args + 1] = "--to=" .. to end
      for k, a in ipairs(msg.attachments) do
        os.execute("mkdir " .. S.q(dir .. "/att" .. k))
        args[#args + 1] = "--attach=" .. from_file(dir .. "/att" .. k .. "/" .. a.filename, a.data)
      end
      S.morvmime((unpack or table.unpack)(args))
    else
      local f = assert(io.open(file, "wb"))
      for chunk in morvmime.compose(msg) do f:write(chunk) end
      f:close()
    end
    -- The leaves Python should find, in order.
    local want = {}
    if msg.text then want[#want + 1] = { type = "text/plain", payload = morvmime.eol_normalize(msg.text) } end
    if msg.html then want[#want + 1] = { type = "text/html", payload = morvmime.eol_normalize(msg.html) } end
    for _, a in ipairs(msg.attachments or {}) do
      want[#want + 1] = { filename = a.filename, disposition = "attachment", payload = a.data or MiB }
    end
    for _, policy in ipairs { "default", "compat32" } do
      it(name .. ", policy " .. policy, function()
        S.peer(120, "read", file, policy)
        local got = S.result(file .. "." .. policy .. ".lua")
        assert.are.same({}, got.defects)
        assert.are.equal(subject, got.subject)
        if policy == "default" then
          assert.are.equal("\195\133sa Berg <asa@example.org>", got.from)
          assert.are.equal("bob@example.org, Cy <cy@example.org>", got.to)
        end
        local leaves = {}
        for _, p in ipairs(got.parts) do
          if not p.multipart then leaves[#leaves + 1] = p end
        end
        assert.are.equal(#want, #leaves, "number of leaf parts")
        for k, w in ipairs(want) do
          local p = leaves[k]
          assert.are.same({}, p.defects, "defects of part " .. k)
          if w.type then assert.are.equal(w.type, p.type, "type of part " .. k) end
          if w.disposition then assert.are.equal(w.disposition, p.disposition, "part " .. k) end
          if w.filename then assert.are.equal(w.filename, p.filename, "file name of part " .. k) end
          assert.is_true(p.payload == w.payload, "payload of part " .. k .. ": " .. S.diff(p.payload, w.payload))
        end
      end)
    end
  end
end)

describe("header words both ways with Python's email (seed " .. seed .. ")", function()
  local pool = { "Hello", "world", "caf\195\169", "Gr\195\188\195\159e", "\230\151\165\230\156\172\232\170\158",
    "\240\159\152\128", "=?", "?=", "=?utf-8?q?x?=", "a_b", "x=y", "(note)", '"quoted"', "<tag>",
    "Re:", "\226\128\147", string.rep("\195\188", 40), string.rep("long", 25), "q?", "_", "," }
  local values = {}
  for i = 1, 200 do
    local words = {}
    for k = 1, math.random(1, 14) do words[k] = pool[math.random(#pool)] end
    values[i] = table.concat(words, " ")
  end
  values[#values + 1] = subject
  values[#values + 1] = "plain ASCII only"
  local ours = {}
  for i, v in ipairs(values) do ours[i] = morvmime.header_encode(v, { name = "Subject" }) end
  S.spit(dir .. "/values", table.concat(values, "\0") .. "\0")
  S.spit(dir .. "/ours", table.concat(ours, "\0") .. "\0")

  local peer
  local function result()
    if not peer then
      S.peer(120, "headers", dir)
      peer = S.result(dir .. "/peer.lua")
    end
    return peer
  end
  local function unfold(s) return (s:gsub("\r?\n", "")) end

  it("Python decodes ours (compat32 decode_header, policy default)", function()
    local got = result()
    for i, v in ipairs(values) do
      assert.are.equal(v, got.ours_compat32[i], "compat32 on " .. ours[i])
      assert.are.equal(v, got.ours_default[i], "default on " .. ours[i])
    end
  end)

  it("we decode Python's (email.header.Header, policy default folding)", function()
    local got = result()
    for i, v in ipairs(values) do
      assert.are.equal(v, (morvmime.header_decode(unfold(got.theirs_header[i]))), "Header: " .. got.theirs_header[i])
      local d = got.theirs_default[i]
      assert.are.equal(d.reads, (morvmime.header_decode(unfold(d.folded))), "default: " .. d.folded)
    end
  end)
end)

describe("messages written by Python's email, decoded by the layer (seed " .. seed .. ")", function()
  local count = 12
  S.peer(120, "write", dir, tostring(count), tostring(seed))

  -- The leaf bodies of a stored message with their transfer encodings,
  -- split at the boundaries Python used (the parser's job is done elsewhere).
  local function leaves(text, boundaries)
    local head_end = text:find("\r?\n\r?\n")
    if #boundaries == 0 then
      local head = text:sub(1, head_end)
      return { { cte = head:match("[Cc]ontent%-[Tt]ransfer%-[Ee]ncoding:%s*([%w%-]+)"),
        body = text:sub(text:find("\r?\n\r?\n", 1) and select(2, text:find("\r?\n\r?\n", 1)) + 1) } }
    end
    local is_delim = {}
    for _, b in ipairs(boundaries) do is_delim["--" .. b] = "open"; is_delim["--" .. b .. "--"] = "close" end
    local out, start, open = {}, nil, false
    local pos = 1
    while pos <= #text do
      local e = text:find("\n", pos, true) or #text
      local line = text:sub(pos, e):gsub("\r?\n$", "")
      local kind = is_delim[line]
      if kind then
        if start and open then
          local seg = text:sub(start, pos - 1):gsub("\r?\n$", "")
          local _, he = seg:find("\r?\n\r?\n")
          local head = he and seg:sub(1, he) or seg
          if not head:lower():find("content%-type:%s*multipart/") then
            out[#out + 1] = { cte = head:lower():match("content%-transfer%-encoding:%s*([%w%-]+)"),
              body = he and seg:sub(he + 1) or "" }
          end
        end
        start, open = e + 1, kind == "open"
      end
      pos = e + 1
    end
    return out
  end

  for n = 0, count - 1 do
    for _, stored in ipairs { "lf", "crlf" } do
      it(string.format("message %d stored with %s", n, stored:upper()), function()
        local base = string.format("%s/%03d", dir, n)
        local want = S.result(base .. ".lua")
        local got = leaves(S.slurp(base .. "." .. stored .. ".eml"), want.boundaries)
        assert.are.equal(#want.parts, #got, "number of leaf parts")
        for k, w in ipairs(want.parts) do
          local cte = w.cte:lower()
          assert.are.equal(cte, got[k].cte, "encoding of part " .. k)
          if cte == "base64" then
            local body = morvmime.base64_decode(got[k].body)
            assert.is_true(body == w.payload, "part " .. k .. ": " .. S.diff(body, w.payload))
          else
            assert.are.equal("quoted-printable", cte)
            -- The layer's decoder gives CRLF lines, whichever way it was stored.
            local body, expect = morvmime.qp_decode(got[k].body), morvmime.eol_normalize(w.payload)
            assert.is_true(body == expect, "part " .. k .. ": " .. S.diff(body, expect))
          end
        end
      end)
    end
  end
end)

describe("forwarded messages and inline parts, as Python's email reads them", function()
  local forwarded = "From: Old <old@example.org>\nTo: me@example.org\nSubject: the original\n\n"
    .. "Its body.\n.\nFrom here\n"
  local eml = from_file(dir .. "/original.eml", forwarded)
  local eight = "Subject: acht\r\n\r\nS\195\188\195\159 \r\n" .. string.rep("y", 1200) .. "\r\n"
  local png = "\137PNG\r\n\26\n" .. random_bytes(2000)
  local gif = "GIF89a" .. random_bytes(500)
  local html = '<p>Logo: <img src="cid:logo@example.org"> and <img src="cid:dot.gif@example.org"></p>\n'
  local name = "R\195\169sum\195\169 \226\128\147 sehr lange Dateinamen f\195\188r alte Leser, die das k\195\182nnen.txt"
  local cases = {
    -- name, msg, the leaves Python must find: type, cte, payload, and more
    { ".eml as message/rfc822, its LF lines as CRLF", { text = "See below.\n",
        attachments = { { path = eml } } },
      { { "text/plain" }, { "text/plain", payload = morvmime.eol_normalize("Its body.\n.\nFrom here\n"),
          parent = { "message/rfc822", "7bit" }, subject = "the original" } } },
    { "message/rfc822 with 8-bit bytes and a long line, as binary", { attachments = {
        { content_type = "message/rfc822", data = eight } } },
      { { "text/plain", payload = "S\195\188\195\159 \r\n" .. string.rep("y", 1200) .. "\r\n",
          parent = { "message/rfc822", "binary" } } } },
    { "7bit text with LF lines goes with CRLF", { attachments = {
        { filename = "notes.txt", data = "one\ntwo\r\nthree\n", encoding = "7bit",
          content_type = "text/plain; charset=iso-8859-1; format=flowed" } } },
      { { "text/plain", "7bit", payload = "one\r\ntwo\r\nthree\r\n", charset = "iso-8859-1",
          filename = "notes.txt" } } },
    { "text, HTML with two inline images, an attachment", { text = "Plain\n", html = html,
        inline = { { filename = "logo.png", data = png, cid = "logo@example.org" },
          { path = from_file(dir .. "/dot.gif", gif) } },
        attachments = { { filename = name, data = "report" } } },
      { { "text/plain" }, { "text/html" },
        { "image/png", "base64", payload = png, content_id = "<logo@example.org>", disposition = "inline" },
        { "image/gif", "base64", payload = gif, content_id = "<dot.gif@example.org>", disposition = "inline" },
        { "text/plain", "base64", payload = "report", filename = name, name = name } },
      { "multipart/mixed", "multipart/alternative", "text/plain", "multipart/related", "text/html",
        "image/png", "image/gif", "text/plain" } },
    { "HTML and one inline image", { html = html, inline = { { filename = "logo.png", data = png,
        cid = "<logo@example.org>" } } },
      { { "text/html" }, { "image/png", payload = png, content_id = "<logo@example.org>" } },
      { "multipart/related", "text/html", "image/png" } },
  }
  for _, c in ipairs(cases) do
    local msg = c[2]
    msg.from = "Ann <ann@example.org>"
    msg.to = "Zo\195\171 <zoe@example.org>, \"Doe, John\" <john@example.org>"
    msg.reply_to = "Desk <desk@example.org>"
    msg.in_reply_to = "<older@example.org>"
    msg.references = { "<first@example.org>", "<older@example.org>" }
    local file = dir .. "/more-" .. _ .. ".eml"
    S.spit(file, morvmime.compose_string(msg))
    for _, policy in ipairs { "default", "compat32" } do
      it(c[1] .. ", policy " .. policy, function()
        S.peer(120, "read", file, policy)
        local got = S.result(file .. "." .. policy .. ".lua")
        assert.are.same({}, got.defects)
        if policy == "default" then
          assert.are.equal("Zo\195\171 <zoe@example.org>, \"Doe, John\" <john@example.org>", got.to)
        end
        local leaves, types, parents = {}, {}, {}
        for k, p in ipairs(got.parts) do
          types[k] = p.type
          assert.are.same({}, p.defects, "defects of " .. p.type)
          if p.multipart then
            parents[#leaves + 1] = p
          else
            leaves[#leaves + 1] = p
          end
        end
        if c[4] then assert.are.same(c[4], types) end
        -- the leaves, after any message/rfc822 part walked into
        local k = 0
        for _, w in ipairs(c[3]) do
          k = k + 1
          local p = leaves[k]
          assert.is_truthy(p, "leaf " .. k .. " missing")
          assert.are.equal(w[1], p.type, "leaf " .. k)
          if w[2] then assert.are.equal(w[2], p.cte, "leaf " .. k) end
          if w.payload then assert.is_true(p.payload == w.payload, S.diff(p.payload, w.payload)) end
          if w.content_id then
            assert.are.equal("<" .. w.content_id:gsub("^<", ""):gsub(">$", "") .. ">", p.content_id)
          end
          if w.disposition then assert.are.equal(w.disposition, p.disposition) end
          if w.charset then assert.are.equal(w.charset, p.charset) end
          if w.filename then assert.are.equal(w.filename, p.filename) end
          -- name= for older readers: decoded by the default policy, which
          -- notes that RFC 2047 keeps encoded-words out of quoted strings;
          -- no other header of any part has a defect
          if w.name and policy == "default" then assert.are.equal(w.name, p.name) end
          if policy == "default" then
            local left = {}
            for _, d in ipairs(p.header_defects) do
              local expected = w.name and (d == "Content-Type: InvalidHeaderDefect: encoded word inside quoted string"
                or d == "Content-Type: InvalidHeaderDefect: missing trailing whitespace after encoded-word")
              if not expected then left[#left + 1] = d end
            end
            assert.are.same({}, left, "header defects of leaf " .. k)
          end
          if w.subject then
            assert.truthy(S.slurp(file):find("\r\nSubject: " .. w.subject .. "\r\n", 1, true))
          end
          if w.parent then
            local parent = parents[k]
            assert.is_truthy(parent, "no message/rfc822 before leaf " .. k)
            assert.are.equal(w.parent[1], parent.type)
            assert.are.equal(w.parent[2], parent.cte)
          end
        end
        assert.are.equal(k, #leaves, "number of leaves")
      end)
    end
  end
end)
