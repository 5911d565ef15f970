-- Header words: RFC 2047 encode and decode, RFC 2231 parameters. Owns the
-- rules on line and word lengths, where encoding happens, and what the
-- decoder accepts; Python's email is met by the peer tests.
local morvmime = require "morvmime"

local function unfold(s) return (s:gsub("\r\n", "")) end

local function lines_of(s)
  local t = {}
  for line in (s .. "\r\n"):gmatch("(.-)\r\n") do t[#t + 1] = line end
  return t
end

-- true when s is whole UTF-8 characters (a cut character shows at an end)
local function whole_utf8(s)
  if s:find("^[\128-\191]") then return false end
  local lead = s:match("([\192-\255][\128-\191]*)$")
  if not lead then return true end
  local c = lead:byte(1)
  local need = c >= 0xF0 and 4 or c >= 0xE0 and 3 or 2
  return #lead == need
end

local Q_WORD = "=%?([^?]+)%?([BbQq])%?([^?]*)%?="

describe("header_encode", function()
  it("leaves printable ASCII as it stands and encodes only what needs it", function()
    for _, c in ipairs{
      { "Hello world", "Hello world" },
      { "", "" },
      { "a  b\tc", "a  b\tc" },
      -- B or Q, whichever is shorter
      { "caf\195\169 noir", "=?utf-8?B?Y2Fmw6k=?= noir" },
      { "caf\195\169s-restaurants", "=?utf-8?Q?caf=C3=A9s-restaurants?=" },
      -- CJK: B is shorter
      { "\230\151\165\230\156\172", "=?utf-8?B?5pel5pys?=" },
      -- adjacent words that need encoding share a word, blank included
      { "x \195\169 \195\169 y", "x =?utf-8?B?w6kgw6k=?= y" },
      -- something that reads as an encoded-word is encoded itself
      { "=?utf-8?q?x?=", "=?utf-8?B?PT91dGYtOD9xP3g/PQ==?=" },
      -- Q's phrase set: only letters, digits and !*+-/ stand
      { "\195\169(" .. ("abc"):rep(10) .. "!*+-/.b_c=d)",
        "=?utf-8?Q?=C3=A9=28" .. ("abc"):rep(10) .. "!*+-/=2Eb=5Fc=3Dd=29?=" },
      -- blanks at either end go inside an encoded word
      { " x", "=?utf-8?Q?_x?=" },
      { "x y ", "x =?utf-8?Q?y_?=" },
      -- control bytes are not printable ASCII
      { "a\0b", "=?utf-8?B?YQBi?=" },
      -- a double blank beside an encoded word goes into it, with the word beyond
      { "a  \195\169 b", "=?utf-8?B?YSAgw6k=?= b" },
    } do
      assert.are.equal(c[2], morvmime.header_encode(c[1]), ("%q"):format(c[1]))
    end
  end)

  it("uses the charset given", function()
    assert.are.equal("=?iso-8859-1?Q?caf=E9?=",
      morvmime.header_encode("caf\233", { charset = "iso-8859-1" }))
  end)

  it("folds at blanks so that lines fit, leaving room for the field name", function()
    local words = ("word "):rep(30) .. "end"
    local enc = morvmime.header_encode(words, { name = "Subject" })
    assert.are.equal(words, unfold(enc))
    local lines = lines_of(enc)
    assert.is_true(#lines > 1)
    assert.is_true(#("Subject: " .. lines[1]) <= 76)
    assert.is_true(#("Subject: " .. lines[1]) > 70, "the first line is filled")
    for i = 2, #lines do
      assert.is_true(#lines[i] <= 76)
      assert.are.equal(" ", lines[i]:sub(1, 1))
    end
    -- a word too long for any line becomes encoded-words that fit
    local long = ("x"):rep(200)
    enc = morvmime.header_encode("see " .. long, { name = "Subject" })
    for _, line in ipairs(lines_of(enc)) do assert.is_true(#line <= 76) end
    assert.are.equal("see " .. long, (morvmime.header_decode(enc)))
  end)

  it("keeps every limit and reads back exactly, for random values", function()
    math.randomseed(2047)
    local pieces = { "a", "Zz", "\195\169", "\230\151\165\230\156\172", "\240\159\152\128",
      " ", "  ", "\t", "=?", "?=", "_", "=", "(c)", '"q"', "x.y", ("long"):rep(25) }
    for _ = 1, 300 do
      local t = {}
      for i = 1, math.random(1, 30) do t[i] = pieces[math.random(#pieces)] end
      local value = table.concat(t)
      local width = ({ 76, 76, 40 })[math.random(3)]
      local name = ({ "Subject", "X-A-Rather-Long-Field-Name", nil })[math.random(3)]
      if width < 76 and name then name = "To" end
      local enc = morvmime.header_encode(value, { name = name, width = width })
      local lines = lines_of(enc)
      for i, line in ipairs(lines) do
        local len = #line + ((i == 1 and name) and #name + 2 or 0)
        assert.is_true(len <= width, ("line %d of %d: %q"):format(i, len, enc))
        if i > 1 then assert.is_truthy(line:find("^[ \t]"), "fold without a blank") end
      end
      for cs, kind, text in enc:gmatch(Q_WORD) do
        local word = "=?" .. cs .. "?" .. kind .. "?" .. text .. "?="
        assert.is_true(#word <= 75, word)
        local piece = morvmime.header_decode(word)
        assert.is_true(whole_utf8(piece), ("character cut in %q"):format(enc))
      end
      assert.are.equal(value, (morvmime.header_decode(enc)))
    end
  end)

  it("rejects what cannot be a header value", function()
    for _, c in ipairs{
      { function() morvmime.header_encode("a\r\nBcc: x") end, "header_encode: value contains a CR or LF" },
      { function() morvmime.header_encode("a\nb") end, "header_encode: value contains a CR or LF" },
      { function() morvmime.header_encode(nil) end, "header_encode: value must be a string, got nil" },
      { function() morvmime.header_encode("x", { charset = "utf 8" }) end,
        "header_encode: charset must be a charset name, got utf 8" },
      { function() morvmime.header_encode("x", { name = 1 }) end,
        "header_encode: name must be a string, got number" },
      { function() morvmime.header_encode("x", 5) end,
        "header_encode: options must be a table, got number" },
      { function() morvmime.header_encode("x", { width = 10 }) end,
        "header_encode: width must be an integer of at least 25, got 10" },
    } do
      assert.has_error(c[1], c[2])
    end
  end)
end)

describe("header_decode", function()
  it("with bytes, decodes B and Q words in any case and reports the charset", function()
    for _, c in ipairs{
      { "plain text", "plain text", nil },
      { "=?UTF-8?b?w6k=?=", "\195\169", "UTF-8" },
      { "=?utf-8?B?w6k=?=", "\195\169", "utf-8" },
      { "=?utf-8?q?caf=c3=a9_au_lait?=", "caf\195\169 au lait", "utf-8" },
      { "=?ISO-8859-1?Q?caf=E9?= ok", "caf\233 ok", "ISO-8859-1" },
      -- RFC 2231 language suffix
      { "=?utf-8*fr?q?=C3=A9?=", "\195\169", "utf-8" },
      -- blanks between adjacent words are dropped, across a fold too
      { "=?utf-8?q?a?= =?utf-8?q?b?=", "ab", "utf-8" },
      { "=?utf-8?q?a?=\r\n\t =?utf-8?q?b?=", "ab", "utf-8" },
      { "=?utf-8?q?a?=\n =?utf-8?q?b?=", "ab", "utf-8" },
      -- blanks between a word and text stay; a fold is unfolded
      { "x =?utf-8?q?a?= y", "x a y", "utf-8" },
      { "long\r\n line", "long line", nil },
      -- the first word's charset is reported
      { "=?iso-8859-1?q?=E9?= =?utf-8?q?=C3=A9?=", "\233\195\169", "iso-8859-1" },
      -- a character split across two words comes together
      { "=?utf-8?q?=C3?= =?utf-8?q?=A9?=", "\195\169", "utf-8" },
      -- malformed words stand as they are, and keep the blanks beside them
      { "=?utf-8?q?=ZZ?= x", "=?utf-8?q?=ZZ?= x", nil },
      { "=?utf-8?q?a=?=", "=?utf-8?q?a=?=", nil },
      { "=?utf-8?b?w6k*?= =?utf-8?q?a?=", "=?utf-8?b?w6k*?= a", "utf-8" },
      { "=?utf-8?x?abc?=", "=?utf-8?x?abc?=", nil },
      { "=?utf-8?q?a b?=", "=?utf-8?q?a b?=", nil },
      { "=?utf-8?q?a?= =?broken =?utf-8?q?b?=", "a =?broken b", "utf-8" },
    } do
      local text, charset = morvmime.header_decode(c[1], { bytes = true })
      assert.are.equal(c[2], text, ("%q"):format(c[1]))
      assert.are.equal(c[3], charset, ("%q"):format(c[1]))
    end
  end)

  it("reads what Python's email writes", function()
    -- written by Python 3's email.message.EmailMessage and email.header.Header
    for _, c in ipairs{
      { "=?utf-8?b?R3LDvMOfZSBhdXMgS8O2bG4=?=", "Gr\195\188\195\159e aus K\195\182ln" },
      { "Re: =?utf-8?b?4piD?= snowman and a rather long subject line that must\n"
        .. " be folded somewhere along the way, really",
        "Re: \226\152\131 snowman and a rather long subject line that must"
        .. " be folded somewhere along the way, really" },
      { "=?utf-8?q?Re=3A_=E2=98=83_snowman_and_a_rather_long_subject_line_that_must_b?=\n"
        .. " =?utf-8?q?e_folded_somewhere_along_the_way=2C_really?=",
        "Re: \226\152\131 snowman and a rather long subject line that must"
        .. " be folded somewhere along the way, really" },
      { "=?iso-8859-1?q?caf=E9?=", "caf\195\169" },
    } do
      assert.are.equal(c[2], (morvmime.header_decode(c[1])))
    end
  end)

  it("refuses a value that is not a string", function()
    assert.has_error(function() morvmime.header_decode(false) end,
      "header_decode: value must be a string, got boolean")
  end)
end)

describe("param_encode", function()
  -- undoes RFC 2231: joins the continuations and the percent escapes
  local function rfc2231_value(p, name)
    local parts = {}
    for piece in (p .. ";\r\n "):gmatch("(.-);\r\n ") do
      local index, value = piece:match("^" .. name .. "%*(%d*)%*?=(.*)$")
      assert.is_truthy(index, piece)
      parts[#parts + 1] = value
    end
    local v = table.concat(parts):gsub("^utf%-8''", "")
    assert.is_nil(v:find("[^%w!#%$&%+%-%.%^_`|~%%]"), "unescaped byte")
    return (v:gsub("%%(%x%x)", function(h) return string.char(tonumber(h, 16)) end))
  end

  it("quotes ASCII values and escapes quote and backslash", function()
    for _, c in ipairs{
      { "report.pdf", 'filename="report.pdf"' },
      { "", 'filename=""' },
      { 'a "b" \\c;d', 'filename="a \\"b\\" \\\\c;d"' },
    } do
      assert.are.equal(c[2], morvmime.param_encode("filename", c[1]))
    end
  end)

  it("uses RFC 2231 for other values, with continuations that fit lines", function()
    assert.are.equal("filename*=utf-8''r%C3%A9sum%C3%A9%20v1.pdf",
      morvmime.param_encode("filename", "r\195\169sum\195\169 v1.pdf"))
    assert.are.equal("name*=utf-8''a%0D%0Ab", morvmime.param_encode("name", "a\r\nb"))
    for _, value in ipairs{
      ("\195\169"):rep(40) .. ".txt",
      ("x"):rep(100) .. ".bin",
      ("\240\159\152\128"):rep(30),
      ("a"):rep(60) .. "\195\169" .. ("b"):rep(60),
    } do
      local p = morvmime.param_encode("filename", value)
      local lines = lines_of(p)
      assert.is_true(#lines > 1, p)
      for i, line in ipairs(lines) do
        local text = (i == 1 and " " or "") .. line .. (i == #lines and ";" or "")
        assert.is_true(#text <= 78, text)
        assert.is_truthy(line:find("^ ?filename%*" .. (i - 1) .. "%*="), line)
        local body = line:match("=(.-);?$"):gsub("^utf%-8''", "")
        local bytes = body:gsub("%%(%x%x)", function(h) return string.char(tonumber(h, 16)) end)
        assert.is_true(whole_utf8(bytes), line)
      end
      assert.are.equal(value, rfc2231_value(p, "filename"))
    end
  end)

  it("rejects bad names and values", function()
    assert.has_error(function() morvmime.param_encode("file name", "x") end,
      "param_encode: name must be a parameter name, got file name")
    assert.has_error(function() morvmime.param_encode("filename", 3) end,
      "param_encode: value must be a string, got number")
  end)
end)
