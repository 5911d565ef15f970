-- The runs against the steps: the fast build against the plain one. Every
-- filter runs on inputs biased to the bytes it treats specially, in one call
-- and in chunks of every size class (empty, 1 to 3 bytes, several KB), so
-- that the hand-over between run and steps and the block boundaries of the
-- output buffer (8192 bytes on 5.1 and LuaJIT, 16 KiB reservations from 5.2
-- on) are crossed.
-- Both builds get the same calls and must give the same results, call for
-- call: outputs byte for byte, carries and states alike.
local support = require "tests.support"

local show = support.show
local mime = support.fresh()
local plain = support.plain()

local B64_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
local LONG_MARKER = ("<marker>"):rep(9) -- 72 bytes: past the runs' limit of 64
local MARKER_64 = ("0123456789abcdef"):rep(4)

-- Piece sizes mixed within one stream: mostly tiny ones, which keep the
-- carry busy, and now and then one large enough to fill several blocks.
local function mixed_pieces(rand, s)
  local pieces, i = {}, 1
  while i <= #s do
    local r, n = rand(1, 100), 0
    if r <= 35 then
      n = rand(0, 3)
    elseif r <= 65 then
      n = rand(4, 80)
    elseif r <= 90 then
      n = rand(81, 3000)
    else
      n = rand(3001, 20000)
    end
    pieces[#pieces + 1] = s:sub(i, i + n - 1)
    i = i + n
  end
  return pieces
end

-- Input generators: each takes the rng and a size and returns a string.
local function from(alphabet)
  return function(rand, n) return support.random_bytes(rand, n, alphabet) end
end

local function any_bytes(rand, n) return support.random_bytes(rand, n) end

-- Runs of one byte drawn from alphabet, 1 to longest long: CR/LF runs for
-- eol, dot runs for dot.
local function runs(alphabet, longest)
  return function(rand, n)
    local t, len = {}, 0
    while len < n do
      local k = rand(1, #alphabet)
      local run = alphabet:sub(k, k):rep(rand(1, longest))
      t[#t + 1] = run
      len = len + #run
    end
    return table.concat(t):sub(1, n)
  end
end

-- s with a byte from junk put in front of about one byte in every `every`.
local function sprinkle(rand, s, junk, every)
  local t = {}
  for i = 1, #s do
    if rand(1, every) == 1 then
      local k = rand(1, #junk)
      t[#t + 1] = junk:sub(k, k)
    end
    t[#t + 1] = s:sub(i, i)
  end
  return table.concat(t):sub(1, #s)
end

-- Base64 text as a mail body carries it: CRLF lines, sometimes an odd
-- length, with padding, junk or a stray "=" here and there.
local function base64_body(rand, n)
  local text = mime.b64(any_bytes(rand, math.floor(n * 3 / 4))) or ""
  local length = ({ 76, 76, 64, 7, 1 })[rand(1, 5)]
  text = mime.wrp(length, text, length) .. (mime.wrp(0, nil, length) or "")
  if rand(1, 2) == 1 then text = sprinkle(rand, text, "= \t-\0\255=*", rand(20, 400)) end
  return text:sub(1, n)
end

-- Quoted-printable text as qp and qpwrp write it, sometimes damaged.
local function qp_body(rand, n)
  local source = support.random_bytes(rand, n, "abcdefgh  \t\r\n\r\n=\128\255\0xyz.")
  local text = mime.qp(source) or ""
  local length = ({ 76, 76, 10, 4 })[rand(1, 4)]
  text = mime.qpwrp(length, text, length)
  if rand(1, 2) == 1 then text = sprinkle(rand, text, "=\r\n \tGg", rand(10, 200)) end
  return text:sub(1, n)
end

local RANDOM = { "random bytes", any_bytes }

local filters = {
  {
    name = "b64", kind = "codec", extras = { false },
    inputs = { RANDOM, { "few values", from("\0\1\255=A\r\n") } },
  },
  {
    name = "unb64", kind = "codec", extras = { false },
    inputs = {
      RANDOM,
      { "base64 body", base64_body },
      { "biased", from(B64_ALPHABET .. "=====\r\n\r\n \t-.\0\255") },
      { "sparse", from("AZaz09+/==\r\n\r\n\r\n\r\n \t!\0\128\255\255\255") },
    },
  },
  {
    name = "qp", kind = "codec", extras = { false, "\n", "", "X\0Y", MARKER_64, LONG_MARKER },
    inputs = {
      RANDOM,
      { "biased", from("abcdef    \t\t\r\r\r\n\n\n===0A9f~\127\128\255\0") },
      { "mostly text", from("Lorem ipsum dolor sit amet, \r\n") },
    },
  },
  {
    name = "unqp", kind = "codec", extras = { false },
    inputs = {
      RANDOM,
      { "qp body", qp_body },
      { "biased", from("ab  \t\r\r\n\n\n====0A9fFgG\128\255\0") },
    },
  },
  {
    name = "wrp", kind = "line",
    params = { -3, 0, 1, 2, 3, 4, 5, 76, 1000, 2147483647 },
    states = { "length", 0, 1, 2, 3, -1, -7, 75, 2147483647, -2147483648, 1e12, -1e12, 3.9 },
    inputs = {
      RANDOM,
      { "biased", from("ABCDEFGHxyz09+/====\r\r\n\n\n") },
      { "long lines", from("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/\n") },
    },
  },
  {
    name = "qpwrp", kind = "line",
    params = { -3, 0, 1, 2, 3, 4, 5, 76, 1000, 2147483647 },
    states = { "length", 0, 1, 2, 3, 4, 5, -1, -7, 75, 2147483647, -2147483648, 1e12, 3.9 },
    inputs = {
      RANDOM,
      { "biased", from("abcdef====0A\r\r\n\n\n") },
      { "qp body", qp_body },
    },
  },
  {
    name = "eol", kind = "line",
    params = { false, "\n", "\r\n", "", "X\0Y", MARKER_64, MARKER_64 .. "!", LONG_MARKER },
    states = { 0, 10, 13, 65, -1 },
    inputs = {
      RANDOM,
      { "break runs", runs("ab\r\n\r\n\r\n", 5) },
      { "biased", from("abc\r\r\r\n\n\n\0\255") },
    },
  },
  {
    name = "dot", kind = "line", params = { false },
    states = { 0, 1, 2, 3, -1, 2.5 },
    inputs = {
      RANDOM,
      { "dot runs", runs("a.\r\n.\r\n.", 4) },
      { "biased", from("a.../-,\0 \r\r\n\n\n\255") },
    },
  },
}

-- false stands for an argument left out (nil cannot sit in the lists above).
local function arg(v) if v ~= false then return v end end

local function label_of(v)
  if v == false then return "default" end
  if type(v) == "string" then
    if #v > 20 then return ("%d-byte string"):format(#v) end
    return show(v)
  end
  return tostring(v)
end

-- Calls of one stream, decided once so that both builds get the same ones.
-- A codec call takes the carry joined to a prefix, and a chunk; the stream
-- ends with a call of the carry (joined to `final`) alone.
local function codec_shapes(rand, input)
  local ops, final = {}, ""
  local pieces = mixed_pieces(rand, input)
  local i = 1
  while i <= #pieces do
    if i < #pieces and rand(1, 4) == 1 then -- a call with two non-empty-carry chunks
      ops[#ops + 1] = { pieces[i], pieces[i + 1] }
      i = i + 2
    else
      ops[#ops + 1] = { "", pieces[i] }
      i = i + 1
    end
  end
  if #ops > 0 and rand(1, 3) == 1 then
    local last = table.remove(ops)
    final = last[1] .. last[2]
  end
  return {
    { what = "one call", ops = {}, final = input },
    { what = "one chunk", ops = { { "", input } }, final = "" },
    { what = ("%d chunks"):format(#pieces), ops = ops, final = final },
  }
end

local function line_shapes(rand, input)
  local pieces = mixed_pieces(rand, input)
  if #pieces == 0 then pieces = { "" } end
  return {
    { what = "one call", pieces = { input } },
    { what = ("%d chunks"):format(#pieces), pieces = pieces },
  }
end

-- Every call's two results, in order; n counts them since nil may be one.
local function run_codec(f, shape, extra)
  local trace, carry = { n = 0 }, ""
  local function record(a, b)
    trace[trace.n + 1], trace[trace.n + 2] = a, b
    trace.n = trace.n + 2
  end
  for _, op in ipairs(shape.ops) do
    local out, c = f(carry .. op[1], op[2], extra)
    record(out, c)
    carry = type(c) == "string" and c or ""
  end
  record(f(carry .. shape.final, nil, extra))
  return trace
end

local function run_line(f, shape, state, param)
  local trace = { n = 0 }
  local function record(a, b)
    trace[trace.n + 1], trace[trace.n + 2] = a, b
    trace.n = trace.n + 2
  end
  for _, piece in ipairs(shape.pieces) do
    local out
    out, state = f(state, piece, param)
    record(out, state)
  end
  record(f(state, nil, param))
  return trace
end

local function excerpt(s, at)
  local from = at > 20 and at - 20 or 1
  return ("%s (%d bytes, from byte %d)"):format(show(s:sub(from, at + 20)), #s, from)
end

-- nil when the traces agree, else where and how they first differ.
local function difference(want, got)
  if want.n ~= got.n then return ("%d results, expected %d"):format(got.n, want.n) end
  for i = 1, want.n do
    local a, b = want[i], got[i]
    if a ~= b then
      local where = ("call %d, %s result: "):format(math.floor((i + 1) / 2), i % 2 == 1 and "first" or "second")
      if type(a) == "string" and type(b) == "string" then
        local k = 1
        while a:byte(k) == b:byte(k) do k = k + 1 end
        return where .. ("first difference at byte %d\n  plain: %s\n  fast:  %s"):format(k, excerpt(a, k), excerpt(b, k))
      end
      return where .. ("plain gives %s, fast gives %s"):format(
        type(a) == "string" and excerpt(a, 1) or tostring(a), type(b) == "string" and excerpt(b, 1) or tostring(b))
    end
  end
end

-- The joined output of a trace and its last second result before the end
-- call: what one call over the whole input gives.
local function joined(trace, kind)
  local t = {}
  local last = kind == "codec" and trace.n or trace.n - 2
  for i = 1, last, 2 do t[#t + 1] = trace[i] or "" end
  return table.concat(t), kind == "line" and trace[last + 1] or nil
end

-- The case list of a filter: small inputs that go round every parameter
-- and state, then medium ones of some KB and one of 100 KB per generator.
local function cases_of(filter, rand)
  local cases = {}
  local params = filter.params or filter.extras
  local states = filter.states or { false }
  local function add(gen, n, param, state)
    local input = gen[2](rand, n)
    cases[#cases + 1] = { gen = gen[1], input = input, param = param, state = state }
  end
  local rounds = math.ceil(240 / (#params * #states * #filter.inputs))
  for _ = 1, rounds do
    for _, param in ipairs(params) do
      for _, state in ipairs(states) do
        for _, gen in ipairs(filter.inputs) do add(gen, rand(0, 200), param, state) end
      end
    end
  end
  for _, gen in ipairs(filter.inputs) do
    for _ = 1, 3 do add(gen, rand(2000, 40000), params[rand(1, #params)], states[rand(1, #states)]) end
    add(gen, 100000, params[rand(1, #params)], states[rand(1, #states)])
  end
  return cases
end

local function initial_state(case)
  if case.state == "length" then return case.param end
  return case.state
end

-- A line filter from state, both builds over the same calls: one call, and
-- the text cut in two at each of cuts with the state passed on, then the
-- end call. Without a plain build, each cut stream must give what one
-- call gives.
local function cuts_agree(name, input, cuts, state, param, label)
  local f, ref = mime[name], plain and plain[name]
  local shapes = { { what = "one call", pieces = { input } } }
  for _, cut in ipairs(cuts) do
    if cut <= #input then
      shapes[#shapes + 1] = { what = "cut at " .. cut, pieces = { input:sub(1, cut), input:sub(cut + 1) } }
    end
  end
  local whole = run_line(f, shapes[1], state, param)
  for _, shape in ipairs(shapes) do
    local got = run_line(f, shape, state, param)
    local why = ref and difference(run_line(ref, shape, state, param), got)
    if not ref then
      local a, sa = joined(whole, "line")
      local b, sb = joined(got, "line")
      if a ~= b or sa ~= sb then why = "joined output or state differs from one call" end
    end
    assert.is_true(why == nil, name .. " " .. label .. ", " .. shape.what .. ": " .. tostring(why))
  end
end

describe("runs", function()
  if not plain then
    pending("no separate plain build to compare with (MIME_PLAIN_MODULE unset or under test); "
      .. "only chunked calls against one call are checked")
  end

  for index, filter in ipairs(filters) do
    local name = filter.name
    local claim = plain and "give the same results as the plain steps" or "give the same output in chunks as in one call"
    it(name .. " " .. claim, function()
      local rand = support.rng(7919 * index)
      local fast_f = mime[name]
      local plain_f = plain and plain[name]
      local checked = 0
      for _, case in ipairs(cases_of(filter, rand)) do
        local param = arg(case.param)
        local state = initial_state(case)
        local label = ("%s: %s input of %d bytes, %s %s"):format(name, case.gen, #case.input,
          filter.kind == "codec" and "marker" or "parameter", label_of(case.param))
        if filter.kind == "line" then label = label .. ", state " .. label_of(state) end
        local shapes = filter.kind == "codec" and codec_shapes(rand, case.input) or line_shapes(rand, case.input)
        local first
        for _, shape in ipairs(shapes) do
          local got = filter.kind == "codec" and run_codec(fast_f, shape, param) or run_line(fast_f, shape, state, param)
          local why
          if plain_f then
            local want = filter.kind == "codec" and run_codec(plain_f, shape, param)
              or run_line(plain_f, shape, state, param)
            why = difference(want, got)
          elseif first then
            local a, sa = joined(first, filter.kind)
            local b, sb = joined(got, filter.kind)
            if a ~= b then
              why = "joined output differs from one call: " .. difference({ a, n = 1 }, { b, n = 1 })
            elseif sa ~= sb then
              why = ("state after the last chunk %s, one call gives %s"):format(tostring(sb), tostring(sa))
            end
          end
          first = first or got
          assert.is_true(why == nil, label .. ", " .. shape.what .. ": " .. tostring(why))
          checked = checked + 1
        end
      end
      assert.is_true(checked > 0)
    end)
  end
end)

-- Inputs built for the vector kernels' edges: the kernels take 32 bytes at
-- a time (24 when encoding Base64), so line breaks, "=", the bytes that
-- quoted-printable settles by a rule and chunk cuts are put at every
-- offset modulo 32 of a block, and lengths run over whole
-- blocks on either side of the output buffer's block size (8192 on 5.1 and
-- LuaJIT), where the run goes on in a new block.
describe("vector kernel tails", function()
  local rand = support.rng(104729)

  -- Base64 text of `chars` characters in lines of `line`, after `lead`
  -- bytes of junk, with the break given.
  local function broken(chars, line, lead, brk)
    local text = mime.b64(any_bytes(rand, math.ceil(chars * 3 / 4)) .. "x") or ""
    text = text:sub(1, chars):gsub("=", "A")
    local t = { (" "):rep(lead) }
    for i = 1, #text, line do t[#t + 1] = text:sub(i, i + line - 1) end
    return table.concat(t, brk)
  end

  -- The same calls on both builds: one call, and the text cut in two at
  -- each of cuts with the carry passed on. Without a plain build, the cut
  -- streams must give what one call gives.
  local function agree(name, input, cuts, extra, label)
    local f, ref = mime[name], plain and plain[name]
    local shapes = { { what = "one call", ops = {}, final = input } }
    for _, cut in ipairs(cuts) do
      if cut <= #input then
        shapes[#shapes + 1] = { what = "cut at " .. cut, ops = { { "", input:sub(1, cut) } }, final = input:sub(cut + 1) }
      end
    end
    local whole = run_codec(f, shapes[1], extra)[1]
    for _, shape in ipairs(shapes) do
      local got = run_codec(f, shape, extra)
      local why
      if ref then
        why = difference(run_codec(ref, shape, extra), got)
      else
        local joined_out = joined(got, "codec")
        if joined_out ~= (whole or "") then why = "joined output differs from one call" end
      end
      assert.is_true(why == nil, name .. " " .. label .. ", " .. shape.what .. ": " .. tostring(why))
    end
  end

  local function offsets(from, to)
    local t = {}
    for k = from, to do t[#t + 1] = k end
    return t
  end
  local BLOCK_CUTS = offsets(0, 70)

  it("unb64 with line breaks at every offset of a block", function()
    for _, brk in ipairs { "\r\n", "\n", " \t", "\r\n\r\n\r\n" } do
      for _, line in ipairs { 1, 3, 4, 7, 28, 31, 32, 33, 60, 64, 76, 77 } do
        for lead = 0, 31 do
          local text = broken(200 + rand(0, 100), line, lead, brk)
          agree("unb64", text, { rand(0, 40), rand(40, 120), #text - rand(0, 40) }, nil,
            ("line %d, lead %d, break %s"):format(line, lead, show(brk)))
        end
      end
    end
  end)

  it("unb64 with \"=\" and chunk cuts at every offset of a block", function()
    for at = 1, 96 do
      for _, pad in ipairs { "=", "==", "A=", "=\r\n=" } do
        local text = broken(160, 76, 0, "\r\n")
        text = text:sub(1, at - 1) .. pad .. text:sub(at)
        agree("unb64", text, { at - 1, at, at + 1, rand(0, #text) }, nil, ("%s at %d"):format(show(pad), at))
      end
    end
    for _, line in ipairs { 5, 32, 76 } do
      agree("unb64", broken(180, line, 3, "\r\n"), BLOCK_CUTS, nil, ("line %d, every cut"):format(line))
    end
  end)

  it("unb64 over lengths that end at every offset of a block, around a buffer block", function()
    for _, base in ipairs { 0, 10880, 10922 } do
      for k = 0, 40 do
        local n = base + k
        agree("unb64", broken(n, 76, 0, "\r\n"), { 0, math.floor(n / 2) }, nil, ("%d characters in CRLF lines"):format(n))
        agree("unb64", broken(n, 100000, 0, ""), { 0, math.floor(n / 3) }, nil, ("%d characters unbroken"):format(n))
      end
    end
  end)

  it("qp and unqp with each rule's bytes at every offset of a block", function()
    local units = { "\r\n", " \r\n", "\t\r\n", "  \r\n", "\r", "\r\r\n", "\n", " \r", " x", "=", "=41", "=4",
      "=\r\n", "=G1", "\255", " ", "\t" }
    for _, unit in ipairs(units) do
      for at = 1, 100 do
        local text = support.random_bytes(rand, 150, "abcdefgh ")
        text = text:sub(1, at - 1) .. unit .. text:sub(at)
        local cuts = { at - 1, at, at + 1, at + 2, rand(0, #text) }
        local label = ("%s at %d"):format(show(unit), at)
        agree("qp", text, cuts, ({ false, "\n", "", MARKER_64 })[rand(1, 4)] or nil, label)
        agree("unqp", text, cuts, nil, label)
        -- The input ending just after the rule, where the kernel's window closes.
        for _, n in ipairs { at + #unit - 1, at + #unit, at + #unit + 1, at + 72, at + 73, at + 74 } do
          agree("qp", text:sub(1, n), { at }, nil, label .. ", ending at " .. n)
          agree("unqp", text:sub(1, n), { at }, nil, label .. ", ending at " .. n)
        end
      end
    end
  end)

  it("qp and unqp over lengths that end at every offset of a block, around a buffer block", function()
    local mail = "Lorem ipsum dolor sit amet, caf\233 x=y \r\n"
    for _, base in ipairs { 0, 2700, 8150 } do
      for k = 0, 72 do
        local text = support.random_bytes(rand, base + k, mail)
        agree("qp", text, { 0, math.floor(#text / 2) }, nil, ("%d bytes of text"):format(#text))
        local coded = mime.qpwrp(76, mime.qp(text) or "")
        agree("unqp", coded, { 0, math.floor(#coded / 3) }, nil, ("%d bytes of quoted-printable"):format(#coded))
      end
    end
  end)

  it("eol and dot with line ends and dots at every offset of a block, from every state", function()
    local units = { "\r\n", "\n\r", "\r", "\n", "\n\n", "\r\r\n", "\r\n.", "\r\n..", ".", "\r.", "\n." }
    local markers = { false, "\n", "", "<br>", ("m"):rep(32), ("M"):rep(33), MARKER_64 }
    for _, unit in ipairs(units) do
      for at = 1, 100 do
        local text = support.random_bytes(rand, 150, "abcdefgh ")
        text = text:sub(1, at - 1) .. unit .. text:sub(at)
        local cuts = { at - 1, at, at + 1, rand(0, #text) }
        local label = ("%s at %d"):format(show(unit), at)
        for _, state in ipairs { 0, 1, 2, 10, 13 } do
          cuts_agree("eol", text, cuts, state, markers[rand(1, #markers)] or nil, label .. ", pending " .. state)
          cuts_agree("dot", text, cuts, state, nil, label .. ", state " .. state)
        end
        -- The input ending near the unit, where the kernel's window closes.
        for _, n in ipairs { at + #unit - 1, at + #unit, at + 63, at + 64, at + 65 } do
          cuts_agree("eol", text:sub(1, n), { at }, 0, nil, label .. ", ending at " .. n)
          cuts_agree("dot", text:sub(1, n), { at }, 2, nil, label .. ", ending at " .. n)
        end
      end
    end
  end)

  it("eol and dot over lengths that end at every offset of a block, around a buffer block", function()
    local unix = "Lorem ipsum dolor sit amet, .caf\233 x=y \n.\n"
    local mail = "Lorem ipsum dolor sit amet, .caf\233 x=y \r\n.\r\n"
    for _, base in ipairs { 0, 7000, 8150, 16300 } do
      for k = 0, 72 do
        local u = support.random_bytes(rand, base + k, unix)
        cuts_agree("eol", u, { 0, math.floor(#u / 2) }, 0, nil, ("%d bytes of LF text"):format(#u))
        local m = support.random_bytes(rand, base + k, mail)
        cuts_agree("dot", m, { 0, math.floor(#m / 2) }, 2, nil, ("%d bytes of CRLF text"):format(#m))
      end
    end
  end)

  it("b64 over lengths that end at every offset of a block, around a buffer block", function()
    for _, base in ipairs { 0, 6100, 6144 } do
      for k = 0, 60 do
        local data = any_bytes(rand, base + k)
        agree("b64", data, { 1, 2, 3, 24, 28, 52, math.floor(#data / 2) }, nil, ("%d bytes"):format(#data))
      end
    end
  end)
  -- Mail text: CRLF lines of 40 to 100 bytes of words, with `dense` odd
  -- words in 100 (an accented letter in one byte or two, an "=", bytes
  -- above 127) and a blank before a line end now and then.
  local WORDS = { "the", "mail", "body", "of", "a", "message", "line", "and", "to", "SMTP", "data", "with" }
  local ODD = { "caf\233", "r\195\169sum\195\169", "x=y", "=", "\255\254", "na\239ve", "1+1=2" }
  local function mail_text(n, dense)
    local lines, len = {}, 0
    while len < n do
      local words, want, l = {}, rand(40, 100), 0
      while l < want do
        local w = rand(1, 100) <= dense and ODD[rand(1, #ODD)] or WORDS[rand(1, #WORDS)]
        words[#words + 1] = w
        l = l + #w + 1
      end
      local line = table.concat(words, " ") .. (rand(1, 4) == 1 and " " or "") .. "\r\n"
      lines[#lines + 1] = line
      len = len + #line
    end
    return table.concat(lines):sub(1, n)
  end
  local WINDOW_CUTS = offsets(0, 140)

  it("qp and unqp on mail text at every density of escapes, cut at every offset of two windows", function()
    for _, dense in ipairs { 0, 3, 15, 60, 100 } do
      for round = 1, 3 do
        local text = mail_text(300 + rand(0, 300), dense)
        local label = ("mail text, %d odd words in 100, round %d"):format(dense, round)
        agree("qp", text, WINDOW_CUTS, nil, label)
        local encoded = mime.qpwrp(76, mime.qp(text) or "", 76) .. (mime.qpwrp(0, nil, 76) or "")
        agree("unqp", encoded, WINDOW_CUTS, nil, label .. ", encoded")
      end
    end
  end)

  it("unqp with escapes, soft breaks and line ends at every offset of two windows", function()
    -- The last units hold an "=" or a CR that a rule before takes or
    -- leaves broken: the kernel reads its windows with no look back.
    for _, unit in ipairs { "=41", "=\r\n", "\r\n", "=4", "=\r", "==41", "\r\r\n", "=g1", "=41=42=43=44=45",
                            "=\r\r", "=\r\r\n", "\r=\r\n", "=4=41", "==\r\n", "=\r=\r\n", "=\n\r\n", "=A\r\n" } do
      for at = 1, 140 do
        local text = mime.qpwrp(76, mime.qp(mail_text(300, 10)) or "", 76)
        text = text:sub(1, at - 1) .. unit .. text:sub(at)
        agree("unqp", text, { at - 1, at, at + 1, at + 2, rand(0, #text) }, nil, ("%s at %d"):format(show(unit), at))
      end
    end
  end)

  -- qp then qpwrp, as a mail encoder streams them: each chunk's qp output
  -- wrapped from the room the last one left.
  local function qp_mail_stream(m, pieces)
    local t, carry, room = {}, "", 76
    for _, piece in ipairs(pieces) do
      local q
      q, carry = m.qp(carry, piece)
      t[#t + 1], room = m.qpwrp(room, q, 76)
    end
    t[#t + 1], room = m.qpwrp(room, m.qp(carry) or "", 76)
    t[#t + 1] = m.qpwrp(room, nil, 76)
    for i = 1, #t do t[i] = t[i] or "" end
    return table.concat(t)
  end

  it("qp then qpwrp on mail text, streamed with a cut at every offset of two windows", function()
    for _, dense in ipairs { 0, 3, 15, 60 } do
      local text = mail_text(400 + rand(0, 200), dense)
      local label = ("mail text, %d odd words in 100"):format(dense)
      local whole = qp_mail_stream(mime, { text })
      if plain then assert.is_true(qp_mail_stream(plain, { text }) == whole, label .. ", one call (plain)") end
      for _, cut in ipairs(WINDOW_CUTS) do
        local got = qp_mail_stream(mime, { text:sub(1, cut), text:sub(cut + 1) })
        assert.is_true(got == whole, label .. ", cut at " .. cut)
      end
    end
  end)
end)

-- The filters' own suites check these inputs against their rules and
-- against one call; here the same inputs go through the plain build too.
describe("runs against the plain build on large and split inputs", function()
  if not plain then
    pending("no separate plain build to compare with (MIME_PLAIN_MODULE unset or under test)")
    return
  end
  local same = support.same

  -- Both builds over s in one call and over the same pieces, from state.
  local function agree_line(name, label, state, s, pieces, param)
    local out, st = mime[name](state, s, param)
    local p_out, p_state = plain[name](state, s, param)
    assert.is_true(p_out == out, label .. " (plain)")
    assert.are.equal(p_state, st, label .. " (plain)")
    local text, q = support.stream_line(mime[name], state, pieces, param)
    local p_text, p_q = support.stream_line(plain[name], state, pieces, param)
    assert.is_true(p_text == text, label .. " in pieces (plain)")
    assert.are.equal(p_q, q, label .. " in pieces (plain)")
  end

  it("dot on large chunks", function()
    local rand = support.rng(8)
    for _, alphabet in ipairs{ ("abcdefghijklmnopqrstuvwxyz"):rep(20) .. "\r\n.\r\n.\0\200", "\r\n." } do
      local s = support.random_bytes(rand, 40000, alphabet)
      agree_line("dot", ("dot, %d bytes"):format(#s), 2, s, support.random_pieces(rand, s, 5000))
    end
  end)

  it("eol on large chunks, with short, empty, long and huge markers", function()
    local rand = support.rng(6)
    for _, marker in ipairs{ "\r\n", "", ("<%>"):rep(40), ("M"):rep(9000) } do
      local s = support.random_bytes(rand, 40000, ("abcdefghijklmnopqrstuvwxyz"):rep(20) .. "\r\n\r\0\200")
      local label = ("eol, %d bytes, marker of %d"):format(#s, #marker)
      agree_line("eol", label, 0, s, support.random_pieces(rand, s, 5000), marker)
    end
  end)

  it("wrp and qpwrp on large chunks", function()
    local rand = support.rng(4)
    for _, fname in ipairs{ "wrp", "qpwrp" } do
      for _, L in ipairs{ 1, 9, 76, 1000 } do
        local s = support.random_bytes(rand, 40000, ("abcdefghijklmnopqrstuvwxyz"):rep(20) .. "\r\n=\0\200")
        local label = ("%s L=%d, %d bytes"):format(fname, L, #s)
        agree_line(fname, label, L, s, support.random_pieces(rand, s, 5000), L)
      end
    end
  end)

  it("wrp and qpwrp from any room and length", function()
    local rand = support.rng(3)
    for _, fname in ipairs{ "wrp", "qpwrp" } do
      for _, L in ipairs{ -3, 0, 1, 3, 4, 8, 9, 76 } do
        for _, start in ipairs{ L, 0, 1, 8, 9, -5, L + 3 } do
          local alphabet = rand(0, 1) == 0 and "\r\n=" .. ("abcdefgh"):rep(8) or nil
          local s = support.random_bytes(rand, rand(0, 300), alphabet)
          local out, room = mime[fname](start, s, L)
          local p_out, p_room = plain[fname](start, s, L)
          local label = ("%s L=%d from %d %s"):format(fname, L, start, show(s))
          same(label .. " (plain)", p_out, out)
          assert.are.equal(p_room, room, label .. " (plain)")
        end
      end
    end
  end)

  it("qp with each marker and unqp on random input", function()
    local rand = support.rng(4711)
    local QP_ALPHABET = "   \t\t\r\r\r\r\n\n\n===0123456789ABCDEFabcdefxz~\0\127\128\255"
    local UNQP_ALPHABET = "   \t\t\r\r\r\r\n\n\n=====0123456789ABCDEFabcdefgGxz~\0\127\255"
    local MARKERS = { nil, "\r\n", "\n", "", "X\0Y", ("-"):rep(100) }
    for i = 1, 6 do  -- MARKERS[1] is nil, so # is unreliable
      local m = MARKERS[i]
      for _, alphabet in ipairs { QP_ALPHABET, false } do
        for round = 1, 30 do
          local x = support.random_bytes(rand, rand(0, round % 5 == 0 and 1500 or 200), alphabet or nil)
          local label = "qp, marker " .. show(m) .. " round " .. round .. " " .. show(x)
          same(label .. " (plain build)", plain.qp(x, nil, m) or "", mime.qp(x, nil, m) or "")
        end
      end
    end
    rand = support.rng(1213)
    for _, alphabet in ipairs { UNQP_ALPHABET, false } do
      for round = 1, 150 do
        local x = support.random_bytes(rand, rand(0, round % 5 == 0 and 1500 or 200), alphabet or nil)
        local label = "unqp round " .. round .. " " .. show(x)
        same(label .. " (plain build)", plain.unqp(x) or "", mime.unqp(x) or "")
      end
    end
  end)
end)

-- Base64 in lines of one length, which unb64 decodes a line at a time once
-- two breaks a line apart agree: the way in and out of that at chunk cuts,
-- a line that differs at every offset, and text long enough for the output
-- to cross the host buffer's blocks while a line is decoded. Both builds
-- get the same calls, as above; without a plain build, the cut streams
-- must give what one call gives.
describe("unb64 over lines of one length", function()
  local rand = support.rng(2713)

  local function lines_of(chars, line, brk)
    local text = (mime.b64(any_bytes(rand, math.ceil(chars * 3 / 4)) .. "x") or ""):sub(1, chars):gsub("=", "A")
    local t = {}
    for i = 1, #text, line do t[#t + 1] = text:sub(i, i + line - 1) end
    return table.concat(t, brk)
  end

  local function check(text, shapes, label)
    local whole = run_codec(mime.unb64, shapes[1])[1]
    for _, shape in ipairs(shapes) do
      local got = run_codec(mime.unb64, shape)
      local why
      if plain then
        why = difference(run_codec(plain.unb64, shape), got)
      elseif joined(got, "codec") ~= (whole or "") then
        why = "joined output differs from one call"
      end
      assert.is_true(why == nil, ("unb64 %s, %s: %s"):format(label, shape.what, tostring(why)))
    end
  end

  local function cut_shapes(text, cuts)
    local shapes = { { what = "one call", ops = {}, final = text } }
    for _, cut in ipairs(cuts) do
      if cut >= 0 and cut <= #text then
        shapes[#shapes + 1] = { what = "cut at " .. cut, ops = { { "", text:sub(1, cut) } }, final = text:sub(cut + 1) }
      end
    end
    return shapes
  end

  it("with a line unlike the others at every offset, cut beside it", function()
    local edits = {
      { "junk", function(s, at) return s:sub(1, at - 1) .. "*" .. s:sub(at + 1) end },
      { "\"=\"", function(s, at) return s:sub(1, at - 1) .. "=" .. s:sub(at + 1) end },
      { "LF", function(s, at) return s:sub(1, at - 1) .. "\n" .. s:sub(at + 1) end },
      { "a byte dropped", function(s, at) return s:sub(1, at - 1) .. s:sub(at + 1) end },
      { "a byte more", function(s, at) return s:sub(1, at - 1) .. "Q" .. s:sub(at) end },
    }
    for _, brk in ipairs { "\r\n", "\n" } do
      for _, line in ipairs { 32, 64, 76 } do
        local text = lines_of(line * 8, line, brk)
        local from = 2 * (line + #brk) + 1 -- every byte of the third line and its break
        for at = from, from + line + #brk - 1 do
          for _, edit in ipairs(edits) do
            local t = edit[2](text, at)
            check(t, cut_shapes(t, { at - 1, at, at + 1, rand(0, #t) }),
              ("lines of %d, break %s, %s at %d"):format(line, show(brk), edit[1], at))
          end
        end
      end
    end
  end)

  it("streamed in chunks of every kind, across the output buffer's blocks", function()
    for _, brk in ipairs { "\r\n", "\n" } do
      for _, line in ipairs { 36, 64, 76, 100 } do
        local text = lines_of(40000 + rand(0, 400), line, brk)
        local label = ("lines of %d, break %s"):format(line, show(brk))
        local shapes = cut_shapes(text, { 8192, 10923, 10924, rand(0, #text) })
        for _, size in ipairs { 4096, 8192, 65536 } do
          local ops = {}
          for i = 1, #text, size do ops[#ops + 1] = { "", text:sub(i, i + size - 1) } end
          shapes[#shapes + 1] = { what = ("chunks of %d"):format(size), ops = ops, final = "" }
        end
        local ops = {}
        for _, piece in ipairs(mixed_pieces(rand, text)) do ops[#ops + 1] = { "", piece } end
        shapes[#shapes + 1] = { what = ("%d mixed chunks"):format(#ops), ops = ops, final = "" }
        check(text, shapes, label)
      end
    end
  end)
end)

-- The wrapping kernel's edges: it classifies 64 bytes at a time and ends on
-- 32-byte blocks, so "=", CR, LF and CR LF are put at every column of a
-- window for line lengths around those sizes, tiny and huge ones, with the
-- chunk cut near them, and inputs end around the output buffer's blocks.
describe("wrp and qpwrp kernel tails", function()
  local rand = support.rng(2718)

  local LENGTHS = { 1, 2, 3, 4, 5, 31, 32, 33, 63, 64, 65, 76, 77, 2147483647 }

  it("with \"=\", CR and LF at every column of a window", function()
    for _, name in ipairs { "wrp", "qpwrp" } do
      for _, unit in ipairs { "=", "\r", "\n", "\r\n", "=\r\n", "\n\r" } do
        for at = 1, 130 do
          local text = support.random_bytes(rand, 260, "abcdefgh")
          text = text:sub(1, at - 1) .. unit .. text:sub(at)
          for _, length in ipairs(LENGTHS) do
            local state = rand(1, 2) == 1 and length or rand(-2, 80)
            cuts_agree(name, text, { at - 1, at, at + 1, rand(0, #text) }, state, length,
              ("%s at %d, length %d, room %d"):format(show(unit), at, length, state))
          end
        end
      end
    end
  end)

  it("on quoted-printable and Base64 text cut at every byte of a window", function()
    local mail = "Lorem ipsum dolor sit amet, caf\233 x=y \r\n"
    local cuts = {}
    for k = 0, 140 do cuts[#cuts + 1] = k end
    for _, length in ipairs { 4, 32, 64, 76 } do
      local qp = mime.qp(support.random_bytes(rand, 600, mail)) or ""
      cuts_agree("qpwrp", qp, cuts, length, length, ("%d bytes of quoted-printable, length %d"):format(#qp, length))
      local b64 = mime.b64(support.random_bytes(rand, 400)) or ""
      cuts_agree("wrp", b64, cuts, length, length, ("%d bytes of Base64, length %d"):format(#b64, length))
    end
  end)

  it("over lengths that end at every offset of a window, around a buffer block", function()
    local mail = "Lorem ipsum dolor sit amet, caf\233 x=y \r\n"
    for _, base in ipairs { 0, 2030, 4080, 8170, 16360 } do
      for k = 0, 70, base == 0 and 1 or 3 do
        local n = base + k
        local qp = (mime.qp(support.random_bytes(rand, n, mail)) or ""):sub(1, n)
        cuts_agree("qpwrp", qp, { math.floor(n / 2) }, 76, 76, ("%d bytes of quoted-printable"):format(n))
        local long = support.random_bytes(rand, n, "abcdefghijklmnopqrstuvwxyz0123456789=")
        cuts_agree("qpwrp", long, { math.floor(n / 3) }, 76, 76, ("%d bytes without line ends"):format(n))
        cuts_agree("wrp", long, { math.floor(n / 3) }, 76, 76, ("%d bytes without line ends"):format(n))
      end
    end
  end)
end)
