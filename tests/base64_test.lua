-- b64 and unb64: the RFC 4648 encoding, the lenient decoder, and streaming
-- in chunks of any size giving the output of one call.
local support = require "tests.support"
local CASES = require "tests.cases.base64"

local show = support.show
local mime = support.fresh()
local b64, unb64 = mime.b64, mime.unb64

local ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"

local pack, render = support.pack, support.render

-- Every byte value, and the same rotated so that each value also stands
-- second and third in a group.
local ALL_BYTES = {}
for i = 0, 255 do ALL_BYTES[#ALL_BYTES + 1] = string.char(i) end
ALL_BYTES = table.concat(ALL_BYTES)

-- Bytes the decoder skips.
local JUNK = ALL_BYTES:gsub("[A-Za-z0-9+/=]", "")

-- Encoder written from RFC 4648 with plain arithmetic, as an oracle.
local function reference_b64(s)
  local out = {}
  for i = 1, #s, 3 do
    local a, b, c = s:byte(i, i + 2)
    local v = a * 65536 + (b or 0) * 256 + (c or 0)
    local digits = {}
    for k = 4, 1, -1 do
      digits[k] = v % 64
      v = (v - v % 64) / 64
    end
    local used = c and 4 or b and 3 or 2
    for k = 1, 4 do
      out[#out + 1] = k <= used and ALPHABET:sub(digits[k] + 1, digits[k] + 1) or "="
    end
  end
  return table.concat(out)
end

-- The decoder's rules: only the alphabet and "=" count, "=" is the digit 0,
-- the 3rd and then the 4th character of a group decide how many bytes it
-- gives, and a partial last group is dropped.
local function model_unb64(s)
  local text = s:gsub("[^A-Za-z0-9+/=]", "")
  local out = {}
  for i = 1, #text - 3, 4 do
    local v = 0
    for k = i, i + 3 do
      local c = text:sub(k, k)
      v = v * 64 + (c == "=" and 0 or ALPHABET:find(c, 1, true) - 1)
    end
    local bytes = string.char(math.floor(v / 65536), math.floor(v / 256) % 256, v % 256)
    local n = text:sub(i + 2, i + 2) == "=" and 1 or text:sub(i + 3, i + 3) == "=" and 2 or 3
    out[#out + 1] = bytes:sub(1, n)
  end
  return table.concat(out)
end

-- Inserts CRLFs and junk bytes at random places.
local function dirty(rand, s)
  local t = {}
  for i = 1, #s do
    local r = rand(1, 20)
    if r == 1 then
      t[#t + 1] = "\r\n"
    elseif r == 2 then
      t[#t + 1] = support.random_bytes(rand, rand(1, 3), JUNK)
    end
    t[#t + 1] = s:sub(i, i)
  end
  if rand(1, 2) == 1 then t[#t + 1] = "\r\n" end
  return table.concat(t)
end

describe("b64 and unb64", function()
  local vectors = CASES.vectors

  it("gives the RFC 4648 test vectors both ways, in one call and split anywhere", function()
    for _, v in ipairs(vectors) do
      local raw, text = v[1], v[2]
      local whole = text ~= "" and text or nil
      assert.are.equal(render(pack(whole, nil)), render(pack(b64(raw))), raw)
      assert.are.equal(render(pack(raw ~= "" and raw or nil, nil)), render(pack(unb64(text))), text)
      for cut = 0, #raw do
        assert.are.equal(text, support.stream_codec(b64, { raw:sub(1, cut), raw:sub(cut + 1) }), raw .. " @" .. cut)
      end
      for cut = 0, #text do
        assert.are.equal(raw, support.stream_codec(unb64, { text:sub(1, cut), text:sub(cut + 1) }), text .. " @" .. cut)
      end
    end
  end)

  -- function, arguments, the two results expected.
  local cases = CASES.calls

  it("gives the expected results at the edges", function()
    for _, c in ipairs(cases) do
      local label = c[1] .. render(pack(support.unpack(c[2])))
      assert.are.equal(render(pack(c[3], c[4])), render(pack(mime[c[1]](support.unpack(c[2])))), label)
    end
  end)

  it("encodes every byte value in every place of a group and decodes it back", function()
    for _, s in ipairs{ ALL_BYTES, ALL_BYTES:sub(2) .. ALL_BYTES:sub(1, 1), ALL_BYTES:sub(3) .. ALL_BYTES:sub(1, 2) } do
      local text = b64(s)
      assert.are.equal(reference_b64(s), text)
      assert.are.equal(s, unb64(text))
    end
    for i = 0, 255 do
      local c = string.char(i)
      assert.are.equal(reference_b64(c), b64(c), show(c))
      assert.are.equal(c, unb64(b64(c)), show(c))
      assert.are.equal(c .. c, unb64(b64(c .. c)), show(c))
    end
  end)

  it("decodes every byte value in every place of a group by the decoder's rules", function()
    local base = "TWFuTWFu"
    for i = 0, 255 do
      local c = string.char(i)
      for at = 0, #base do
        local text = base:sub(1, at) .. c .. base:sub(at + 1)
        assert.are.equal(show(model_unb64(text)), show(unb64(text) or ""), show(text))
      end
    end
  end)

  it("streams b64 in random pieces to the text of one call", function()
    local rand = support.rng(4648)
    for round = 1, 60 do
      local n = round <= 50 and rand(0, 300) or rand(5000, 40000)
      local s = support.random_bytes(rand, n)
      local whole = b64(s) or ""
      assert.are.equal(reference_b64(s), whole)
      for _, max in ipairs{ 2, 7, 64, 5000 } do
        local pieces = support.random_pieces(rand, s, max)
        assert.are.equal(whole, support.stream_codec(b64, pieces), "round " .. round .. " max " .. max)
      end
      -- Any prefix may stand in the carry's place.
      local cut = rand(0, n)
      local out, carry = b64(s:sub(1, cut), s:sub(cut + 1))
      assert.are.equal(whole, out .. (b64(carry) or ""), "round " .. round .. " cut " .. cut)
    end
  end)

  it("streams unb64 in random pieces to the bytes of one call, through CRLFs and junk", function()
    local rand = support.rng(2045)
    for round = 1, 60 do
      local n = round <= 50 and rand(0, 300) or rand(5000, 40000)
      local s = support.random_bytes(rand, n)
      local text = dirty(rand, b64(s) or "")
      assert.are.equal(show(s), show(unb64(text) or ""), "round " .. round)
      for _, max in ipairs{ 2, 7, 64, 5000 } do
        local pieces = support.random_pieces(rand, text, max)
        assert.are.equal(s, support.stream_codec(unb64, pieces), "round " .. round .. " max " .. max)
      end
      local cut = rand(0, #text)
      local out, carry = unb64(text:sub(1, cut), text:sub(cut + 1))
      assert.are.equal(s, out .. (unb64(carry) or ""), "round " .. round .. " cut " .. cut)
    end
  end)

  it("streams any text, with stray \"=\" and partial groups, as one call decodes it", function()
    local rand = support.rng(1421)
    local alphabet = ALPHABET .. "====\r\n" .. JUNK:sub(1, 8) .. "\255"
    for round = 1, 200 do
      local text = support.random_bytes(rand, rand(0, round <= 190 and 200 or 20000), alphabet)
      local whole = unb64(text) or ""
      assert.are.equal(show(model_unb64(text)), show(whole), show(text))
      local pieces = support.random_pieces(rand, text, rand(1, 2) == 1 and 5 or 300)
      assert.are.equal(show(whole), show(support.stream_codec(unb64, pieces)), show(text))
    end
  end)
end)
