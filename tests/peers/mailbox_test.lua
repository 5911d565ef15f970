-- Python as the other side of mailboxes, charsets and uuencode: its
-- mailbox writes the mbox files and Maildir folders read here, its email
-- (policy default) reads the headers, names and text bodies that the layer
-- converts to UTF-8, and binascii.b2a_uu makes the uuencoded data.
local S = dofile("tests/peers/peer_support.lua")
local mailbox = require "morvmime.mailbox"
local parse = require "morvmime.parse"
local charset = require "morvmime.charset"
local extract = require "morvmime.extract"
local morvmime = require "morvmime"
local mime = require "morvostrandmime"

local dir = S.scratch()
teardown(function() S.remove(dir) end)

local function peer(...)
  local words = {}
  for i = 1, select("#", ...) do words[i] = S.q((select(i, ...))) end
  local err = os.tmpname()
  local cmd = string.format("timeout 60 %s tests/peers/mailbox_peer.py %s 2>%s", S.q(S.python),
    table.concat(words, " "), S.q(err))
  local a, _, c = os.execute(cmd)
  local status = type(a) == "number" and (a >= 256 and math.floor(a / 256) or a) or c
  local text = S.slurp(err)
  os.remove(err)
  if status ~= 0 then error("mailbox_peer.py exited " .. tostring(status) .. ":\n" .. text, 2) end
end

-- The tool's standard output for the words given.
local function tool(...)
  local out = os.tmpname()
  local host = os.getenv("MORVMIME_LUA")
    or (type(jit) == "table" and "luajit" or "lua" .. _VERSION:match("%d+%.%d+"))
  local cpath = os.getenv("MORVMIME_CPATH")
  local words = { S.q(host) }
  if cpath then words[#words + 1] = "-e " .. S.q("package.cpath = " .. string.format("%q", cpath) .. " .. ';' .. package.cpath") end
  words[#words + 1] = "bin/morvmime"
  for i = 1, select("#", ...) do words[#words + 1] = S.q((select(i, ...))) end
  local a, _, c = os.execute(table.concat(words, " ") .. " >" .. S.q(out) .. " 2>/dev/null")
  local status = type(a) == "number" and (a >= 256 and math.floor(a / 256) or a) or c
  local text = S.slurp(out)
  os.remove(out)
  return status, text
end

local function all_of(msg)
  local t = {}
  for chunk in msg:source() do t[#t + 1] = chunk end
  return table.concat(t)
end

describe("an mbox file Python's mailbox wrote", function()
  local want
  setup(function()
    peer("mbox", dir, "5")
    want = S.result(dir .. "/box.lua")
  end)

  it("holds the messages mailbox gives back, byte for byte, whatever the read size", function()
    for _, chunk in ipairs { 64, 100, 1000, 65536 } do
      local box = assert(mailbox.open(dir .. "/box.mbox", { chunk = chunk }))
      local n = 0
      for msg in box:messages() do
        n = n + 1
        local w = want[n]
        assert.is_truthy(w, "message " .. n .. " is more than Python found")
        assert.are.equal(w.bytes, all_of(msg), "message " .. n .. " at chunk " .. chunk)
        assert.are.equal("From " .. w.from_line, msg.from_line)
        assert.are.equal(n, msg.number)
      end
      box:close()
      assert.are.equal(#want, n, "chunk " .. chunk)
    end
  end)

  it("skips the bodies when only the headers are asked for", function()
    local box = assert(mailbox.open(dir .. "/box.mbox", { chunk = 100 }))
    local subjects, positions = {}, {}
    for msg in box:messages() do
      local root = mailbox.headers(msg)
      subjects[#subjects + 1] = root:get("subject")
      positions[#positions + 1] = msg.position
    end
    local wanted = {}
    for i, w in ipairs(want) do wanted[i] = w.subject end
    assert.are.same(wanted, subjects)
    -- each position is where its From line starts
    local raw = S.slurp(dir .. "/box.mbox")
    for i, at in ipairs(positions) do
      assert.are.equal("From " .. want[i].from_line, raw:sub(at + 1, at + 5 + #want[i].from_line))
    end
  end)

  it("is listed by the tool, and --message picks one", function()
    local status, out = tool("list", dir .. "/box.mbox")
    assert.are.equal(0, status)
    local n = 0
    for line in out:gmatch("[^\n]+") do
      n = n + 1
      local num, date, from, subject = line:match("^(%d+)\t([^\t]*)\t([^\t]*)\t([^\t]*)$")
      assert.are.same({ tostring(n), "-", "a@example.org", want[n].subject }, { num, date, from, subject })
    end
    assert.are.equal(#want, n)
    local k = #want - 1
    status, out = tool("parse", "--message", tostring(k), dir .. "/box.mbox")
    assert.are.equal(0, status)
    local size = out:match("^1\ttext/plain\t(%d+)\t")
    local body = want[k].bytes:match("\r?\n\r?\n(.*)$")
    assert.are.equal(#body, tonumber(size))
  end)
end)

describe("mbox boundaries", function()
  -- Lines that begin with "From " but start no message: not after an empty
  -- line, or without a date; and mboxrd's quoting.
  local cases = {
    { "From a Sat Jan  2 06:00:00 2027\nSubject: one\n\nFrom here on\nx\nFrom b Sat Jan  2 06:00:00 2027\n\n"
      .. "From c Sat Jan  2 06:00:01 2027\nSubject: two\n\nbody\n",
      { "Subject: one\n\nFrom here on\nx\nFrom b Sat Jan  2 06:00:00 2027\n", "Subject: two\n\nbody\n" } },
    { "From a Sat Jan  2 06:00:00 2027\r\nSubject: one\r\n\r\nbody\r\n\r\nFrom c Sat Jan  2 06:00:01 2027\r\n\r\nz",
      { "Subject: one\r\n\r\nbody\r\n", "\r\nz" } },
    { "junk before\n\nFrom a Sat Jan  2 06:00:00 2027\n\nbody\n", { "\nbody\n" } },
    { "", {} },
  }
  for i, c in ipairs(cases) do
    it("case " .. i, function()
      local path = dir .. "/case.mbox"
      S.spit(path, c[1])
      for _, chunk in ipairs { 64, 65536 } do
        local box = assert(mailbox.open(path, { chunk = chunk }))
        local got = {}
        for msg in box:messages() do got[#got + 1] = all_of(msg) end
        box:close()
        assert.are.same(c[2], got)
      end
    end)
  end

  it("mboxrd takes one > off quoted From lines", function()
    local path = dir .. "/rd.mbox"
    S.spit(path, "From a Sat Jan  2 06:00:00 2027\n\n>From x\n>>From y\n>Fromage\n\n")
    local box = assert(mailbox.open(path, { format = "mboxrd" }))
    assert.are.equal("\nFrom x\n>From y\n>Fromage\n", all_of(box:next()))
    box = assert(mailbox.open(path))
    assert.are.equal("\n>From x\n>>From y\n>Fromage\n", all_of(box:next()))
  end)

  it("holds at most a chunk and a From line, whatever the lines hold", function()
    -- one line of 2 MiB, and a From line cut off by the end of the file
    local path = dir .. "/long.mbox"
    S.spit(path, "From a Sat Jan  2 06:00:00 2027\n\n" .. ("x"):rep(2 ^ 21) .. "\n\nFrom " .. ("y"):rep(5000))
    local box = assert(mailbox.open(path, { chunk = 4096 }))
    local msg, most, total = box:next(), 0, 0
    while true do
      local piece = msg:read()
      if not piece then break end
      total = total + #piece
      if #box.buf > most then most = #box.buf end
    end
    assert.are.equal(2 ^ 21 + 1 + 1 + 1 + 5 + 5000, total)
    assert.is_true(most <= 4096 + mailbox.MAX_FROM_LINE + 16, "held " .. most)
  end)
end)

describe("a Maildir folder Python's mailbox wrote", function()
  it("gives its messages in the order they were added, with their flags", function()
    peer("maildir", dir)
    local want = S.result(dir .. "/md.lua")
    local box = assert(mailbox.open(dir .. "/md"))
    local n = 0
    for msg in box:messages() do
      n = n + 1
      local w = want[n]
      assert.are.equal(w.subject, mailbox.headers(msg):get("subject"))
      assert.are.equal(w.flags, msg.flags)
      assert.are.equal(w.subdir, msg.position:match("^(%a+)/"))
    end
    assert.are.equal(#want, n)
    local status, out = tool("list", "--json", dir .. "/md")
    assert.are.equal(0, status)
    local subjects = {}
    for s in out:gmatch('"subject":"([^"]*)"') do subjects[#subjects + 1] = s end
    assert.are.equal(#want, #subjects)
    assert.are.equal(want[#want].subject, subjects[#subjects])
  end)
end)

describe("charsets, read as Python's email reads them", function()
  local want
  setup(function()
    peer("charsets", dir)
    want = S.result(dir .. "/charsets.lua")
  end)

  -- A character split between two words comes out whole, as Python's
  -- email gives it in UTF-8. In other charsets Python decodes each word
  -- alone (U+FFFD and stray characters, or the words left as they stand);
  -- there the split word must read as Python reads the same bytes in one.
  it("in headers: B and Q words, a word split inside a character, any case, aliases", function()
    local joined = 0
    for _, c in ipairs(want.cases) do
      local root = parse.string(S.slurp(dir .. "/" .. c.file))
      local _, subject = root:get("subject")
      local _, q = root:get("x-q")
      local _, split = root:get("x-split")
      assert.are.same({ c.subject, c.q, c.subject }, { subject, q, split }, c.charset)
      if c.split == c.subject then joined = joined + 1 end
      for _, p in ipairs(parse.walk(root)) do assert.are.same({}, p.defects, c.charset) end
    end
    assert.is_true(joined > 0, "Python joined no split word")
  end)

  it("in file names (RFC 2231 and RFC 2047), as extract writes them", function()
    for i, c in ipairs(want.cases) do
      local root = parse.string(S.slurp(dir .. "/" .. c.file))
      local parts = parse.walk(root)
      assert.are.same({ c.name2231, c.name2047 }, { parts[3].filename, parts[4].filename }, c.charset)
      local out = dir .. "/x" .. i
      os.execute("mkdir " .. S.q(out))
      local entries = extract.run(S.slurp(dir .. "/" .. c.file), out)
      assert.are.same({ 2, extract.safe_name(c.name2231) }, { #entries, entries[1].name }, c.charset)
      assert.are.equal("one", S.slurp(out .. "/" .. entries[1].name))
    end
  end)

  it("in text bodies: part:text() and the text command", function()
    for _, c in ipairs(want.cases) do
      local root = parse.string(S.slurp(dir .. "/" .. c.file))
      local text, defect = parse.walk(root)[2]:text()
      assert.are.same({ c.text }, { text, defect }, c.charset)
      local status, out = tool("text", dir .. "/" .. c.file)
      assert.are.same({ 0, c.text }, { status, out }, c.charset)
    end
  end)

  it("repairs ill-formed UTF-8 as Python does, with the helper and in Lua", function()
    for _, c in ipairs(want.repair) do
      assert.are.equal(c.text, (charset.utf8_repair(c.bytes)), S.show(c.bytes))
      assert.are.equal(c.text, (charset.lua_utf8_repair(c.bytes)), S.show(c.bytes))
      assert.are.equal(c.text, (morvmime.header_decode("=?utf-8?b?" .. (mime.b64(c.bytes) or "") .. "?=")))
    end
  end)
end)

describe("uuencoded data binascii made", function()
  it("comes out as parts, the text around an inline block staying the text", function()
    peer("uu", dir)
    local want = S.result(dir .. "/uu.lua")
    for i, c in ipairs(want) do
      local data = S.slurp(dir .. "/" .. c.file)
      local parts = parse.walk(parse.string(data))
      if c.kind == "inline" then
        assert.are.equal(2, #parts, c.file)
        assert.are.same({ "text/plain", c.text }, { parts[1].type, parts[1].body })
        assert.are.same({ "1.1", c.name, c.data, "x-uuencode" },
          { parts[2].path, parts[2].filename, parts[2].body, parts[2].encoding })
      else
        assert.are.same({ c.name, c.data }, { parts[1].filename, parts[1].body })
      end
      local out = dir .. "/uu" .. i
      os.execute("mkdir " .. S.q(out))
      local entries = extract.run(data, out)
      assert.are.equal(1, #entries, c.file)
      assert.are.equal(extract.safe_name(c.name), entries[1].name)
      assert.are.equal(c.data, S.slurp(out .. "/" .. entries[1].name))
    end
  end)
end)
