-- morvmime.parse.decoders: the streams that decode a leaf part's body by
-- its Content-Transfer-Encoding as the parser hands it over: Base64 with
-- the defects Python's email records, quoted-printable stored with LF
-- line ends, and uuencoded data (morvmime.uu).
local mime = require "morvostrandmime"
local stream = require "morvmime.stream"
local defect = require("morvmime.parse.part").defect
local uu = require "morvmime.uu"

local unb64, unqp, eol = mime.unb64, mime.unqp, mime.eol
local find, sub, byte, concat = string.find, string.sub, string.byte, table.concat

local M = {}

-- How many bytes of s are not CR or LF: eol with an empty marker writes
-- s without them.
local function count_unbroken(s)
  return #eol(0, s, "")
end

-- How many characters of the alphabet (padding included) a call of unb64
-- took that wrote text and moved its carry from cin to cout: 4 for each
-- group it decoded into 3 bytes (or fewer, for a padded group) and what
-- the carry grew by. A padded group inside the text, not at its end,
-- makes the count come short.
local function count_taken(text, cin, cout)
  local groups = #text % 3 == 0 and #text / 3 or (#text - #text % 3) / 3 + 1
  return 4 * groups + #cout - #cin
end

-- Stray bytes in Base64 text, neither of the alphabet nor line breaks,
-- which unb64 skips. The pattern matcher costs about 20 ns a byte, so the
-- counts screen each chunk first: only when the bytes that are not line
-- breaks are not all the characters unb64 took does the matcher look for
-- the first stray one.
local function base64_stream(part, offset)
  local carry, seen, found = "", 0, false
  return stream.new(function(_, chunk)
    local text, cin = nil, carry
    text, carry = unb64(carry, chunk)
    if not found and count_unbroken(chunk) ~= count_taken(text, cin, carry) then
      local bad = find(chunk, "[^%w+/=\r\n]")
      if bad then
        found = true
        defect(part, "base64_chars", offset + seen + bad - 1)
      end
    end
    seen = seen + #chunk
    return text
  end, function()
    -- unb64 drops an unfinished group; Python's email pads it, and so do
    -- we, with the defect it records.
    local left = carry:gsub("=", "")
    if #left == 1 then
      defect(part, "base64_length", offset)
    elseif #left > 1 then
      defect(part, "base64_padding", offset)
      return unb64(left .. ("="):rep(4 - #left)) or ""
    end
    return ""
  end)
end

-- quoted-printable stored with LF line ends. unqp keeps only CRLF as a
-- hard break, so line breaks become CRLF first, and each CRLF unqp writes
-- for a hard break is turned back into LF. The decoded text may hold CR
-- and LF of its own: from "=0D" and "=0A" (either case), and the CR of a
-- broken escape before a line end ("=x" CR LF, which unqp keeps). Text
-- free of them goes through unqp and eol in one call each; a line holding
-- one is decoded alone, up to its CR, and its line end is a hard break
-- when unqp holds that CR back by itself ("=" CR begins a soft break, "=x"
-- CR is a broken escape). The escapes are found with a plain search; the
-- broken ones only where a stretch's decoded text shows a lone CR, as
-- every CR or LF of it must otherwise stand in a CR LF pair. The lines are
-- found in the text, not in the chunks, so every split gives the same
-- output.
local function qp_lf_stream()
  local pending, carry = 0, ""

  -- text[p..] alone, to the CR of its line; returns n and where to go on
  local function line(text, p, out, n)
    local le = find(text, "\r\n", p, true)
    n = n + 1
    if not le then
      out[n], carry = unqp(carry, sub(text, p))
      return n, #text + 1
    end
    out[n], carry = unqp(carry, sub(text, p, le))
    if carry == "\r" then n = n + 1; out[n] = "\n" end
    carry = ""
    return n, le + 2
  end

  -- text[p..q] in one call when it decodes to no CR or LF but line ends;
  -- else the lines with a broken escape before their end go alone
  local function stretch(text, p, q, out, n)
    local s = (p == 1 and q == #text) and text or sub(text, p, q)
    local o, rest = unqp(carry, s)
    local bare = eol(0, o, "")
    local r = #o - #bare
    local lfs = r > 0 and eol(0, o, "\n") or o
    -- a CR LF pair is one line end of two bytes, a lone CR one of one
    if r == 0 or 2 * (#lfs - #bare) == r then
      carry = rest
      n = n + 1
      out[n] = lfs
      return n
    end
    local len, i = #s, 1
    local b = find(s, "=[^\r]\r")
    if carry ~= "" and find(carry .. sub(s, 1, 2), "^=[^\r]?\r") then b = 1 end
    while i <= len do
      if b then
        local le = find(s, "\r\n", i, true)
        if le and le < b then
          o, carry = unqp(carry, sub(s, i, b - 1))
          n = n + 1
          out[n] = eol(0, o, "\n")
          i = b
        end
        n, i = line(s, i, out, n)
        b = find(s, "=[^\r]\r", i)
      else
        o, carry = unqp(carry, sub(s, i))
        n = n + 1
        out[n] = eol(0, o, "\n")
        i = len + 1
      end
    end
    return n
  end

  return stream.new(function(_, chunk)
    local text
    text, pending = eol(pending, chunk, "\r\n")
    local len = #text
    if len == 0 then return "" end
    local out, n, p = {}, 0, 1
    -- an escape begun at the end of the last chunk (carry holds at most "=x")
    if carry ~= "" and find(carry .. sub(text, 1, 2), "=0[dDaA]") then
      n, p = line(text, 1, out, n)
    end
    local q = find(text, "=0", p, true)
    while p <= len do
      local c = q and byte(text, q + 2)
      if not q then
        n = stretch(text, p, len, out, n)
        p = len + 1
      elseif c == 68 or c == 100 or c == 65 or c == 97 then
        -- its line from p when it starts there, so a run of such lines
        -- costs a call each
        local le = find(text, "\r\n", p, true)
        if le and le < q then
          n = stretch(text, p, q - 1, out, n)
          p = q
        end
        n, p = line(text, p, out, n)
        q = find(text, "=0", p, true)
      else
        q = find(text, "=0", q + 2, true)
      end
    end
    return n == 1 and out[1] or concat(out, "", 1, n)
  end, function()
    return unqp(carry) or ""
  end)
end

-- The transfer encodings whose bytes stand as they are.
local identity = { ["7bit"] = true, ["8bit"] = true, binary = true }
M.identity = identity

-- The names mail gives uuencoded bodies.
local uuencoded = { ["x-uuencode"] = true, ["x-uue"] = true, uuencode = true, ["x-uu"] = true }
M.uuencoded = uuencoded

-- The decoder stream for a leaf part, or nil when its bytes stand.
function M.decoder_for(part, offset, opts)
  if opts.decode == false then return nil end
  local enc = part.encoding
  if uuencoded[enc] then
    -- the begin line names the file when no header did
    local d = uu.decoder()
    d.on_begin = function(name, mode)
      part.uu_mode = mode
      if not part.filename then part.filename = name end
    end
    return d
  elseif enc == "base64" then
    return base64_stream(part, offset)
  elseif enc == "quoted-printable" then
    -- qp_decoder gives CRLF line ends; a message stored with LF gets LF
    -- back, as its 7bit parts keep theirs.
    if part.eol == "\n" then return qp_lf_stream() end
    return stream.qp_decoder()
  elseif not identity[enc] then
    defect(part, "unknown_encoding", offset)
  end
  return nil
end

return M
