-- The streams and whole-string helpers of morvmime: their output against
-- known encodings, every split against one whole call, round trips, and
-- the errors of the stream protocol and the options.
local morvmime = require "morvmime"

local CRLF = "\r\n"

-- A random split of s: empty chunks, 1-byte chunks and longer ones.
local function split(s)
  local chunks, pos = {}, 1
  while pos <= #s do
    local r = math.random(10)
    local len = r <= 2 and 0 or r <= 6 and 1 or math.random(1, 70)
    chunks[#chunks + 1] = s:sub(pos, pos + len - 1)
    pos = pos + len
  end
  if math.random(2) == 1 then table.insert(chunks, math.random(#chunks + 1), "") end
  return chunks
end

local function feed(stream, chunks)
  local out = {}
  for i, c in ipairs(chunks) do
    local text = stream:update(c)
    assert(type(text) == "string", "update returned " .. type(text) .. " at chunk " .. i)
    out[#out + 1] = text
  end
  out[#out + 1] = stream:finish()
  return table.concat(out)
end

-- Random text that stresses the filters: line breaks of every kind,
-- blanks before them, dots at line starts, "=", 8-bit and control bytes.
local PIECES = { "\r\n", "\n", "\r", "\n\r", " ", "\t", ".", "..", "=", "=3D",
  "a", "Zz", "\0", "\255", "\128", "From ", " \r\n", "\t\n", ".\r\n",
  ("w"):rep(90), ("x "):rep(40) }
local function random_text(n)
  local t = {}
  for i = 1, n do
    if math.random(3) == 1 then
      t[i] = string.char(math.random(0, 255))
    else
      t[i] = PIECES[math.random(#PIECES)]
    end
  end
  return table.concat(t)
end

local function lines_within(s, width)
  local longest = 0
  for line in (s:gsub("\r\n$", "") .. CRLF):gmatch("(.-)\r\n") do
    if #line > longest then longest = #line end
  end
  return longest <= width, longest
end

local makers = {
  { "base64_encoder", function() return morvmime.base64_encoder() end },
  { "base64_encoder width 0", function() return morvmime.base64_encoder{ width = 0 } end },
  { "base64_encoder width 8", function() return morvmime.base64_encoder{ width = 8 } end },
  { "base64_decoder", function() return morvmime.base64_decoder() end },
  { "qp_encoder", function() return morvmime.qp_encoder() end },
  { "qp_encoder binary", function() return morvmime.qp_encoder{ binary = true } end },
  { "qp_encoder width 10", function() return morvmime.qp_encoder{ width = 10 } end },
  { "qp_decoder", function() return morvmime.qp_decoder() end },
  { "eol_normalizer", function() return morvmime.eol_normalizer() end },
  { "eol_normalizer LF", function() return morvmime.eol_normalizer{ marker = "\n" } end },
  { "smtp_encoder", function() return morvmime.smtp_encoder() end },
  { "smtp_encoder terminate", function() return morvmime.smtp_encoder{ terminate = true } end },
  { "smtp_decoder", function() return morvmime.smtp_decoder() end },
  { "chain qp", function()
    return morvmime.chain(morvmime.qp_encoder(), morvmime.qp_decoder())
  end },
  { "chain base64 smtp", function()
    return morvmime.chain(morvmime.base64_encoder(), morvmime.smtp_encoder{ terminate = true },
      morvmime.smtp_decoder(), morvmime.base64_decoder())
  end },
}

describe("streams", function()
  it("give the output of one whole call for every split", function()
    math.randomseed(8)
    for _, m in ipairs(makers) do
      for round = 1, 40 do
        local input = random_text(math.random(0, 120))
        if m[1]:find("decoder") and round % 2 == 0 then
          -- decoders also get their own encoders' output to read
          input = morvmime.smtp_encode(morvmime.qp_encode(input), { terminate = true })
        end
        local whole = feed(m[2](), { input })
        for _ = 1, 4 do
          local chunks = split(input)
          local got = feed(m[2](), chunks)
          if got ~= whole then
            error(("%s: split %q gives %q, one call %q"):format(m[1],
              table.concat(chunks, "|"), got, whole))
          end
        end
        -- byte by byte too
        local bytes = {}
        for i = 1, #input do bytes[i] = input:sub(i, i) end
        assert.are.equal(whole, feed(m[2](), bytes), m[1] .. " byte by byte")
      end
    end
  end)

  it("return a string from update, never nil", function()
    for _, m in ipairs(makers) do
      local s = m[2]()
      assert.are.equal("x", "x" .. s:update(""), m[1])
      assert.are.equal("string", type(s:update("a")), m[1])
      assert.are.equal("string", type(s:finish()), m[1])
    end
  end)

  it("refuse use after finish and chunks that are not strings", function()
    for _, m in ipairs(makers) do
      local s = m[2]()
      assert.has_error(function() s:update(nil) end,
        "update: chunk must be a string, got nil")
      assert.has_error(function() s:update(12) end,
        "update: chunk must be a string, got number")
      s:finish()
      assert.has_error(function() s:update("a") end, "update: stream already finished")
      assert.has_error(function() s:finish() end, "finish: stream already finished")
    end
  end)

  it("report option errors of the whole-string helpers at the caller's line", function()
    local ok, err = pcall(function() local r = morvmime.qp_encode("x", { width = 2 }); return r end)
    assert.is_false(ok)
    assert.is_truthy(tostring(err):find("^[^:]*stream_test%.lua:%d+: qp_encoder: width"), err)
  end)

  it("check their options", function()
    for _, c in ipairs{
      { function() morvmime.base64_encoder{ width = -1 } end,
        "base64_encoder: width must be an integer of at least 0, got -1" },
      { function() morvmime.base64_encoder{ width = 7.5 } end,
        "base64_encoder: width must be an integer of at least 0, got 7.5" },
      { function() morvmime.qp_encoder{ width = 3 } end,
        "qp_encoder: width must be an integer of at least 4, got 3" },
      { function() morvmime.qp_encoder{ binary = "yes" } end,
        "qp_encoder: binary must be a boolean, got string" },
      { function() morvmime.qp_encoder("binary") end,
        "qp_encoder: options must be a table, got string" },
      { function() morvmime.eol_normalizer{ marker = 10 } end,
        "eol_normalizer: marker must be a string, got number" },
      { function() morvmime.smtp_encoder{ terminate = 1 } end,
        "smtp_encoder: terminate must be a boolean, got number" },
      { function() morvmime.chain(morvmime.base64_encoder(), {}) end,
        "chain: argument 2 is not a stream" },
      { function() morvmime.base64_encode(nil) end,
        "base64_encode: argument 1 must be a string, got nil" },
      { function() morvmime.smtp_decode(5) end,
        "smtp_decode: argument 1 must be a string, got number" },
    } do
      assert.has_error(c[1], c[2])
    end
  end)
end)

describe("whole-string helpers", function()
  it("give \"\" for \"\"", function()
    for _, name in ipairs{ "base64_encode", "base64_decode", "qp_encode", "qp_decode",
        "eol_normalize", "smtp_encode", "smtp_decode" } do
      assert.are.equal("", (morvmime[name]("")), name)
    end
    assert.are.equal("", morvmime.qp_encode("", { binary = true }))
  end)

  it("encode and decode known values", function()
    local b76 = ("QUJD"):rep(19)
    for _, c in ipairs{
      { "base64_encode", "hello", nil, "aGVsbG8=\r\n" },
      { "base64_encode", "hello", { width = 0 }, "aGVsbG8=" },
      { "base64_encode", ("ABC"):rep(19), nil, b76 .. CRLF },
      { "base64_encode", ("ABC"):rep(20), nil, b76 .. CRLF .. "QUJD\r\n" },
      { "base64_encode", ("ABC"):rep(40), { width = 0 }, ("QUJD"):rep(40) },
      { "base64_decode", "aGVs\r\nbG8=\r\n", nil, "hello" },
      { "base64_decode", "aGVs\nbG8", nil, "hel" },
      -- text mode: every kind of line break becomes CRLF
      { "qp_encode", "a\nb\rc\r\nd", nil, "a\r\nb\r\nc\r\nd=\r\n" },
      { "qp_encode", "tail \n\tx\t", nil, "tail=20\r\n\tx=09=\r\n" },
      { "qp_encode", "caf\195\169 = 1\n", nil, "caf=C3=A9 =3D 1\r\n" },
      { "qp_encode", ("a"):rep(80) .. "\n", nil, ("a"):rep(75) .. "=\r\naaaaa\r\n" },
      { "qp_encode", ("a"):rep(74) .. "\255", nil, ("a"):rep(74) .. "=\r\n=FF=\r\n" },
      -- binary mode: no line break of the input is one of the output
      { "qp_encode", "a \r\nb\nc\r", { binary = true }, "a=20=0D=0Ab=0Ac=0D=\r\n" },
      { "qp_decode", "a=3Db=\r\nc\r\n", nil, "a=bc\r\n" },
      -- LF-stored: soft breaks are removed, hard ones become CRLF, a blank line stays
      { "qp_decode", "caf=C3=A9 au=\nlait\n\nend\n", nil, "caf\195\169 aulait\r\n\r\nend\r\n" },
      { "qp_decode", "x=\r\ny\n=41\r\r", nil, "xy\r\nA\r\n\r\n" },
      { "eol_normalize", "a\nb\r\nc\rd\n\re", nil, "a\r\nb\r\nc\r\nd\r\ne" },
      { "eol_normalize", "a\r\nb\r\n", { marker = "\n" }, "a\nb\n" },
      { "eol_normalize", "a\r\n\r\nb", { marker = "" }, "ab" },
      { "smtp_encode", ".a\n..b\nc", nil, "..a\r\n...b\r\nc" },
      { "smtp_encode", "", { terminate = true }, ".\r\n" },
      { "smtp_encode", "x", { terminate = true }, "x\r\n.\r\n" },
      { "smtp_encode", "x\r", { terminate = true }, "x\r\n.\r\n" },
      { "smtp_encode", "x\n", { terminate = true }, "x\r\n.\r\n" },
      { "smtp_encode", ".", { terminate = true }, "..\r\n.\r\n" },
    } do
      local got = morvmime[c[1]](c[2], c[3])
      assert.are.equal(c[4], got, c[1] .. " of " .. ("%q"):format(c[2]))
    end
  end)

  it("read SMTP data as a server does", function()
    for _, c in ipairs{
      { "..a\r\n.b\r\nc\r\n.\r\n", ".a\r\nb\r\nc\r\n", true },
      { ".\r\n", "", true },
      { "a\r\n.\r\nafter the end\r\n.\r\n", "a\r\n", true },
      -- "." inside a line, and ". " or ".." lines, are not the end
      { "a.\r\n. \r\n..\r\n", "a.\r\n \r\n.\r\n", false },
      { "no end\r\n", "no end\r\n", false },
      { "x\r\n.", "x\r\n", false },
      { "x\r\n.\r", "x\r\n\r", false },
      -- a lone LF does not end a line
      { "a\n.\r\n", "a\n.\r\n", false },
      { "a\n..\r\n.\r\n", "a\n..\r\n", true },
    } do
      local body, ended = morvmime.smtp_decode(c[1])
      assert.are.equal(c[2], body, ("%q"):format(c[1]))
      assert.are.equal(c[3], ended, ("%q"):format(c[1]))
    end
  end)

  it("smtp_decoder ignores input after the end and says so", function()
    local s = morvmime.smtp_decoder()
    assert.is_false(s.ended)
    assert.are.equal("a\r\n", s:update("a\r\n.\r"))
    assert.is_false(s.ended)
    assert.are.equal("", s:update("\nmore\r\n"))
    assert.is_true(s.ended)
    assert.are.equal("", s:update("and more"))
    assert.are.equal("", s:finish())
  end)
end)

describe("round trips", function()
  local all = {}
  for i = 0, 255 do all[#all + 1] = string.char(i) end
  all = table.concat(all)

  it("base64 gives back every byte at every width", function()
    for _, w in ipairs{ 0, 1, 4, 76, 100 } do
      local enc = morvmime.base64_encode(all .. all:reverse(), { width = w })
      assert.are.equal(all .. all:reverse(), morvmime.base64_decode(enc))
      if w > 0 then assert.is_true((lines_within(enc, w))) end
    end
  end)

  it("binary quoted-printable gives back every byte, in lines of at most the width", function()
    math.randomseed(2045)
    local inputs = { all, " \r\n", "\t\r\n \r\n", "a  \r\n\r\n \n", ("\r\n "):rep(40) }
    for _ = 1, 60 do inputs[#inputs + 1] = random_text(math.random(0, 200)) end
    for _, s in ipairs(inputs) do
      for _, w in ipairs{ 76, 4, 9 } do
        local enc = morvmime.qp_encode(s, { binary = true, width = w })
        assert.is_nil(enc:find("[^\r]\n"), "bare LF")
        assert.is_nil(enc:find("\r[^\n]"), "bare CR")
        assert.is_nil(enc:find("[ \t]\r\n"), "blank before a line break")
        for line in enc:gmatch("(.-)\r\n") do
          assert.are.equal("=", line:sub(-1), "every break is soft")
        end
        local ok, longest = lines_within(enc, w)
        assert.is_true(ok, "line of " .. longest)
        assert.are.equal(s, morvmime.qp_decode(enc))
      end
    end
  end)

  it("text quoted-printable gives back the text with CRLF line breaks", function()
    math.randomseed(822)
    for _ = 1, 100 do
      local s = random_text(math.random(0, 200))
      local enc = morvmime.qp_encode(s)
      assert.is_nil(enc:find("[ \t]\r\n"), "blank before a line break")
      assert.is_nil(enc:find("[\128-\255%z]"), "raw byte")
      assert.is_true((lines_within(enc, 76)))
      assert.are.equal(morvmime.eol_normalize(s), morvmime.qp_decode(enc))
      -- stored with LF instead of CRLF, it decodes the same
      assert.are.equal(morvmime.eol_normalize(s),
        morvmime.qp_decode(morvmime.eol_normalize(enc, { marker = "\n" })))
    end
  end)

  it("SMTP data comes back from the server side", function()
    math.randomseed(5321)
    for _ = 1, 100 do
      local s = random_text(math.random(0, 200))
      local data = morvmime.smtp_encode(s, { terminate = true })
      assert.are.equal(".\r\n", data:sub(-3))
      local body, ended = morvmime.smtp_decode(data .. "trailing")
      assert.is_true(ended)
      local want = morvmime.eol_normalize(s)
      if want ~= "" and want:sub(-2) ~= CRLF then want = want .. CRLF end
      assert.are.equal(want, body)
    end
  end)
end)
