-- morvmime.address: what parse reads out of an address list and what
-- format writes, where the reading follows RFC 5322 and RFC 2047 (Python's
-- email is met by tests/peers/address_test.lua), and the cost on hostile
-- lists. The SMTP client's envelope, read from a message's header, too.
local address = require "morvmime.address"
local smtp = require "morvmime.smtp"

local function mailboxes(list)
  local t = {}
  for i, m in ipairs(address.flatten(list)) do t[i] = m.name .. "|" .. m.address end
  return t
end

describe("address.parse", function()
  it("reads mailboxes, groups and the obsolete forms", function()
    for _, c in ipairs {
      { "a@b.example", { "|a@b.example" } },
      { "Ann <a@b.example>, b@c.example", { "Ann|a@b.example", "|b@c.example" } },
      { '"Doe, John" <j@d.example>', { "Doe, John|j@d.example" } },
      { '"q\\"u\\\\ote" <q@x.example>', { 'q"u\\ote|q@x.example' } },
      { "John Q. Public <j@x.example>", { "John Q. Public|j@x.example" } },
      { "Name (comment, with comma) <n@x.example>", { "Name|n@x.example" } },
      { "n@x.example (Name)", { "|n@x.example" } },
      { "<@a.example,@b.example:r@x.example>", { "|r@x.example" } },
      { "first . last @ x . example", { "|first.last@x.example" } },
      { '"odd local"@x.example', { '|"odd local"@x.example' } },
      { "a@[192.0.2.1]", { "|a@[192.0.2.1]" } },
      { "Name\r\n <folded@x.example>", { "Name|folded@x.example" } },
      { ",a@x.example,,b@x.example,", { "|a@x.example", "|b@x.example" } },
      { "", {} },
      -- RFC 2047 6.2: the blank between adjacent encoded-words goes
      { "=?utf-8?Q?Zo=C3=AB?= <z@x.example>", { "Zo\195\171|z@x.example" } },
      { "=?utf-8?B?w4VuZ3N0csO2bQ==?= =?utf-8?Q?_Zo=C3=AB?= <z@x.example>",
        { "\195\133ngstr\195\182m Zo\195\171|z@x.example" } },
      { "=?utf-8?Q?Zo=C3=AB?= Smith <z@x.example>", { "Zo\195\171 Smith|z@x.example" } },
      -- Latin-1 and KOI8-R come out as UTF-8; a charset the layer cannot
      -- convert stays as written, so no byte is misread
      { "=?ISO-8859-1?Q?J=F6rg?= <j@x.example>", { "J\195\182rg|j@x.example" } },
      -- (KOI8-R through the helper's iconv; without it, as written)
      { "=?koi8-r?B?8NLJ18XU?= <p@x.example>", { require("morvmime.charset").native
        and "\208\159\209\128\208\184\208\178\208\181\209\130|p@x.example" or "=?koi8-r?B?8NLJ18XU?=|p@x.example" } },
      { "=?x-unknown?B?8NLJ18XU?= <p@x.example>", { "=?x-unknown?B?8NLJ18XU?=|p@x.example" } },
      -- an encoded-word inside quotes is text (RFC 2047 5)
      { '"=?utf-8?Q?x?=" <q@x.example>', { "=?utf-8?Q?x?=|q@x.example" } },
      { "J\195\182rg <j\195\182rg@b\195\188cher.example>", { "J\195\182rg|j\195\182rg@b\195\188cher.example" } },
    } do
      local list, why = address.parse(c[1])
      assert.is_truthy(list, c[1] .. ": " .. tostring(why))
      assert.are.same(c[2], mailboxes(list), c[1])
    end
  end)

  it("keeps groups, the empty one too", function()
    local list = assert(address.parse("undisclosed-recipients:;, Team: a@x.example, B <b@x.example>;, c@x.example"))
    assert.are.same({
      { group = "undisclosed-recipients", members = {} },
      { group = "Team", members = { { name = "", address = "a@x.example" }, { name = "B", address = "b@x.example" } } },
      { name = "", address = "c@x.example" },
    }, list)
  end)

  it("refuses what is no address list, saying why", function()
    for _, c in ipairs {
      { "x", "'x' is no address (no @)" },
      { "a@b.example c@d.example", "'a@b.example c@d.example' is not one mailbox" },
      { "Bob <a@b.example> <e@v.example>", "'Bob <a@b.example> <e@v.example>' is not one mailbox" },
      { "<a@b.example", "an angle bracket is not closed" },
      { '"open', "a quoted string is not closed" },
      { "(open a@b.example", "a comment is not closed" },
      { "a@[1.2", "a domain literal is not closed" },
      { "a@", "a domain is missing or incomplete" },
      { "a..b@x.example", "a local part is missing or incomplete" },
      { "<>", "an empty address <>" },
      { "G: a@b.example", "the group G is not closed with ;" },
      { "G: H: a@b.example;;", "a group inside a group" },
      { "a@b.example\nBcc: x@y.example", "a line break that is not a fold" },
      { "a\0@b.example", "the character '\0' where an address is expected" },
    } do
      local list, why = address.parse(c[1])
      assert.is_nil(list, c[1])
      assert.are.equal(c[2], why, c[1])
    end
    -- strict: an empty item is a mistake, not an obsolete form
    for _, text in ipairs { "a@b.example,,c@d.example", ",a@b.example", "a@b.example," } do
      assert.is_truthy(address.parse(text), text)
      local list, why = address.parse(text, { strict = true })
      assert.is_nil(list, text)
      assert.are.equal("an empty mailbox", why)
    end
  end)

  -- Hostile lists at two lengths: CPU time must grow with the length, not
  -- its square, whatever the list holds.
  it("takes time linear in the list's length", function()
    local shapes = {
      function(n) return ("("):rep(n) end,
      function(n) return '"' .. ("\\a"):rep(math.floor(n / 2)) end,
      function(n) return ("a@b.example,"):rep(math.floor(n / 12)) end,
      function(n) return ("<"):rep(n) end,
      function(n) return ("a."):rep(math.floor(n / 2)) .. "@b" end,
      function(n) return ("x "):rep(math.floor(n / 2)) .. ":;" end,
      function(n) return "a@[" .. ("\\]"):rep(math.floor(n / 2)) end,
      function(n) return ("=?utf-8?q?a?= "):rep(math.floor(n / 14)) .. "<a@b.example>" end,
      function(n) return (", "):rep(math.floor(n / 2)) end,
      function(n) return "G: " .. ("a@b.example, "):rep(math.floor(n / 13)) .. ";" end,
      function(n) return ("a@b.example "):rep(math.floor(n / 12)) end,
      function(n) return ("(c)"):rep(math.floor(n / 3)) .. "a@b.example" end,
    }
    local function cost(n)
      local best = math.huge
      for _ = 1, 3 do
        local t0 = os.clock()
        for _, shape in ipairs(shapes) do address.parse(shape(math.floor(n))) end
        local spent = os.clock() - t0
        if spent < best then best = spent end
      end
      return best
    end
    cost(2000) -- warm up
    local small, large = cost(20000), cost(80000)
    assert.is_true(large < 8 * small + 0.01, ("20000 bytes: %.3f s, 80000 bytes: %.3f s"):format(small, large))
  end)
end)

describe("address.format", function()
  it("writes names as atoms, quoted strings or encoded-words, and local parts as needed", function()
    for _, c in ipairs {
      { { name = "Ann", address = "a@x.example" }, "Ann <a@x.example>" },
      { { name = "", address = "a@x.example" }, "a@x.example" },
      { { address = "a@x.example" }, "a@x.example" },
      { { name = "Doe, John", address = "j@x.example" }, '"Doe, John" <j@x.example>' },
      { { name = 'say "hi"', address = "h@x.example" }, '"say \\"hi\\"" <h@x.example>' },
      { { name = "Dr. Who", address = "w@x.example" }, '"Dr. Who" <w@x.example>' },
      { { name = "=?not?= a word", address = "w@x.example" }, '"=?not?= a word" <w@x.example>' },
      { { name = "Zo\195\171", address = "z@x.example" }, "=?utf-8?Q?Zo=C3=AB?= <z@x.example>" },
      { { name = "x", address = '"odd local"@x.example' }, 'x <"odd local"@x.example>' },
      { { name = "x", address = "odd local@x.example" }, nil, "'odd local@x.example' is not one address" },
      { { group = "undisclosed-recipients", members = {} }, "undisclosed-recipients:;" },
      { { group = "Team", members = { { address = "a@x.example" }, { name = "B", address = "b@x.example" } } },
        "Team: a@x.example, B <b@x.example>;" },
      { { group = "G", members = { { group = "H" } } }, nil, "a group inside a group" },
      { { name = "a\r\nBcc: x@y.example", address = "a@x.example" }, nil, "a display name contains a CR or LF" },
      { { name = "x", address = "a@x.example, b@x.example" }, nil,
        "'a@x.example, b@x.example' is not one address" },
      { { name = "x", address = "<a@x.example>" }, nil, "'<a@x.example>' is not one address" },
      { { name = "x", address = 5 }, nil, "an address must be a string, got number" },
    } do
      local text, why = address.format(c[1])
      assert.are.equal(c[2], text)
      assert.are.equal(c[3], why)
    end
  end)

  it("reads back what it writes", function()
    local names = { "Ann", "Doe, John", 'q"uote', "back\\slash", "Zo\195\171 \195\133ngstr\195\182m",
      "(not a comment)", "a  b", " lead", "x;y", "\230\151\165\230\156\172\232\170\158" }
    for _, name in ipairs(names) do
      local text = assert(address.format { name = name, address = "a@x.example" })
      local list = assert(address.parse(text))
      assert.are.same({ { name = name, address = "a@x.example" } }, list, text)
    end
  end)
end)

describe("smtp.envelope_of", function()
  it("takes Sender or the first From, and To, Cc and Bcc with the members of groups", function()
    local function fields(text)
      local t = {}
      for line in text:gmatch("[^\n]+\n") do
        local name = line:match("^([^:]+):")
        if name then t[#t + 1] = { name = name:lower(), text = line } else t[#t].text = t[#t].text .. line end
      end
      return t
    end
    local from, rcpt = smtp.envelope_of(fields("From: Ann <a@x.example>, b@x.example\nSender: s@x.example\n"
      .. "To: T: t1@x.example,\n t2@x.example;, u@x.example\nCc: \"Doe, J\" <c@x.example>\nBcc: h@x.example\n"))
    assert.are.equal("s@x.example", from)
    assert.are.same({ "t1@x.example", "t2@x.example", "u@x.example", "c@x.example", "h@x.example" }, rcpt)
    from = smtp.envelope_of(fields("From: Ann <a@x.example>\nTo: undisclosed-recipients:;\n"))
    assert.are.equal("a@x.example", from)
  end)
end)

describe("smtp.header_of", function()
  it("gives the fields with their folds and the bytes after them", function()
    local fields, rest = smtp.header_of("From: a@x.example\r\nTo: b@x.example,\r\n c@x.example\r\nBcc: h@x.example\r\n\r\nbody\r\n")
    assert.are.same({ { name = "from", text = "From: a@x.example\r\n" },
      { name = "to", text = "To: b@x.example,\r\n c@x.example\r\n" },
      { name = "bcc", text = "Bcc: h@x.example\r\n" } }, fields)
    assert.are.equal("\r\nbody\r\n", rest)
    -- in blocks from a source, LF lines, the end of the header across blocks
    local blocks = { "From: a@x.example\nSubj", "ect: s\n", "\nbody" }
    local i = 0
    fields, rest = smtp.header_of(function() i = i + 1; return blocks[i] end)
    assert.are.same({ "from", "subject" }, { fields[1].name, fields[2].name })
    assert.are.equal("\nbody", rest)
  end)

  it("stops at max_header_bytes with an error naming the cap", function()
    local big = "From: a@x.example\r\nX-Long: " .. ("x"):rep(5000) .. "\r\n\r\nbody"
    local ok, err = pcall(smtp.header_of, big, 4096)
    assert.is_false(ok)
    assert.are.same({ send_error = "the header section is longer than 4096 bytes (max_header_bytes)" }, err)
    assert.is_truthy(smtp.header_of(big, 8192))
  end)

  -- A field folded over many lines, at two lengths: the time must grow
  -- with the length, not its square.
  it("takes time linear in the length of a folded field", function()
    local function cost(n)
      local text = "From: a@x.example\r\nTo: " .. ("b@x.example,\r\n "):rep(n) .. "c@x.example\r\n\r\n"
      local best = math.huge
      for _ = 1, 3 do
        local t0 = os.clock()
        local fields = smtp.header_of(text, #text)
        local spent = os.clock() - t0
        assert.are.equal(#text - 2, #fields[1].text + #fields[2].text)
        if spent < best then best = spent end
      end
      return best
    end
    cost(500) -- warm up
    local small, large = cost(10000), cost(40000)
    assert.is_true(large < 8 * small + 0.01, ("10000 lines: %.3f s, 40000 lines: %.3f s"):format(small, large))
    local _, rcpt = smtp.envelope_of(smtp.header_of("From: a@x.example\r\nTo: " .. ("b@x.example,\r\n "):rep(99)
      .. "c@x.example\r\n\r\n"))
    assert.are.equal(100, #rcpt)
  end)
end)

describe("smtp.send's options", function()
  local function esc(s) return (s:gsub("%p", "%%%0")) end
  it("are checked on entry, the error at the caller's line", function()
    for _, c in ipairs {
      { "x", "send: options must be a table, got string" },
      { { message = "x", bogus = 1 }, "send: unknown option bogus" },
      { { message = "x", security = "ssl" }, "send: security must be starttls, tls or plain, got ssl" },
      { { message = "x", port = 0 }, "send: port must be a positive integer, got 0" },
      { { message = "x", port = 70000 }, "send: port must be a positive integer, got 70000" },
      { { message = "x", timeout = "5" }, "send: timeout must be a number, got string" },
      { { message = "x", timeout = -1 }, "send: timeout must be a number of seconds above 0, got -1" },
      { { message = "x", user = "u" }, "send: user and password go together" },
      { { message = "x", user = "u", password = "p\r\nQUIT" }, "send: password contains a CR or LF" },
      { { message = "x", server = 5 }, "send: server must be a string, got number" },
      { {}, "send: message is missing" },
      { { message = 5 }, "send: message must be a string, a file or a source function, got number" },
      { { message = "x", from = "a@b.example, c@d.example" }, "send: from must be one address" },
      { { message = "x", to = { "a@b.example", "oops" } }, "send: to[2] must be an address list" },
    } do
      local ok, err = pcall(function() local r = smtp.send(c[1]); return r end)  -- no tail call
      assert.is_false(ok, c[2])
      assert.is_truthy(tostring(err):find("address_test%.lua:%d+: " .. esc(c[2])), tostring(err))
    end
  end)
end)
