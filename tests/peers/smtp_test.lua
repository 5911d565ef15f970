-- A real SMTP server on the other side of the SMTP streams: aiosmtpd,
-- started by mail_peer.py on a free port of 127.0.0.1 for this suite only,
-- receives composed messages as DATA and stores what it read; the stored
-- message must be exactly the composed one, and the layer's smtp_decoder
-- must read the DATA back to what the server stored.
local S = dofile("tests/peers/peer_support.lua")
local morvmime = require "morvmime"

local seed = S.seed()

-- Lines an SMTP server treats specially, and lone CR and LF.
local dotted = "Subject: dots\r\n\r\n.\r\n..\r\n.x\r\n\r\n.\n.\r.\r\nFrom me\r\n. \r\n...\r\nend .\r\n.."

local function random_bytes(n)
  local t = {}
  for i = 1, n do t[i] = string.char(math.random(0, 255)) end
  return table.concat(t)
end

local attachment = random_bytes(200000)
local text = ".\r\nA line\r\n.. two dots\r\nFrom the start\r\n" .. string.rep(".x\r\n", 50)

local function message(smtp)
  return {
    from = "Ann <ann@example.org>", to = "bob@example.org",
    subject = "\195\156ber SMTP", smtp = smtp, text = text,
    attachments = { { filename = "data.bin", data = attachment } },
  }
end

describe("aiosmtpd receives DATA (seed " .. seed .. ")", function()
  local dir = S.scratch()
  teardown(function() S.remove(dir) end)

  local composed = morvmime.compose_string(message(false))
  -- name, the DATA sent, the message the server must store
  local sent = {
    { "composed, then smtp_encode", morvmime.smtp_encode(composed, { terminate = true }), composed },
    -- A message not ending in CRLF gets one before the end-of-data line.
    { "dot lines, then smtp_encode", morvmime.smtp_encode(dotted, { terminate = true }),
      morvmime.eol_normalize(dotted) .. "\r\n" },
    { "compose with smtp = true", morvmime.compose_string(message(true)), nil },
  }
  for i, c in ipairs(sent) do S.spit(string.format("%s/%d.data", dir, i), c[2]) end
  S.peer(60, "smtp", dir)

  for i, c in ipairs(sent) do
    local stored = S.slurp(string.format("%s/%d.stored", dir, i))
    if c[3] then
      it(c[1] .. ": the server stores exactly the message", function()
        assert.is_true(stored == c[3], S.diff(stored, c[3]))
      end)
    end
    it(c[1] .. ": smtp_decoder reads the DATA back to what the server stored", function()
      local body, ended = morvmime.smtp_decode(c[2] .. "trailing bytes after the end\r\n")
      assert.is_true(ended)
      assert.is_true(body == stored, S.diff(body, stored))
      -- and in chunks of every size the stream sees: 1 byte, small, large
      for _, size in ipairs { 1, 7, 65536 } do
        local d, parts = morvmime.smtp_decoder(), {}
        for k = 1, #c[2], size do parts[#parts + 1] = d:update(c[2]:sub(k, k + size - 1)) end
        parts[#parts + 1] = d:finish()
        assert.is_true(d.ended)
        assert.is_true(table.concat(parts) == stored, "chunks of " .. size)
      end
    end)
  end

  it("compose with smtp = true: what the server stored is the message Python reads", function()
    local file = dir .. "/3.stored"
    S.peer(60, "read", file, "default")
    local got = S.result(file .. ".default.lua")
    assert.are.same({}, got.defects)
    assert.are.equal("\195\156ber SMTP", got.subject)
    assert.are.equal(3, #got.parts)  -- multipart/mixed, the text, the attachment
    assert.is_true(got.parts[2].payload == text, S.diff(got.parts[2].payload, text))
    assert.are.equal("data.bin", got.parts[3].filename)
    assert.is_true(got.parts[3].payload == attachment, S.diff(got.parts[3].payload, attachment))
  end)
end)
