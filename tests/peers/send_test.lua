-- morvmime.smtp and `morvmime send` against real aiosmtpd servers on
-- 127.0.0.1 (mail_peer.py serve): STARTTLS, implicit TLS and none, AUTH
-- with UTF-8 credentials, certificates from a private CA that openssl makes
-- here for this run. What a server stores must be the message, less its
-- Bcc field; every fault ends in one reason quoting the server, in bounded
-- time, with nothing stored.
local S = dofile("tests/peers/peer_support.lua")
local morvmime = require "morvmime"
local message = require "morvmime.message"
local smtp = require "morvmime.smtp"

local seed = S.seed()
local dir = S.scratch()

local USER = "zo\195\171"
local PASSWORD = "p\195\164ssw\195\182rd \226\156\147 9Hq2"

local function sh(cmd, what)
  local a, _, c = os.execute(cmd)
  local status = type(a) == "number" and (a >= 256 and math.floor(a / 256) or a) or c
  assert(status == 0, what .. " failed: " .. cmd)
end

-- A private CA and, signed by it, the server's certificate for 127.0.0.1
-- and one that names another host.
local function certificates()
  S.spit(dir .. "/ext.cnf", [[
[server]
basicConstraints = CA:FALSE
subjectAltName = IP:127.0.0.1, DNS:localhost
extendedKeyUsage = serverAuth
[wrongname]
basicConstraints = CA:FALSE
subjectAltName = DNS:wrong.example.org
extendedKeyUsage = serverAuth
]])
  local d = S.q(dir)
  local quiet = " >" .. d .. "/openssl.log 2>&1"
  sh("cd " .. d .. " && timeout 60 openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt"
    .. " -days 2 -subj '/CN=morvmime test CA' -addext basicConstraints=critical,CA:TRUE"
    .. " -addext keyUsage=critical,keyCertSign,cRLSign" .. quiet, "openssl (CA)")
  for _, name in ipairs { "server", "wrongname" } do
    sh("cd " .. d .. " && timeout 60 openssl req -newkey rsa:2048 -nodes -keyout " .. name .. ".key -out "
      .. name .. ".csr -subj /CN=" .. name .. quiet .. " && timeout 60 openssl x509 -req -in " .. name
      .. ".csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -out " .. name .. ".crt -extfile ext.cnf"
      .. " -extensions " .. name .. quiet, "openssl (" .. name .. ")")
  end
end

local function exists(path)
  local f = io.open(path, "rb")
  if f then f:close() end
  return f ~= nil
end

local function sleep(seconds) os.execute("sleep " .. seconds) end

certificates()
-- The servers live at most 300 s, and stop at once when told (teardown).
sh("timeout 320 " .. S.q(S.python) .. " tests/peers/mail_peer.py serve " .. S.q(dir) .. " 300 >"
  .. S.q(dir .. "/serve.out") .. " 2>&1 &", "starting the servers")
for _ = 1, 300 do
  if exists(dir .. "/ports.lua") or exists(dir .. "/stopped") then break end
  sleep(0.1)
end
assert(exists(dir .. "/ports.lua"), "the servers did not start: " .. (exists(dir .. "/serve.out")
  and S.slurp(dir .. "/serve.out") or ""))
local ports = dofile(dir .. "/ports.lua")
local CA = dir .. "/ca.crt"

teardown(function()
  S.spit(dir .. "/stop", "")
  for _ = 1, 100 do
    if exists(dir .. "/stopped") then break end
    sleep(0.1)
  end
  S.remove(dir)
end)

-- What the server stored as number n: the message and its envelope.
local function stored(reply)
  local n = assert(reply and reply:match("stored as (%d+)"), "no stored message in " .. tostring(reply))
  return S.slurp(dir .. "/got/" .. n .. ".eml"), dofile(dir .. "/got/" .. n .. ".lua")
end

local function count_stored()
  local n = 0
  while exists(dir .. "/got/" .. (n + 1) .. ".lua") do n = n + 1 end
  return n
end

local function random_bytes(n)
  local t = {}
  for i = 1, n do t[i] = string.char(math.random(0, 255)) end
  return table.concat(t)
end

local block = random_bytes(65536)
local big = dir .. "/big.bin"
do
  local f = assert(io.open(big, "wb"))
  for _ = 1, 160 do f:write(block) end  -- 10 MiB
  f:close()
end

local BASE = {
  from = "Ann \195\133berg <ann@example.org>", to = { "bob@example.org", '"Doe, John" <john@example.org>' },
  cc = "Cy <cy@example.org>", bcc = "hidden@example.org", subject = "Gr\195\188\195\159e",
  date = "Sat, 02 Jan 2027 10:00:00 +0000", message_id = "<send-test@example.org>",
  text = ".\nA line\n.. two dots\n.\r\nFrom the start\n" .. string.rep(".x\n", 20),
}

local function with(extra)
  local m = {}
  for k, v in pairs(BASE) do m[k] = v end
  for k, v in pairs(extra or {}) do m[k] = v end
  return m
end

-- The message as composed, and the source that gives the same bytes.
local function composed(msg)
  message.seed(seed)
  local whole = morvmime.compose_string(msg)
  message.seed(seed)
  return whole, morvmime.compose(msg)
end

local function without_bcc(s)
  local out, n = s:gsub("\r\nBcc: [^\r]*\r\n", "\r\n", 1)
  assert(n == 1, "the composed message has no Bcc field")
  return out
end

local function options(extra)
  local o = { server = "127.0.0.1", port = ports.starttls, cafile = CA, user = USER, password = PASSWORD,
    timeout = 20 }
  for k, v in pairs(extra or {}) do o[k] = v end
  return o
end

describe("morvmime.smtp delivers to aiosmtpd (seed " .. seed .. ")", function()
  for _, c in ipairs {
    -- name, send options, what the server must have seen
    { "STARTTLS on the submission server, AUTH PLAIN", {}, "starttls", true },
    { "implicit TLS", { port = ports.tls, security = "tls" }, "tls", true },
    { "plain, asked for", { port = ports.clear, security = "plain" }, "clear", false },
  } do
    it(c[1] .. ": the server stores the message less its Bcc field", function()
      local whole, source = composed(BASE)
      assert.truthy(whole:find("\r\nBcc: hidden@example.org\r\n", 1, true))
      local o = options(c[2])
      o.message = source
      local result, err = smtp.send(o)
      assert.is_truthy(result, err)
      local got, env = stored(result.reply)
      local want = without_bcc(whole)
      assert.is_true(got == want, S.diff(got, want))
      assert.is_nil(got:find("hidden@", 1, true))
      assert.are.equal(c[3], env.server)
      assert.are.equal(c[4], env.tls)
      assert.are.equal("ann@example.org", env.mail_from)
      assert.are.same({ "bob@example.org", "john@example.org", "cy@example.org", "hidden@example.org" },
        env.rcpt_tos)
      assert.are.same({ "bob@example.org", "john@example.org", "cy@example.org", "hidden@example.org" },
        result.accepted)
      assert.are.equal(USER, env.login)
    end)
  end

  it("a 10 MiB attachment, streamed from compose, arrives whole", function()
    local msg = with { attachments = { { path = big }, { filename = "dots.txt", data = ".\r\n..\r\n.", encoding = "7bit" } } }
    local whole, source = composed(msg)
    local result, err = smtp.send(options { message = source })
    assert.is_truthy(result, err)
    local got = stored(result.reply)
    local want = without_bcc(whole)
    assert.is_true(#want > 10 * 1048576)
    assert.is_true(got == want, S.diff(got, want))
  end)

  it("a message from a file: SIZE given, BODY=8BITMIME for 8-bit data", function()
    local eml = "From: x@y.example\r\nSubject: fwd\r\n\r\nbody \195\188\r\n"
    local msg = with { attachments = { { filename = "fwd.eml", data = eml } } }
    local whole = composed(msg)
    assert.truthy(whole:find("Content-Transfer-Encoding: 8bit", 1, true))
    local path = dir .. "/eight.eml"
    S.spit(path, whole)
    local f = assert(io.open(path, "rb"))
    local result, err = smtp.send(options { message = f })
    f:close()
    assert.is_truthy(result, err)
    local got, env = stored(result.reply)
    assert.is_true(got == without_bcc(whole), S.diff(got, without_bcc(whole)))
    local size = #without_bcc(whole)
    assert.are.same({ "SIZE=" .. size, "BODY=8BITMIME" }, env.mail_options)
  end)

  it("an envelope given overrides the fields; SMTPUTF8 for a UTF-8 address", function()
    local whole = composed(BASE)
    local result, err = smtp.send(options { message = whole, from = "Bounce <bounce@example.org>",
      to = { "j\195\182rg@example.org", "bob@example.org" } })
    assert.is_truthy(result, err)
    local got, env = stored(result.reply)
    assert.is_true(got == without_bcc(whole))
    assert.are.equal("bounce@example.org", env.mail_from)
    assert.are.same({ "j\195\182rg@example.org", "bob@example.org" }, env.rcpt_tos)
    assert.truthy(table.concat(env.mail_options, " "):find("SMTPUTF8", 1, true))
  end)

  -- Faults: each one reason, nothing stored.
  for _, c in ipairs {
    { "a wrong password", { password = "wrong" }, "^AUTH PLAIN: 535 " },
    { "a certificate from a CA not trusted", { cafile = false }, "^STARTTLS: certificate not accepted: " },
    { "a certificate for another host name", { port = ports.wrongname },
      "^STARTTLS: certificate not accepted: IP address mismatch" },
    { "implicit TLS, not trusted", { port = ports.tls, security = "tls", cafile = false },
      "certificate not accepted: " },
    { "a server without STARTTLS", { port = ports.clear },
      "^STARTTLS: the server does not offer it; nothing was sent in the clear" },
    { "a refused recipient", { to = { "bob@example.org", "refused@example.org" } },
      "^RCPT TO:<refused@example.org>: 550 5%.1%.1 <refused@example.org>: no such user here; nothing was sent$" },
    { "a connection closed in DATA", { to = { "close@example.org" } },
      "^end of DATA: the server closed the connection$" },
    { "a server that gives no reply to the data", { to = { "stall@example.org" }, timeout = 1 },
      "^end of DATA: no answer from the server within the timeout$" },
    { "a server that never greets", { port = ports.silent, timeout = 1 },
      "^greeting: no answer from the server within the timeout$" },
    { "SMTPUTF8 needed, not offered", { port = ports.ascii, to = { "j\195\182rg@example.org" } },
      "^SMTPUTF8: the message needs it" },
    { "a user the server does not know, in the clear when asked for", { port = ports.clear,
      security = "plain", user = "nobody" }, "^AUTH PLAIN: 535 " },
  } do
    it(c[1] .. ": nil and the reason, nothing stored", function()
      local before = count_stored()
      local o = options(c[2])
      if c[2].cafile == false then o.cafile = nil end
      o.message = composed(BASE)
      local t0 = os.time()
      local result, err = smtp.send(o)
      assert.is_nil(result)
      assert.truthy(err:find(c[3]), err)
      assert.is_nil(err:find("\n"), "one line")
      assert.is_true(os.time() - t0 <= 15, "bounded by the timeout")
      sleep(0.2)  -- a message the server would still store would be there by now
      assert.are.equal(before, count_stored())
    end)
  end

  it("partial: a refused recipient is skipped and named, the others get it", function()
    local whole = composed(BASE)
    local result, err = smtp.send(options { message = whole, partial = true,
      to = { "bob@example.org", "refused@example.org", "cy@example.org" } })
    assert.is_truthy(result, err)
    local _, env = stored(result.reply)
    assert.are.same({ "bob@example.org", "cy@example.org" }, env.rcpt_tos)
    assert.are.same({ "bob@example.org", "cy@example.org" }, result.accepted)
    assert.are.equal("refused@example.org", result.refused[1].address)
    assert.truthy(result.refused[1].reply:find("^550 "))
  end)
end)

-- The tool, run by this host as a user runs it.
local function tool(env, ...)
  local host = os.getenv("MORVMIME_LUA")
    or (type(jit) == "table" and "luajit" or "lua" .. _VERSION:match("%d+%.%d+"))
  local cpath = os.getenv("MORVMIME_CPATH")
  local words = { env or "", S.q(host) }
  if cpath then
    words[#words + 1] = "-e " .. S.q("package.cpath = " .. string.format("%q", cpath) .. " .. ';' .. package.cpath")
  end
  words[#words + 1] = "bin/morvmime"
  for i = 1, select("#", ...) do words[#words + 1] = S.q((select(i, ...))) end
  local out, err = dir .. "/tool.out", dir .. "/tool.err"
  table.insert(words, 2, "timeout 120")
  local a, _, c = os.execute(table.concat(words, " ") .. " >" .. S.q(out) .. " 2>" .. S.q(err))
  local status = type(a) == "number" and (a >= 256 and math.floor(a / 256) or a) or c
  return status, S.slurp(out), S.slurp(err)
end

describe("morvmime send and compose --send (seed " .. seed .. ")", function()
  local pwfile = dir .. "/password"
  S.spit(pwfile, PASSWORD .. "\n")
  local server = "--server=127.0.0.1:" .. ports.starttls
  local b64 = morvmime.base64_encode("\0" .. USER .. "\0" .. PASSWORD, { width = 0 })
  local function no_password(...)
    for i = 1, select("#", ...) do
      local s = select(i, ...)
      assert.is_nil(s:find(PASSWORD, 1, true), "the password is shown")
      assert.is_nil(s:find(b64, 1, true), "the AUTH line is shown")
    end
  end

  it("one command composes text, HTML, an inline image and attachments and sends them", function()
    local html = dir .. "/body.html"
    S.spit(html, '<p>Hello <img src="cid:logo@example.org"></p>\n')
    local text = dir .. "/body.txt"
    S.spit(text, "Hello\n")
    local logo = dir .. "/logo.png"
    S.spit(logo, "\137PNG\r\n\26\n" .. random_bytes(3000))
    local fwd = dir .. "/forwarded.eml"
    S.spit(fwd, "From: a@b.example\nTo: c@d.example\nSubject: the original\n\nIts body, \195\188.\n.\n")
    local before = count_stored()
    local status, out, err = tool(nil, "compose", "--from", "Ann <ann@example.org>", "--to",
      'Zo\195\171 \195\133ngstr\195\182m <zoe@example.org>, "Doe, John" <john@example.org>',
      "--bcc", "hidden@example.org", "--subject", "Report", "--text", text, "--html", html,
      "--inline", logo .. "=logo@example.org", "--attach", fwd, "--attach", big,
      "--send", server, "--cafile", CA, "--user", USER, "--password-file", pwfile)
    assert.are.same({ 0, "" }, { status, err })
    assert.truthy(out:find("^sent to 3 recipients: 250 "), out)
    no_password(out, err)
    assert.are.equal(before + 1, count_stored())
    local got, env = stored(out)
    assert.are.same({ "zoe@example.org", "john@example.org", "hidden@example.org" }, env.rcpt_tos)
    assert.is_nil(got:find("hidden@", 1, true))
    local file = dir .. "/got/" .. out:match("stored as (%d+)") .. ".eml"
    S.peer(120, "read", file, "default")
    local py = S.result(file .. ".default.lua")
    assert.are.same({}, py.defects)
    local types = {}
    for _, p in ipairs(py.parts) do
      types[#types + 1] = p.type
      assert.are.same({}, p.defects, p.type)
      if not p.multipart then assert.are.same({}, p.header_defects, p.type) end
    end
    -- message/rfc822 is walked into: its own text part follows it
    assert.are.same({ "multipart/mixed", "multipart/alternative", "text/plain", "multipart/related",
      "text/html", "image/png", "message/rfc822", "text/plain", "application/octet-stream" }, types)
    assert.are.equal("<logo@example.org>", py.parts[6].content_id)
    assert.are.equal("inline", py.parts[6].disposition)
    assert.are.equal(S.slurp(logo), py.parts[6].payload)
    assert.are.equal("8bit", py.parts[7].cte)
    assert.are.equal("Its body, \195\188.\r\n.\r\n", py.parts[8].payload)
    assert.is_true(py.parts[9].payload == S.slurp(big), "the 10 MiB attachment")
  end)

  it("send FILE: the envelope from the message, the password from the environment", function()
    local whole = composed(BASE)
    local path = dir .. "/tosend.eml"
    S.spit(path, whole)
    local status, out, err = tool("MORVMIME_PASSWORD=" .. S.q(PASSWORD), "send", server, "--cafile", CA,
      "--user", USER, path)
    assert.are.same({ 0, "" }, { status, err })
    no_password(out, err)
    local got, env = stored(out)
    assert.is_true(got == without_bcc(whole))
    assert.are.equal(4, #env.rcpt_tos)
    -- standard input, with the envelope given
    status, out, err = tool("MORVMIME_PASSWORD=" .. S.q(PASSWORD) .. " <" .. S.q(path) .. " ", "send",
      server, "--cafile", CA, "--user", USER, "--from", "b@example.org", "--to", "x@example.org, y@example.org")
    assert.are.same({ 0, "" }, { status, err })
    got, env = stored(out)
    assert.is_true(got == without_bcc(whole))
    assert.are.same({ "x@example.org", "y@example.org" }, env.rcpt_tos)
    assert.are.equal("b@example.org", env.mail_from)
  end)

  local wrong = dir .. "/wrong"
  S.spit(wrong, "not it\n")
  local user = { "--user", USER, "--password-file", pwfile }
  for _, c in ipairs {
    -- name, options, what stderr starts with
    { "a wrong password", { server, "--cafile", CA, "--user", USER, "--password-file", wrong },
      "^morvmime: send: AUTH PLAIN: 535 " },
    { "a refused recipient", { server, "--cafile", CA, "--to", "refused@example.org", user },
      "^morvmime: send: RCPT TO:<refused@example.org>: 550 " },
    { "no STARTTLS", { "--server=127.0.0.1:" .. ports.clear, user },
      "^morvmime: send: STARTTLS: the server does not offer it" },
    { "an untrusted certificate", { server, user }, "^morvmime: send: STARTTLS: certificate not accepted" },
    { "a server that never greets", { "--server=127.0.0.1:" .. ports.silent, "--timeout", "1", user },
      "^morvmime: send: greeting: no answer from the server within the timeout\n$" },
  } do
    it(c[1] .. ": status 1, one line with the server's reply, the password nowhere", function()
      local path = dir .. "/tosend.eml"
      S.spit(path, composed(BASE))
      local args = { "send" }
      for _, a in ipairs(c[2]) do
        if type(a) == "table" then
          for _, b in ipairs(a) do args[#args + 1] = b end
        else
          args[#args + 1] = a
        end
      end
      args[#args + 1] = path
      local before = count_stored()
      local status, out, err = tool(nil, (unpack or table.unpack)(args))
      assert.are.equal(1, status)
      assert.are.equal("", out)
      assert.truthy(err:find(c[3]), err)
      assert.truthy(err:find("^[^\n]*\n$"), "one line: " .. err)
      no_password(out, err)
      assert.are.equal(before, count_stored())
    end)
  end

  it("the server's log never holds the password", function()
    local log = S.slurp(dir .. "/server.log")
    assert.truthy(log:find("readline: b'AUTH PLAIN", 1, true), "the log records the dialogue")
    assert.is_nil(log:find(PASSWORD, 1, true))
    local b64 = morvmime.base64_encode("\0" .. USER .. "\0" .. PASSWORD, { width = 0 })
    assert.is_nil(log:find(b64, 1, true))
  end)

  it("without cqueues, send says what to install; the rest of the tool works", function()
    -- this host's own paths only: the checkout and the build, no system modules
    local cpath = os.getenv("MORVMIME_CPATH") or "build/?.so"
    local env = "LUA_PATH='lua/?.lua' LUA_CPATH=" .. S.q(cpath) .. " LUA_PATH_5_2='lua/?.lua' LUA_CPATH_5_2="
      .. S.q(cpath) .. " LUA_PATH_5_3='lua/?.lua' LUA_CPATH_5_3=" .. S.q(cpath)
      .. " LUA_PATH_5_4='lua/?.lua' LUA_CPATH_5_4=" .. S.q(cpath)
    local host = os.getenv("MORVMIME_LUA")
      or (type(jit) == "table" and "luajit" or "lua" .. _VERSION:match("%d+%.%d+"))
    local out, errf = dir .. "/nocq.out", dir .. "/nocq.err"
    local a, _, c = os.execute(env .. " timeout 60 " .. S.q(host) .. " bin/morvmime send --server=127.0.0.1:"
      .. ports.starttls .. " " .. S.q(dir .. "/tosend.eml") .. " >" .. S.q(out) .. " 2>" .. S.q(errf))
    local status = type(a) == "number" and (a >= 256 and math.floor(a / 256) or a) or c
    local err = S.slurp(errf)
    assert.are.equal(1, status, err)
    assert.truthy(err:find("^morvmime: send: sending needs cqueues and luaossl for [^\n]*lua%-cqueues lua%-luaossl"), err)
    a, _, c = os.execute(env .. " timeout 60 " .. S.q(host) .. " bin/morvmime address parse 'a@b.example' >"
      .. S.q(out) .. " 2>" .. S.q(errf))
    status = type(a) == "number" and (a >= 256 and math.floor(a / 256) or a) or c
    assert.are.same({ 0, "a@b.example\n" }, { status, S.slurp(out) })
  end)
end)
