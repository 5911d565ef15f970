-- The filters chained the way a mail body goes out: each piece of input
-- runs through the whole chain as it comes, every stage carrying its own
-- carry or state, and the end calls close each stage in turn.
local support = require "tests.support"

local mime = support.fresh()
local show = support.show

local function lines_of(text)
  local lines = {}
  for line in text:gmatch("(.-)\r\n") do lines[#lines + 1] = line end
  return lines
end

-- A codec stage (b64 or qp) followed by a wrapping stage at 76.
local function encode_and_wrap(codec, wrap, pieces)
  local out, carry, room = {}, "", 76
  for _, piece in ipairs(pieces) do
    local enc, text
    enc, carry = codec(carry, piece)
    text, room = wrap(room, enc)
    out[#out + 1] = text
  end
  local last = codec(carry)
  if last then
    local text
    text, room = wrap(room, last)
    out[#out + 1] = text
  end
  out[#out + 1] = wrap(room) or ""
  return table.concat(out)
end

-- eol then dot, for SMTP.
local function smtp(pieces)
  local out, pending, state = {}, 0, 2
  for _, piece in ipairs(pieces) do
    local normal, text
    normal, pending = mime.eol(pending, piece)
    text, state = mime.dot(state, normal)
    out[#out + 1] = text
  end
  assert.is_nil(mime.eol(pending))
  assert.is_nil(mime.dot(state))
  return table.concat(out)
end

local function text_sample(rand, n)
  local words = { "the", "quick", "=", "caf\233", "a\tb", ".", "..", " ", "  ", "x=3D", "\0", "\255\254",
    ("long"):rep(30) }
  local t = {}
  for i = 1, n do
    local k = rand(1, 8)
    if k == 1 then t[i] = "\r\n" elseif k == 2 then t[i] = " \r\n" else t[i] = words[rand(1, #words)] end
  end
  return table.concat(t)
end

describe("pipeline", function()
  it("b64 then wrp at 76 gives full CRLF lines that unb64 decodes back", function()
    local rand = support.rng(11)
    for _, n in ipairs{ 0, 1, 2, 3, 56, 57, 58, 114, 115, 1000, 10000 } do
      for _ = 1, 3 do
        local body = support.random_bytes(rand, n)
        local label = ("%d bytes"):format(n)
        local text = encode_and_wrap(mime.b64, mime.wrp, support.random_pieces(rand, body, rand(1, 200)))
        local lines = lines_of(text)
        assert.are.equal(#text, #table.concat(lines) + 2 * #lines, label .. ": only CRLF-ended lines")
        for i, line in ipairs(lines) do
          if i < #lines then
            assert.are.equal(76, #line, label .. " line " .. i)
          else
            assert.is_true(#line >= 1 and #line <= 76, label .. " last line")
          end
        end
        assert.are.equal(mime.b64(body) or "", table.concat(lines), label)
        local back = support.stream_codec(mime.unb64, support.random_pieces(rand, text, rand(1, 100)))
        assert.is_true(back == body, label .. ": decoded back")
      end
    end
  end)

  it("qp then qpwrp keeps lines within 76 and unqp gives the bytes back", function()
    local rand = support.rng(12)
    for round = 1, 24 do
      local body = round % 2 == 0 and support.random_bytes(rand, rand(0, 3000)) or text_sample(rand, rand(0, 600))
      local label = show(body:sub(1, 60))
      local text = encode_and_wrap(mime.qp, mime.qpwrp, support.random_pieces(rand, body, rand(1, 100)))
      for i, line in ipairs(lines_of(text)) do
        assert.is_true(#line <= 76, label .. " line " .. i .. ": " .. show(line))
      end
      assert.is_true(text == "" or text:sub(-2) == "\r\n", label .. ": last line closed")
      local back = support.stream_codec(mime.unqp, support.random_pieces(rand, text, rand(1, 100)))
      assert.is_true(back == body, label .. ": decoded back as " .. show(back:sub(1, 60)))
    end
  end)

  it("eol then dot turns mixed line breaks and leading dots into SMTP text", function()
    local input = ".start\nline\r\n..two\r.\n\rlast\n\n.end"
    local want = "..start\r\nline\r\n...two\r\n..\r\nlast\r\n\r\n..end"
    for _, pieces in ipairs(support.cuts(input)) do
      assert.are.equal(show(want), show(smtp(pieces)), show(table.concat(pieces, "|")))
    end
    -- on any text: only CRLF breaks, and no line starts with a lone dot
    local rand = support.rng(13)
    for _ = 1, 30 do
      local s = support.random_bytes(rand, rand(0, 300), "\r\n\r\n...ab")
      local out = smtp(support.random_pieces(rand, s, 10))
      local label = show(s)
      assert.is_nil(out:gsub("\r\n", ""):find("[\r\n]"), label)
      for _, line in ipairs(lines_of(out .. "\r\n")) do
        assert.is_true(line:sub(1, 1) ~= "." or line:sub(1, 2) == "..", label)
      end
      local unstuffed = ("\r\n" .. out):gsub("\r\n%.", "\r\n"):sub(3)
      assert.are.equal(show(mime.eol(0, s)), show(unstuffed), label)
    end
  end)
end)
