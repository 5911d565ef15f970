-- morvmime.smtp.cqueues: the SMTP client's default transport, a TCP
-- connection through cqueues and TLS through luaossl (Debian's lua-cqueues
-- and lua-luaossl). Its functions block, bounded by the timeout, outside
-- any cqueues loop too.
--
-- The interface (morvmime.smtp asks nothing else of a transport):
--   transport.connect(host, port, opts) -> conn, or nil and a reason;
--     opts.timeout (seconds, for this and every later call), opts.tls
--     (implicit TLS from the start), opts.cafile (a PEM file of extra
--     trusted certificates)
--   conn:starttls() -> true, or nil and a reason
--   conn:receive() -> one line without its CRLF, or nil and a reason
--     ("closed" when the server closed the connection, "timeout")
--   conn:send(data) -> true, or nil and a reason
--   conn:close()
--   conn:local_address() -> the local IP address, or nil (optional)
-- TLS verifies the server's certificate against the system's trust store
-- (and opts.cafile) and checks that it names host.
local socket = require "cqueues.socket"
local errno = require "cqueues.errno"
local ssl_context = require "openssl.ssl.context"
local ssl = require "openssl.ssl"
local x509_store = require "openssl.x509.store"
local verify_param = require "openssl.x509.verify_param"

local M = {}

-- Longest reply line taken: RFC 5321 4.5.3.1.5 allows 512 octets with the
-- CRLF; a server that sends more is cut off there instead of filling memory.
M.MAX_LINE = 4096

local function reason(err)
  if err == nil then return "closed" end
  if err == errno.ETIMEDOUT then return "timeout" end
  if type(err) == "number" then return errno.strerror(err) or ("error " .. err) end
  return tostring(err)
end

local function is_ip(host)
  return host:find("^%d+%.%d+%.%d+%.%d+$") ~= nil or host:find(":", 1, true) ~= nil
end

-- A TLS session for host: certificate checked against the store, host
-- name (or IP address) checked against the certificate, SNI for names.
local function tls_session(host, cafile)
  local ctx = ssl_context.new("TLS", false)
  ctx:setOptions(ssl_context.OP_NO_SSLv2 + ssl_context.OP_NO_SSLv3 + ssl_context.OP_NO_TLSv1
    + ssl_context.OP_NO_TLSv1_1)
  local store = x509_store.new()
  store:addDefaults()
  if cafile then
    local ok, err = pcall(store.add, store, cafile)
    if not ok then return nil, "cannot read the CA file " .. cafile .. ": " .. tostring(err) end
  end
  ctx:setStore(store)
  ctx:setVerify(ssl_context.VERIFY_PEER)
  local param = verify_param.new()
  if is_ip(host) then param:setIP(host) else param:setHost(host) end
  ctx:setParam(param)
  local s = ssl.new(ctx)
  if not is_ip(host) then s:setHostName(host) end
  return s
end

-- Why a handshake failed: the certificate check's own words where it was
-- the certificate.
local function tls_failure(sock, err)
  local s = sock:checktls()
  if s then
    local code, text = s:getVerifyResult()
    if code and code ~= 0 then return "certificate not accepted: " .. tostring(text) end
  end
  return "TLS handshake failed: " .. reason(err)
end

function M.connect(host, port, opts)
  local timeout = opts.timeout or 60
  local sock = socket.connect { host = host, port = port }
  -- errors come back as values (nil, reason), not raised
  sock:onerror(function(_, _, err) return err end)
  sock:setmode("bf", "bf")
  sock:setmaxline(M.MAX_LINE)
  sock:settimeout(timeout)
  local conn = {}
  local ok, err = sock:connect(timeout)
  if not ok then
    sock:close()
    return nil, "cannot connect to " .. host .. " port " .. port .. ": " .. reason(err)
  end
  local function handshake()
    local session, why = tls_session(host, opts.cafile)
    if not session then return nil, why end
    local done, herr = sock:starttls(session, timeout)
    if not done then return nil, tls_failure(sock, herr) end
    return true
  end
  if opts.tls then
    local done, why = handshake()
    if not done then sock:close(); return nil, why end
  end
  function conn.starttls()
    -- bytes that came in the clear after the answer to STARTTLS would be
    -- read as if the TLS session had sent them (RFC 3207 6)
    local waiting = sock:pending()
    if waiting and waiting > 0 then
      return nil, "the server sent " .. waiting .. " bytes in the clear after its answer to STARTTLS"
    end
    return handshake()
  end
  function conn.receive()
    local line, rerr = sock:read("*L")
    if line == nil then
      sock:clearerr()
      return nil, reason(rerr)
    end
    if line:sub(-1) ~= "\n" then
      if #line >= M.MAX_LINE then return nil, "a reply line longer than " .. M.MAX_LINE .. " bytes" end
      return nil, "closed"
    end
    return (line:gsub("\r?\n$", ""))
  end
  function conn.send(data)
    local done, werr = sock:write(data)
    if done then done, werr = sock:flush(timeout) end
    if not done then sock:clearerr(); return nil, reason(werr) end
    return true
  end
  function conn.close() sock:close() end
  function conn.local_address()
    local _, addr = sock:localname()
    return addr
  end
  -- called with ":" or "."
  for name, f in pairs(conn) do
    conn[name] = function(first, ...)
      if first == conn then return f(...) end
      return f(first, ...)
    end
  end
  return conn
end

return M
