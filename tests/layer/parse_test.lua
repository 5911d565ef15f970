-- morvmime.parse: structure, boundaries, decoding, parameters, defaults,
-- the broken corpus, caps, callbacks and chunking. (Agreement with Python's
-- email is tests/peers/parse_python_test.lua.)
local parse = require "morvmime.parse"

local here = debug.getinfo(1, "S").source:match("^@(.*)[/\\]") or "."
local corpus = here .. "/corpus"

local function read(path)
  local f = assert(io.open(path, "rb"))
  local s = f:read("*a")
  f:close()
  return s
end

local function lf(lines) return table.concat(lines, "\n") end

-- A tree in one comparable string: path, type, filename, body, preamble,
-- epilogue and defects with their offsets, part by part.
local function signature(root)
  local out = {}
  for _, p in ipairs(parse.walk(root)) do
    local d = {}
    for _, x in ipairs(p.defects) do d[#d + 1] = x.name .. "@" .. x.offset end
    out[#out + 1] = table.concat({ p.path, p.type, tostring(p.filename), p.body or "",
      tostring(p.preamble), tostring(p.epilogue), table.concat(d, ","), p.size }, "|")
  end
  return table.concat(out, "\n")
end

local function parse_pieces(data, sizes, opts)
  local p = parse.tree(opts)
  local pos, k = 1, 1
  while pos <= #data do
    local n = sizes[(k - 1) % #sizes + 1]
    p:update(data:sub(pos, pos + n - 1))
    pos, k = pos + n, k + 1
  end
  return p:finish()
end

local nested = lf{
  "From: a@example.org",
  "Subject: =?utf-8?q?caf=C3=A9?= =?utf-8?b?IGNyw6htZQ==?=",
  "Content-Type: multipart/mixed;",
  "\tboundary=\"outer\"",
  "",
  "preamble line",
  "--outer",
  "Content-Type: multipart/alternative; boundary=outerx",
  "",
  "--outerx",
  "Content-Type: text/plain; charset=utf-8",
  "Content-Transfer-Encoding: quoted-printable",
  "",
  "caf=C3=A9 =3D soft=",
  "break",
  "--outerx",
  "Content-Type: text/html",
  "",
  "<p>--outer is not at a line start</p>",
  "--outerx--",
  "--outer",
  "Content-Type: application/octet-stream; name=\"x.bin\"",
  "Content-Transfer-Encoding: base64",
  "",
  "AAEC/w==",
  "--outer  ",
  "Content-Type: message/rfc822",
  "",
  "Subject: inner",
  "",
  "inner body",
  "--outer--",
  "epilogue",
  "",
}

describe("parse", function()
  describe("structure", function()
    local root = parse.string(nested, { nested = true })
    local parts = parse.walk(root)

    it("numbers parts and reads types, bodies, preamble and epilogue", function()
      local got = {}
      for _, p in ipairs(parts) do got[#got + 1] = { p.path, p.type, p.body } end
      assert.are.same({
        { "1", "multipart/mixed", "" },
        { "1.1", "multipart/alternative", "" },
        { "1.1.1", "text/plain", "caf\195\169 = softbreak" },
        { "1.1.2", "text/html", "<p>--outer is not at a line start</p>" },
        { "1.2", "application/octet-stream", "\0\1\2\255" },
        { "1.3", "message/rfc822", "" },
        { "1.3.1", "text/plain", "inner body" },
      }, got)
      assert.are.equal("preamble line", root.preamble)
      assert.are.equal("epilogue\n", root.epilogue)
      assert.are.equal("x.bin", parts[5].filename)
      assert.are.equal(4, parts[5].size)
      for _, p in ipairs(parts) do assert.are.same({}, p.defects) end
    end)

    it("unfolds headers, finds them by any case and decodes RFC 2047 words", function()
      local value, text = root:get("SUBJECT")
      assert.are.equal("=?utf-8?q?caf=C3=A9?= =?utf-8?b?IGNyw6htZQ==?=", value)
      assert.are.equal("caf\195\169 cr\195\168me", text)
      assert.are.equal("multipart/mixed;\tboundary=\"outer\"", root:get("content-type"))
      assert.are.equal("outer", root.boundary)
      assert.are.same({ "a@example.org" }, root:get_all("from"))
      assert.is_nil(root:get("x-missing"))
    end)

    it("parses message/rfc822 as a message only when asked", function()
      local flat = parse.walk(parse.string(nested))
      assert.are.equal(6, #flat)
      assert.are.equal("message/rfc822", flat[6].type)
      assert.are.equal("Subject: inner\n\ninner body", flat[6].body)
    end)

    it("gives the same tree for CRLF-stored text, with CRLF bodies", function()
      local crlf = parse.walk(parse.string(nested:gsub("\n", "\r\n"), { nested = true }))
      assert.are.equal(#parts, #crlf)
      for i, p in ipairs(parts) do
        assert.are.equal(p.path .. p.type, crlf[i].path .. crlf[i].type)
        assert.are.equal(p.body:gsub("\n", "\r\n"), crlf[i].body)
      end
    end)
  end)

  it("tells boundary lines from lines that only look like them", function()
    local cases = {
      -- body line, is it the boundary "b"?
      { "--b", true }, { "--b--", true }, { "--b \t ", true }, { "--b-- ", true },
      { "--bx", false }, { "--b-", false }, { "--b---", false }, { " --b", false },
      { "-b", false }, { "--b x", false }, { "--b" .. (" "):rep(2000), false },
    }
    for _, c in ipairs(cases) do
      for _, eol in ipairs{ "\n", "\r\n" } do
        local msg = table.concat({ "Content-Type: multipart/mixed; boundary=b", "", "--b", "",
          "x", c[1], "y", "--b--", "" }, eol)
        local root = parse.string(msg)
        local first = root.children[1]
        if c[2] then
          assert.are.equal("x", first.body, c[1])
        else
          assert.are.equal("x" .. eol .. c[1] .. eol .. "y", first.body, c[1])
        end
      end
    end
  end)

  it("takes a header line with one dash before a boundary for no boundary line", function()
    -- as Python's email: the line has no colon, so the body starts there
    local root = parse.string(lf{ "Content-Type: multipart/mixed; boundary=b", "", "--b",
      "-xb", "Subject: s", "", "body", "--b--", "" })
    local part = root.children[1]
    assert.are.equal(1, #root.children)
    assert.are.same({ "-xb\nSubject: s\n\nbody", "header_no_colon" }, { part.body, part.defects[1].name })
  end)

  it("ends a part at the boundary of any enclosing multipart, innermost first", function()
    local msg = lf{
      "Content-Type: multipart/mixed; boundary=ab", "",
      "--ab",
      "Content-Type: multipart/mixed; boundary=abc", "",
      "--abc", "", "one",
      "--ab", "", "two",
      "--ab--", "",
    }
    local parts = parse.walk(parse.string(msg))
    assert.are.same({ "1", "1.1", "1.1.1", "1.2" }, { parts[1].path, parts[2].path, parts[3].path, parts[4].path })
    assert.are.equal("one", parts[3].body)
    assert.are.equal("two", parts[4].body)
    assert.are.equal("no_close_boundary", parts[2].defects[1].name)
    assert.are.equal(#lf{ "Content-Type: multipart/mixed; boundary=ab", "", "--ab",
      "Content-Type: multipart/mixed; boundary=abc", "", "--abc", "", "one", "" }, parts[2].defects[1].offset)
  end)

  it("decodes every transfer encoding, with LF or CRLF line ends", function()
    local cases = {
      { "base64", "aGVs\nbG8g\nd29y bGQ=", "hello world" },
      { "BASE64", "aGVsbG8", "hello" },                    -- padded as Python's email does
      { "quoted-printable", "a=3Db =\nc\n\nd=0D=0Ae", "a=b c\n\nd\r\ne" },
      { "Quoted-Printable", "=C3=A9=\n=c3=a9", "\195\169\195\169" },
      { "7bit", "line\nline", "line\nline" },
      { "8bit", "caf\195\169\n", "caf\195\169\n" },
      { "binary", "\0\1\r\n\255", "\0\1\r\n\255" },
      { " 8BIT ", "x", "x" },
    }
    for _, c in ipairs(cases) do
      local msg = "Content-Transfer-Encoding: " .. c[1] .. "\n\n" .. c[2]
      assert.are.equal(c[3], parse.string(msg).body, c[1])
      local crlf = parse.string((msg:gsub("\n", "\r\n"))).body
      if c[1]:lower():find("quoted") then
        -- the hard breaks come back as the message stores them
        assert.are.equal((c[3]:gsub("\n", "\r\n"):gsub("\r\r\n", "\r\n")), crlf, c[1] .. " crlf")
      end
      assert.are.equal(c[3], parse.string(msg, { decode = true }).body)
      assert.are.equal(c[2], parse.string(msg, { decode = false }).body, c[1] .. " raw")
    end
  end)

  it("reads RFC 2231 and RFC 2047 parameters", function()
    local cases = {
      { 'attachment; filename="plain name.txt"', "plain name.txt" },
      { 'attachment; filename=token.txt', "token.txt" },
      { 'attachment; filename="a \\"quoted\\" name"', 'a "quoted" name' },
      { "attachment; filename*=utf-8''na%C3%AFve%20r%C3%A9sum%C3%A9.txt", "na\195\175ve r\195\169sum\195\169.txt" },
      { "attachment; filename*=UTF-8'en'%E6%97%A5", "\230\151\165" },
      { "attachment; filename*=iso-8859-1''caf%E9.txt", "caf\195\169.txt" },
      { "attachment; filename*1=\"two\"; filename*0=\"one-\"", "one-two" },
      { "attachment; filename*0*=utf-8''a%C3; filename*1*=%A9; filename*2=\".txt\"", "a\195\169.txt" },
      { 'attachment; filename="plain"; filename*=utf-8\'\'ext%C3%A9', "ext\195\169" },
      { 'attachment; filename="=?utf-8?b?w6l0w6kucGRm?="', "\195\169t\195\169.pdf" },
      { 'attachment; FileName = "  spaced.txt  "', "spaced.txt" },
      { 'attachment; filename="semi;colon.txt"; size=3', "semi;colon.txt" },
    }
    for _, c in ipairs(cases) do
      local msg = "Content-Type: application/octet-stream\nContent-Disposition: " .. c[1] .. "\n\nx"
      assert.are.equal(c[2], parse.string(msg).filename, c[1])
    end
    -- the name parameter of Content-Type when there is no filename
    assert.are.equal("n.pdf", parse.string('Content-Type: application/pdf; name="n.pdf"\n\nx').filename)
    local p = parse.string("Content-Type: Text/HTML; Charset=\"UTF-8\"; format=flowed\n\nx")
    assert.are.same({ "text/html", "UTF-8", "utf-8", "flowed" }, { p.type, p.params.charset, p.charset, p.params.format })
  end)

  it("records header_8bit once for each header holding a byte over 127", function()
    local cases = {
      -- header block, the offsets of header_8bit
      { "Subject: caf\233", { 0 } },
      { "Subject: hello \233", { 0 } },           -- after a blank
      { "Subject: a \t\233 b \233", { 0 } },
      { "Subject: a\n caf\233\n \233", { 11 } },   -- in a continuation line, once
      { "Subject: \233\n \233\nX: \233", { 0, 14 } },
      { ":\233", { 0 } },
      { "Subject: plain\nX: =?utf-8?q?caf=C3=A9?=", {} },
      { "Subject: plain", {}, "\233\n" },        -- in the body only
    }
    for _, c in ipairs(cases) do
      for _, eol in ipairs{ "\n", "\r\n" } do
        local head = c[1]:gsub("\n", eol)
        local msg = head .. eol .. eol .. (c[3] or "body")
        local got = {}
        for _, d in ipairs(parse.string(msg).defects) do
          if d.name == "header_8bit" then got[#got + 1] = d.offset end
        end
        local want = {}
        for i, at in ipairs(c[2]) do
          -- offsets grow by one for each line end before them
          local before = select(2, c[1]:sub(1, at):gsub("\n", ""))
          want[i] = eol == "\n" and at or at + before
        end
        assert.are.same(want, got, c[1])
      end
    end
  end)

  it("applies the content type defaults", function()
    local cases = {
      { "Subject: none\n\nx", "text/plain", "us-ascii" },
      { "Content-Type: text/plain\n\nx", "text/plain", "us-ascii" },
      { "Content-Type: image/png\n\nx", "image/png", nil },
      { "Content-Type: bogus\n\nx", "text/plain", "us-ascii" },
    }
    for _, c in ipairs(cases) do
      local p = parse.string(c[1])
      assert.are.same({ c[2], c[3] }, { p.type, p.charset }, c[1])
    end
    local digest = parse.string(lf{
      "Content-Type: multipart/digest; boundary=d", "",
      "--d", "", "Subject: first", "", "one",
      "--d", "Content-Type: text/plain", "", "two",
      "--d--", "" }, { nested = true })
    local parts = parse.walk(digest)
    assert.are.same({ "multipart/digest", "message/rfc822", "text/plain", "text/plain" },
      { parts[1].type, parts[2].type, parts[3].type, parts[4].type })
    assert.are.same({ "1.1.1", "one", "two" }, { parts[3].path, parts[3].body, parts[4].body })
  end)

  describe("the corpus of broken messages", function()
    local expect = dofile(corpus .. "/expect.lua")
    local names = {}
    for name in pairs(expect) do names[#names + 1] = name end
    table.sort(names)
    for _, name in ipairs(names) do
      it(name, function()
        local data = read(corpus .. "/" .. name)
        local root = parse.string(data, { nested = true })
        local got, want = {}, {}
        for _, p in ipairs(parse.walk(root)) do
          for _, d in ipairs(p.defects) do got[#got + 1] = p.path .. " " .. d.name .. " @" .. d.offset end
        end
        for path, list in pairs(expect[name]) do
          for _, d in ipairs(list) do
            local at = d.at and (assert(data:find(d.at, 1, true), d.at) - 1) or #data
            want[#want + 1] = path .. " " .. d[1] .. " @" .. at
          end
        end
        table.sort(got)
        table.sort(want)
        assert.are.same(want, got)
        -- nothing raised, and the same under 1-byte chunks
        assert.are.equal(signature(root), signature(parse_pieces(data, { 1 }, { nested = true })))
      end)
    end
  end)

  describe("caps", function()
    it("cuts a header at max_header and drops headers past max_headers", function()
      local long = "Subject: " .. ("x"):rep(10 * 1024 * 1024) .. "\nX-After: 1\n\nbody"
      local p = parse.string(long)
      assert.are.equal(65536, #p:get("subject"))
      assert.are.equal("1", p:get("x-after"))
      assert.are.equal("body", p.body)
      assert.are.equal("header_too_long", p.defects[1].name)
      local folded = "Subject: a\n" .. (" b\n"):rep(3000) .. "\nbody"
      p = parse.string(folded, { max_header = 100 })
      assert.are.equal(100, #p:get("subject"))
      assert.are.same({ "header_too_long", "body" }, { p.defects[1].name, p.body })
      local many = ("X-A: 1\n"):rep(1000) .. "Content-Type: text/html\n\nbody"
      p = parse.string(many, { max_headers = 700 })
      assert.are.equal(100, #p.headers)
      assert.are.same({ "headers_too_long", "text/plain", "body" }, { p.defects[1].name, p.type, p.body })
    end)

    it("takes a long line without a colon for the start of the body", function()
      local data = "Subject: s\n" .. ("y"):rep(200000) .. "\nmore"
      local p = parse_pieces(data, { 4096 })
      assert.are.equal(("y"):rep(200000) .. "\nmore", p.body)
      assert.are.equal("header_no_colon", p.defects[1].name)
    end)

    it("treats containers past max_depth as leaves", function()
      local t = {}
      for i = 1, 100 do t[#t + 1] = "Content-Type: multipart/mixed; boundary=b" .. i .. "\n\n--b" .. i .. "\n" end
      t[#t + 1] = "\ndeep\n"
      local root = parse.string(table.concat(t), { max_depth = 10 })
      local parts = parse.walk(root)
      assert.are.equal(10, #parts)
      assert.are.equal("depth_limit", parts[10].defects[1].name)
      assert.is_truthy(parts[10].body:find("deep", 1, true))
      -- the same for nested messages
      local m = ("Content-Type: message/rfc822\n\n"):rep(50) .. "x"
      parts = parse.walk(parse.string(m, { nested = true, max_depth = 5 }))
      assert.are.equal(5, #parts)
      assert.are.equal("depth_limit", parts[5].defects[1].name)
    end)

    it("skips parts past max_parts and keeps thousands below it", function()
      local t = { "Content-Type: multipart/mixed; boundary=b\n\n" }
      for i = 1, 5000 do t[#t + 1] = "--b\n\n" .. i .. "\n" end
      t[#t + 1] = "--b--\n"
      local data = table.concat(t)
      local parts = parse.walk(parse.string(data))
      assert.are.equal(5001, #parts)
      assert.are.equal("5000", parts[5001].body)
      parts = parse.walk(parse.string(data, { max_parts = 100 }))
      assert.are.equal(100, #parts)
      assert.are.equal("part_limit", parts[1].defects[1].name)
      assert.are.equal("99", parts[100].body)
    end)

    it("keeps max_defects defects a part, the first in input order, and counts the rest", function()
      local cases = {
        -- header block, the defect it repeats, where its first line is
        { (":\n"):rep(300), "header_no_name", 0 },
        { (" x\n"):rep(300), "first_continuation", 0 },
        { "Subject: s\n" .. ("From x\n"):rep(300), "misplaced_from", 11 },
      }
      for _, c in ipairs(cases) do
        local data = c[1] .. "\nbody"
        local line = c[1]:find("\n", c[3] + 1, true) - c[3]  -- the repeated line's length
        for _, sizes in ipairs{ { #data }, { 1 }, { 7, 64 } } do
          local p = parse_pieces(data, sizes)
          assert.are.equal(101, #p.defects, c[2])
          for i = 1, 100 do
            assert.are.same({ name = c[2], offset = c[3] + (i - 1) * line }, p.defects[i])
          end
          assert.are.same({ name = "defect_limit", offset = c[3] + 100 * line }, p.defects[101])
          assert.are.same({ 200, "body" }, { p.defects_dropped, p.body })
        end
      end
      -- found last, a defect at the part's start still comes first and is kept
      local data = "Content-Type: bogus\n" .. (":\n"):rep(3) .. "\nx"
      for _, sizes in ipairs{ { #data }, { 1 } } do
        local p = parse_pieces(data, sizes, { max_defects = 2 })
        assert.are.same({ { name = "invalid_type", offset = 0 }, { name = "header_no_name", offset = 20 },
          { name = "defect_limit", offset = 22 } }, p.defects)
        assert.are.equal(2, p.defects_dropped)
      end
    end)

    it("keeps max_total_defects in the whole input, as parts end", function()
      local t = { "Content-Type: multipart/mixed; boundary=b\n\n" }
      for _ = 1, 3 do t[#t + 1] = "--b\n" .. (":\n"):rep(4) .. "\nx\n" end
      t[#t + 1] = "--b--\n"
      local root = parse.string(table.concat(t), { max_defects = 5, max_total_defects = 7 })
      local got = {}
      for _, p in ipairs(parse.walk(root)) do
        local names = {}
        for _, d in ipairs(p.defects) do names[#names + 1] = d.name end
        got[#got + 1] = { p.path, #names, names[#names], p.defects_dropped }
      end
      assert.are.same({
        { "1", 0, nil, 0 },
        { "1.1", 4, "header_no_name", 0 },
        { "1.2", 4, "defect_limit", 1 },   -- three kept, then the cut
        { "1.3", 1, "defect_limit", 4 },
      }, got)
    end)

    it("holds a header block of any length in bounded memory", function()
      -- the heap the tree holds: with it, less without it
      local function kept(line, n)
        local root = parse.string(line:rep(n) .. "\nbody")
        assert.are.equal("body", root.body)
        collectgarbage()
        collectgarbage()
        local with = collectgarbage("count")
        root = nil
        collectgarbage()
        collectgarbage()
        return (with - collectgarbage("count")) * 1024
      end
      -- lines each one defect, and lines each one header
      for _, line in ipairs{ ":\n", "a:\n", "a: b\n c\n" } do
        local small, large = kept(line, 20000), kept(line, 80000)
        assert.is_true(large < small + 262144, ("%q: %d lines, %d bytes kept; %d lines, %d bytes"):format(
          line, 20000, small, 80000, large))
      end
    end)

    it("drops headers past max_header_count with their continuation lines", function()
      local data = "A: 1\n fold\nB: 2\nC: 3\n fold\n more\nD: 4\n\nbody"
      for _, sizes in ipairs{ { #data }, { 1 } } do
        local p = parse_pieces(data, sizes, { max_header_count = 2 })
        assert.are.same({ { "A", "1 fold" }, { "B", "2" } },
          { { p.headers[1].name, p.headers[1].value }, { p.headers[2].name, p.headers[2].value } })
        assert.are.same({ 2, { { name = "headers_too_long", offset = #"A: 1\n fold\nB: 2\n" } }, "body" },
          { #p.headers, p.defects, p.body })
      end
      -- past max_headers bytes too: a dropped header's fold is no first_continuation
      local p = parse.string("A: 1\nB: 2\n fold\n\nbody", { max_headers = 6 })
      assert.are.same({ 1, { { name = "headers_too_long", offset = 5 } } }, { #p.headers, p.defects })
    end)

    it("passes a megabyte of boundary-like lines through a body", function()
      local noise = ("--b-not\n--\n--bb\n"):rep(65536)
      local data = "Content-Type: multipart/mixed; boundary=b\n\n--b\n\n" .. noise .. "--b--\n"
      local p = parse_pieces(data, { 65536, 7 })
      assert.are.equal(noise:sub(1, -2), p.children[1].body)
    end)
  end)

  -- Growth, not speed: the CPU time of one parse at two sizes in this
  -- process, each averaged over enough calls to last 50 ms.
  describe("cost", function()
    local function cpu(fn)
      local calls, t0 = 0, os.clock()
      repeat
        fn()
        calls = calls + 1
      until os.clock() - t0 > 0.05
      return (os.clock() - t0) / calls
    end
    local function ratio(make, small, large)
      local a, b = make(small), make(large)
      parse.string(a) -- warm up
      local ta, tb = cpu(function() parse.string(a) end), cpu(function() parse.string(b) end)
      return tb / ta, ("%s: %.4f s, %s: %.4f s"):format(tostring(small), ta, tostring(large), tb)
    end

    it("reads lines of dashes ending in a lone CR in linear time", function()
      local function make(n)
        return "Content-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\n\r\n" .. ("--\r"):rep(n)
      end
      local root = parse.string(make(3))
      assert.are.equal("--\r--\r--", root.children[1].body)
      local r, figures = ratio(make, 20000, 80000)
      assert.is_true(r < 8, figures)
    end)

    it("costs a line starting with -- the same whatever the open boundaries", function()
      -- depth multiparts with boundaries of blen bytes, then n times three
      -- lines that start like a boundary line but are none
      local function make(depth, blen, n)
        local t = {}
        for i = 1, depth do
          local b = i .. ("b"):rep(blen)
          t[#t + 1] = "Content-Type: multipart/mixed; boundary=" .. b .. "\n\n--" .. b .. "\n"
        end
        t[#t + 1] = "\n" .. ("--\n--x\n----\n"):rep(n)
        return table.concat(t)
      end
      local parts = parse.walk(parse.string(make(4, 500, 20000)))
      assert.are.equal(5, #parts)
      assert.are.equal(("--\n--x\n----\n"):rep(20000):sub(1, -2), parts[5].body)
      -- what the lines cost: the parse with them less the parse without
      local function lines_cost(depth, blen)
        local with, without = make(depth, blen, 20000), make(depth, blen, 0)
        parse.string(with) -- warm up
        return cpu(function() parse.string(with) end) - cpu(function() parse.string(without) end)
      end
      local cases = {
        { 2, 15000, 2, 60000 },  -- four times the boundary length
        { 4, 500, 16, 500 },     -- four times the open multiparts
      }
      for _, c in ipairs(cases) do
        local a, b = lines_cost(c[1], c[2]), lines_cost(c[3], c[4])
        assert.is_true(b < 2 * a, ("%d open, %d-byte boundaries: %.4f s; %d open, %d-byte: %.4f s")
          :format(c[1], c[2], a, c[3], c[4], b))
      end
    end)

    it("trims a boundary or parameter holding a long run of blanks in linear time", function()
      local function make(n)
        local blanks = (" "):rep(n)
        return 'Content-Type: multipart/mixed; boundary="a' .. blanks .. 'b"; x="c' .. blanks .. 'd"\n\n--a'
          .. blanks .. "b\n\nbody\n--a" .. blanks .. "b--\n"
      end
      local root = parse.string(make(10))
      assert.are.same({ "a" .. (" "):rep(10) .. "b", "body" }, { root.boundary, root.children[1].body })
      local r, figures = ratio(make, 4000, 16000)
      assert.is_true(r < 8, figures)
    end)
  end)

  describe("quoted-printable stored with LF", function()
    local mime = require "morvostrandmime"
    local head = "Content-Transfer-Encoding: quoted-printable\n\n"

    -- What the body must decode to: the text through eol, then unqp a byte
    -- at a time; the CR LF unqp writes on reading an LF is a hard break,
    -- given back as LF. Everything else unqp writes stands.
    local function reference(body)
      local text = mime.eol(0, body, "\r\n")
      local out, carry = {}, ""
      for i = 1, #text do
        local c = text:sub(i, i)
        local o
        o, carry = mime.unqp(carry, c)
        out[#out + 1] = (c == "\n" and o == "\r\n") and "\n" or o
      end
      out[#out + 1] = mime.unqp(carry) or ""
      return table.concat(out)
    end

    it("gives back hard breaks as LF and the text's own CR and LF as they are", function()
      local cases = {
        { "a\nb\n", "a\nb\n" },
        { "soft=\nbreak\n", "softbreak\n" },
        { "cr=0D\nlf=0a\ncrlf=0D=0A\n", "cr\r\nlf\n\ncrlf\r\n\n" },
        { "=0D=0A=\nx", "\r\nx" },           -- escaped line end, then a soft break
        { "=x\nnext\n", "=x\rnext\n" },       -- a broken escape keeps its CR
        { "=x=\nnext\n", "=x=\nnext\n" },     -- "=x=" is the broken escape: a hard break
        { "==\nnext", "==\rnext" },
        { "a=3D=\nb", "a=b" },
      }
      for _, c in ipairs(cases) do
        assert.are.equal(c[2], reference(c[1]), c[1])
        assert.are.equal(c[2], parse.string(head .. c[1]).body, c[1])
        assert.are.equal(c[2], parse_pieces(head .. c[1], { 1 }).body, c[1])
      end
    end)

    it("decodes random bodies as the byte-at-a-time reference, under any chunking", function()
      math.randomseed(29)
      local tokens = { "=0D", "=0d", "=0A", "=0a", "=3D", "=09", "=", "=x", "==", "=0", "=D",
        "a", "b ", "\t", "\n", "\n", "\n", "\r", "\r\n", "=\n", ("abc\n"):rep(40) }
      for _ = 1, 300 do
        local t = {}
        for i = 1, math.random(1, 60) do t[i] = tokens[math.random(#tokens)] end
        local body = table.concat(t)
        local want = reference(body)
        assert.are.equal(want, parse.string(head .. body).body, body)
        for _ = 1, 3 do
          local sizes = {}
          for i = 1, 6 do sizes[i] = math.random(1, 40) end
          assert.are.equal(want, parse_pieces(head .. body, sizes).body, body)
        end
      end
    end)

    -- The calls of unqp the body decoder makes, counted by a fresh copy of
    -- the parser, loaded with the C module's unqp wrapped in a counter.
    local function unqp_calls(data)
      local real, saved = package.loaded.morvostrandmime, package.loaded["morvmime.parse"]
      local calls = 0
      local counting = setmetatable({
        unqp = function(...) calls = calls + 1; return real.unqp(...) end,
      }, { __index = real })
      package.loaded.morvostrandmime, package.loaded["morvmime.parse"] = counting, nil
      local ok, p = pcall(require, "morvmime.parse")
      package.loaded.morvostrandmime, package.loaded["morvmime.parse"] = real, saved
      assert(ok, p)
      local size = 0
      local parser = p.parser{ on_body = function(_, d) size = size + #d end }
      for i = 1, #data, 65536 do parser:update(data:sub(i, i + 65535)) end
      parser:finish()
      return calls, size
    end

    it("decodes runs of lines in one call, not one a line", function()
      local lines = 100000
      local calls, size = unqp_calls(head .. ("ab=\nc\n"):rep(lines / 2))
      assert.are.equal(2 * lines, size)
      assert.is_true(calls < lines / 100, calls .. " calls for " .. lines .. " lines")
      -- a line holding an escaped CR goes alone: linear in the lines, still
      calls, size = unqp_calls(head .. ("a=0D\n"):rep(lines))
      assert.are.equal(3 * lines, size)
      assert.is_true(calls <= 2 * lines, calls .. " calls for " .. lines .. " lines")
    end)
  end)

  describe("streaming", function()
    it("hands bodies to a sink from on_part, then nil, in order", function()
      local events = {}
      local p = parse.parser{
        on_part = function(part)
          events[#events + 1] = "begin " .. part.path
          if part.path == "1.2" then
            return function(data) events[#events + 1] = "sink " .. tostring(data) end
          end
        end,
        on_body = function(part, data) events[#events + 1] = "body " .. part.path .. " " .. data end,
        on_part_end = function(part) events[#events + 1] = "end " .. part.path .. " " .. part.size end,
        on_preamble = function(_, data) events[#events + 1] = "pre " .. data end,
        on_epilogue = function(_, data) events[#events + 1] = "epi " .. data end,
      }
      p:update(lf{ "Content-Type: multipart/mixed; boundary=b", "", "pre", "--b", "", "one",
        "--b", "Content-Transfer-Encoding: base64", "", "dHdv", "--b--", "epi" })
      local root = p:finish()
      assert.are.equal("1", root.path)
      assert.are.same({ "begin 1", "pre pre", "begin 1.1", "body 1.1 one", "end 1.1 3", "begin 1.2",
        "sink two", "sink nil", "end 1.2 3", "epi epi", "end 1 0" }, events)
    end)

    it("gives the same tree for every split of a message", function()
      local ref = signature(parse.string(nested, { nested = true }))
      for cut = 0, #nested do
        local p = parse.tree{ nested = true }
        p:update(nested:sub(1, cut))
        p:update("")
        p:update(nested:sub(cut + 1))
        assert.are.equal(ref, signature(p:finish()), "cut at " .. cut)
      end
    end)

    it("gives the same tree under random chunking of random messages", function()
      math.randomseed(11)
      local blocks = { "--b", "--b--", "--c", "\n", "\r\n", "\r", "-", "x", "=", "=0D", "AAAA",
        "Content-Type: multipart/mixed; boundary=c\n\n", "Content-Transfer-Encoding: base64\n\n",
        "Content-Transfer-Encoding: quoted-printable\n\n", "Subject: s\n", " fold\n", ": x\n", "\n\n" }
      for round = 1, 200 do
        local t = { "Content-Type: multipart/mixed; boundary=b\n\n" }
        for i = 2, math.random(2, 60) do t[i] = blocks[math.random(#blocks)] end
        local data = table.concat(t)
        local ref = signature(parse.string(data, { nested = true }))
        for _ = 1, 5 do
          local sizes = {}
          for i = 1, 8 do sizes[i] = math.random(0, 9) end
          sizes[9] = 1
          assert.are.equal(ref, signature(parse_pieces(data, sizes, { nested = true })), data)
        end
      end
    end)

    it("reads a source function", function()
      local chunks, i = { "Subject: s\n", "\nbo", "dy" }, 0
      local root = parse.source(function() i = i + 1; return chunks[i] end)
      assert.are.equal("s", root:get("subject"))
      assert.are.equal(4, root.size)
    end)
  end)

  it("reports bad arguments and misuse", function()
    local cases = {
      { function() parse.parser{ max_depth = 0 } end, "max_depth must be a positive integer" },
      { function() parse.parser{ max_parts = "x" } end, "max_parts must be a positive integer" },
      { function() parse.parser{ max_defects = 0 } end, "max_defects must be a positive integer" },
      { function() parse.parser{ max_total_defects = 1.5 } end, "max_total_defects must be a positive integer" },
      { function() parse.parser{ on_body = 1 } end, "on_body must be a function" },
      { function() parse.parser(5) end, "options must be a table" },
      { function() parse.parser():update(5) end, "chunk must be a string" },
      { function() local p = parse.parser(); p:finish(); p:update("x") end, "already finished" },
      { function() local p = parse.parser(); p:finish(); p:finish() end, "already finished" },
      { function() parse.string(nil) end, "argument 1 must be a string" },
      { function() parse.source("x") end, "argument 1 must be a function" },
    }
    for _, c in ipairs(cases) do
      local ok, err = pcall(c[1])
      assert.is_false(ok)
      assert.is_truthy(tostring(err):find(c[2], 1, true), tostring(err))
    end
  end)
end)
