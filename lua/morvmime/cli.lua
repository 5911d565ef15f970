-- The morvmime command-line tool: `require("morvmime.cli").main(arg)`
-- runs one command and returns its exit status (bin/morvmime exits with it).
--
-- Commands are functions `cmd(ctx, args)` where args is the list of words
-- after the command name; they return nothing (status 0) or a status number.
-- parse and extract live in morvmime.cli_read and get the same ctx.
--
-- The ctx contract (everything a command needs, nothing else):
--
--   ctx.name             "morvmime", the prefix of every message
--   ctx.command          the command words, e.g. "encode base64" (for messages)
--   ctx.CHUNK            65536: the read size for inputs
--   ctx.stdin, ctx.stdout, ctx.stderr
--                        the handles to use instead of io.* (tests swap them)
--   ctx.getenv(name)     os.getenv, swappable likewise
--
--   ctx.options(args, optlist, help) -> opts, operands
--       GNU-style options: "--name=value", "--name value", "-x value", "-xvalue",
--       "--" ends options, "-" alone is an operand, options and operands may mix.
--       optlist is a list of { "long", "x" (short letter or nil),
--       arg = "METAVAR" (takes a value), list = true (repeatable: a list) }.
--       "--help" is always known: it prints help (a string) to ctx.stdout and
--       the command ends with status 0; so are "--version" and "-V", which
--       print the version line of "morvmime --version". opts[long] is true,
--       the value, or the list of values; operands keeps its order. An
--       unknown option, a missing value or a value given to a flag is a
--       usage error.
--   ctx.count(opts, name, least, most) -> the value of option --name as a
--       number: decimal digits for a whole number of at least least (and
--       at most most, when given); nil when the option is absent, and a
--       usage error when it is anything else.
--   ctx.usage(message)   raises a usage error: prints "morvmime: message" and
--                        "Try 'morvmime COMMAND --help'." to stderr, status 2.
--   ctx.fail(name, reason)
--                        raises an error: prints the one line
--                        "morvmime: name: reason" to stderr, status 1.
--                        name is the file (or option) the error is about.
--   ctx.require(name)    require for the layer's modules: when the C module
--                        under them is missing, an error (status 1) that
--                        lists every file package.cpath made it look for.
--   ctx.input(path) -> reader
--       path nil or "-" reads standard input. reader.name (the path, or "-"),
--       reader.size (bytes left to read when known: regular files, else nil),
--       reader:read() -> the next chunk of at most ctx.CHUNK bytes or nil at
--       the end, reader:all() -> the rest as one string, reader:close().
--       A file that cannot be opened or read is ctx.fail(path, reason).
--   ctx.output(path) -> writer
--       path nil or "-" writes standard output. A file is written beside the
--       target under a temporary name and renamed over it by writer:commit();
--       writer:abort() removes the temporary file. writer:write(s) fails
--       through ctx.fail. When a command raises, main aborts every writer
--       not yet committed, so no partial output file is ever left.
--   (The reader, writer and bar take their calls with ":" or ".".)
--   ctx.progress(total, quiet) -> bar with bar:add(bytes) and bar:done()
--       Draws on stderr only when total is known and at least
--       ctx.PROGRESS_MIN bytes, quiet is false, and stderr is a terminal
--       (see is_terminal below; MORVMIME_PROGRESS=1 forces the bar for any
--       known size, MORVMIME_PROGRESS=0 turns it off). Otherwise a no-op.
--   ctx.pump(reader, writer, stream, quiet)
--       Copies reader to writer through stream (anything with update and
--       finish; nil copies), chunk by chunk, with a progress bar; stops
--       reading once stream.ended is true; commits the writer and closes
--       the reader. An error raised by stream:finish() leaves no output file.

local atomic = require "morvmime.atomic"
local util = require "morvmime.util"

local M = {}

local CHUNK = 65536
local PROGRESS_MIN = 4 * 1024 * 1024

-- Errors the tool reports are tables, told apart from Lua errors (bugs,
-- or errors from the layer naming a field) by this marker.
local CLI_ERROR = {}

local function raise(status, message, hint)
  error({ [CLI_ERROR] = true, status = status, message = message, hint = hint }, 0)
end

local function version_line() return "morvmime " .. M.VERSION .. "\n" end

-- Code points a terminal acts on or that change how the text around them
-- shows while showing nothing (util.invisible).
M.hidden = util.invisible
local hidden, utf8_char = util.invisible, util.utf8_char

local SPECIAL = "[%z\1-\31\127\\\128-\255]"

-- Text shown on a line of the tool's output, whoever wrote it (a message,
-- a file name, an argument): C0 controls, DEL, the backslash and the bytes
-- 80-9F outside a UTF-8 character (C1 controls to a Latin-1 terminal) as
-- \xNN, the code points M.hidden names as \uXXXX. So nothing from the text
-- can move the cursor, end the line, break a column or read backwards,
-- and every backslash starts an escape. With keep_tab, a tab stays (text
-- that is not in columns). Other bytes stay, so Latin-1 text reads as it is.
function M.printable(s, keep_tab)
  if not s:find(SPECIAL) then return s end
  local out, o, from, i = {}, 0, 1, 1
  while true do
    local j = s:find(SPECIAL, i)
    if not j then break end
    local c, len, esc = s:byte(j), 1, nil
    if c < 0x80 then
      if c ~= 9 or not keep_tab then esc = string.format("\\x%02X", c) end
    else
      local n, cp = utf8_char(s, j)
      if not n then
        if c <= 0x9F then esc = string.format("\\x%02X", c) end
      else
        len = n
        if hidden(cp) then esc = string.format("\\u%04X", cp) end
      end
    end
    if esc then
      out[o + 1], out[o + 2], o = s:sub(from, j - 1), esc, o + 2
      from = j + len
    end
    i = j + len
  end
  out[o + 1] = s:sub(from)
  return table.concat(out)
end

-- What a failed require of the C module says, for a newcomer. Lua's own
-- message is many lines, most about Lua files, and main keeps only the
-- first, which names no file: so the files package.cpath made it try are
-- listed here (nil: not an error about the C module).
local C_MODULE = "morvostrandmime"
local function c_module_error(err)
  err = tostring(err)
  if err:find("module '" .. C_MODULE .. "' not found", 1, true) then
    local host = type(jit) == "table" and jit.version or _VERSION
    local lines = { C_MODULE .. ": no C module for " .. host .. " in any file package.cpath names:" }
    for template in package.cpath:gmatch("[^;]+") do
      lines[#lines + 1] = "  " .. template:gsub("%?", C_MODULE)
    end
    lines[#lines + 1] = "Install the rock with LuaRocks, or add the module's directory to LUA_CPATH."
    return table.concat(lines, "\n")
  end
  -- A file that is there but does not load (a build for another host, or
  -- no shared object at all): Lua puts the loader's reason on a line of
  -- its own, which main would drop.
  if err:find("error loading module '" .. C_MODULE .. "'", 1, true) then
    return C_MODULE .. ": " .. err:gsub("%s*\n%s*", " ")
  end
end

-- The helper objects (reader, writer, bar) take calls with ":" or ".":
-- each function drops a first argument that is its own object.
local function methods(obj)
  for name, f in pairs(obj) do
    if type(f) == "function" then
      obj[name] = function(first, ...)
        if first == obj then return f(...) end
        return f(first, ...)
      end
    end
  end
  return obj
end

-- The reason part of an io.open / read / write message: "path: reason".
local reason_of = util.reason_of

local function new_ctx(env)
  env = env or {}
  local ctx = {
    name = "morvmime",
    command = nil,
    CHUNK = CHUNK,
    PROGRESS_MIN = PROGRESS_MIN,
    stdin = env.stdin or io.stdin,
    stdout = env.stdout or io.stdout,
    stderr = env.stderr or io.stderr,
    getenv = env.getenv or os.getenv,
    writers = {},
  }

  function ctx.usage(message) raise(2, message, true) end
  function ctx.fail(name, reason) raise(1, tostring(name) .. ": " .. tostring(reason)) end

  function ctx.require(name)
    if not package.loaded[C_MODULE] then
      local ok, err = pcall(require, C_MODULE)
      if not ok then
        local message = c_module_error(err)
        if message then raise(1, message) end
        error(err, 0)
      end
    end
    return require(name)
  end

  function ctx.options(args, optlist, help)
    local by_long, by_short = {}, {}
    for _, o in ipairs(optlist) do
      by_long[o[1]] = o
      if o[2] then by_short[o[2]] = o end
    end
    local opts, operands = {}, {}
    local function set(o, value, shown)
      if o.arg and value == nil then ctx.usage("option " .. shown .. " needs a value") end
      if o.list then
        opts[o[1]] = opts[o[1]] or {}
        table.insert(opts[o[1]], value)
      else
        opts[o[1]] = value == nil and true or value
      end
    end
    local i, n = 1, #args
    while i <= n do
      local a = args[i]
      if a == "--" then
        for j = i + 1, n do operands[#operands + 1] = args[j] end
        break
      elseif a:sub(1, 2) == "--" then
        local long, value = a:match("^%-%-([^=]+)=(.*)$")
        long = long or a:sub(3)
        if long == "help" or long == "version" then
          if value ~= nil then ctx.usage("option --" .. long .. " takes no value") end
          ctx.stdout:write(long == "help" and help or version_line())
          raise(0)
        end
        local o = by_long[long]
        if not o then ctx.usage("unknown option --" .. long) end
        if not o.arg and value ~= nil then ctx.usage("option --" .. long .. " takes no value") end
        if o.arg and value == nil and i < n then i = i + 1; value = args[i] end
        set(o, value, "--" .. long)
      elseif a:sub(1, 1) == "-" and #a > 1 then
        -- A cluster of short flags, the last of which may take a value.
        local k = 2
        while k <= #a do
          local letter = a:sub(k, k)
          local o = by_short[letter]
          if letter == "V" and not o then
            ctx.stdout:write(version_line())
            raise(0)
          end
          if not o then ctx.usage("unknown option -" .. letter) end
          if o.arg then
            local value = a:sub(k + 1)
            if value == "" then
              value = nil
              if i < n then i = i + 1; value = args[i] end
            end
            set(o, value, "-" .. letter)
            break
          end
          set(o, nil, "-" .. letter)
          k = k + 1
        end
      else
        operands[#operands + 1] = a
      end
      i = i + 1
    end
    return opts, operands
  end

  function ctx.count(opts, name, least, most)
    local v = opts[name]
    if v == nil then return nil end
    local digits = v:match("^0*(%d+)$")
    local n = digits and tonumber(digits)
    if not n or n < least then
      ctx.usage("option --" .. name .. " needs a " .. (least == 1 and "positive " or "")
        .. "whole number, got '" .. v .. "'")
    end
    if most and (#digits > 10 or n > most) then
      ctx.usage("option --" .. name .. " needs a whole number up to " .. most .. ", got '" .. v .. "'")
    end
    return n
  end

  function ctx.input(path)
    local reader = { name = path or "-" }
    local f, owned
    if path == nil or path == "-" then
      f = ctx.stdin
    else
      local err
      f, err = io.open(path, "rb")
      if not f then ctx.fail(path, reason_of(err, path)) end
      owned = true
    end
    -- The size left to read, for the progress bar: only where seeking works.
    local here = f:seek("cur")
    if here then
      local last = f:seek("end")
      f:seek("set", here)
      if last and last >= here then reader.size = last - here end
    end
    function reader.read()
      local chunk, err = f:read(CHUNK)
      if chunk == nil and err then ctx.fail(reader.name, reason_of(err)) end
      return chunk
    end
    function reader.all()
      local parts = {}
      for chunk in reader.read do parts[#parts + 1] = chunk end
      return table.concat(parts)
    end
    function reader.close()
      if owned and f then f:close() end
      f = nil
    end
    -- A directory opens on POSIX and fails on the first read; say so now.
    if owned then
      local ok, err = f:read(0)
      if ok == nil and err then reader.close(); ctx.fail(path, reason_of(err)) end
    end
    return methods(reader)
  end

  function ctx.output(path)
    local writer = { name = path or "-" }
    local f, file
    if path == nil or path == "-" then
      f = ctx.stdout
    else
      local reason
      file, reason = atomic.open(path)
      if not file then ctx.fail(path, reason) end
      ctx.writers[#ctx.writers + 1] = writer
    end
    function writer.write(s)
      if file then
        local ok, err = file:write(s)
        if not ok then ctx.fail(writer.name, err) end
        return
      end
      local ok, err = f:write(s)
      if not ok then ctx.fail(writer.name, reason_of(err)) end
    end
    function writer.commit()
      if file then
        local ok, err = file:commit()
        file = nil
        if not ok then ctx.fail(path, err) end
      else
        local ok, err = f:flush()
        if not ok then ctx.fail(writer.name, reason_of(err)) end
      end
      writer.committed = true
    end
    function writer.abort()
      if file then
        file:abort()
        file = nil
      end
    end
    return methods(writer)
  end

  function ctx.progress(total, quiet)
    local bar = { add = function() end, done = function() end }
    local forced = ctx.getenv("MORVMIME_PROGRESS")
    if quiet or total == nil or forced == "0" then return bar end
    if forced ~= "1" and (total < PROGRESS_MIN or not M.is_terminal(ctx)) then return bar end
    bar = {}
    local seen, shown = 0, -1
    local function draw(final)
      local pct = total > 0 and math.floor(seen * 100 / total) or 100
      if pct > 100 then pct = 100 end
      if pct == shown and not final then return end
      shown = pct
      local filled = math.floor(pct * 30 / 100)
      ctx.stderr:write(string.format("\r%s [%s%s] %3d%% %.1f/%.1f MiB", ctx.name,
        string.rep("#", filled), string.rep(" ", 30 - filled), pct,
        seen / 1048576, total / 1048576))
    end
    function bar.add(n) seen = seen + n; draw(false) end
    function bar.done() draw(true); ctx.stderr:write("\n"); ctx.bar_open = false end
    ctx.bar_open = true -- an error message then starts on a line of its own
    return methods(bar)
  end

  function ctx.pump(reader, writer, stream, quiet)
    local bar = ctx.progress(reader.size, quiet)
    for chunk in reader.read do
      writer.write(stream and stream:update(chunk) or chunk)
      bar.add(#chunk)
      if stream and stream.ended then break end -- SMTP data ends at "." CRLF
    end
    if stream then writer.write(stream:finish()) end
    reader.close()
    writer.commit()
    bar.done()
  end

  return ctx
end

-- Pure Lua cannot call isatty. Cheapest first: a handle that seeks is a
-- file, never a terminal; without TERM (or with TERM=dumb) nothing draws;
-- otherwise the shell's `test -t 2` answers, as the shell inherits our
-- standard error. Hosts without a POSIX shell get no bar.
function M.is_terminal(ctx)
  if ctx.stderr ~= io.stderr then return false end
  if io.stderr:seek("cur") then return false end
  local term = ctx.getenv("TERM")
  if term == nil or term == "" or term == "dumb" then return false end
  if package.config:sub(1, 1) ~= "/" then return false end
  local a, _, code = os.execute("test -t 2")
  if type(a) == "number" then return a == 0 end -- 5.1 and LuaJIT without 5.2 compat
  return a == true and code == 0
end

local commands = {}
local command_help = {}

function M.main(argv, env)
  local ctx = new_ctx(env)
  local args = {}
  for i = 1, #(argv or {}) do args[i] = argv[i] end
  local ok, status = pcall(function()
    local word = table.remove(args, 1)
    if word == nil then ctx.usage("no command given") end
    if word == "--help" or word == "-h" or word == "help" then
      ctx.stdout:write(M.help)
      return 0
    end
    if word == "--version" or word == "-V" then
      ctx.stdout:write(version_line())
      return 0
    end
    local cmd = commands[word]
    if not cmd then ctx.usage("unknown command '" .. word .. "'") end
    ctx.command = word
    return cmd(ctx, args)
  end)
  if ok then return status or 0 end
  for _, w in ipairs(ctx.writers) do
    if not w.committed then w.abort() end
  end
  local err = status
  if ctx.bar_open then ctx.stderr:write("\n") end
  if type(err) == "table" and err[CLI_ERROR] then
    -- a message may name a file or quote an argument: each line escaped
    if err.message then
      ctx.stderr:write(ctx.name, ": ", (err.message:gsub("[^\n]+", M.printable)), "\n")
    end
    if err.hint then
      ctx.stderr:write("Try '", ctx.name, " ", ctx.command or "", ctx.command and " " or "", "--help'.\n")
    end
    return err.status
  end
  -- An error from the layer (a field it rejects) or a bug: one line all the same.
  -- MORVMIME_DEBUG=1 shows the whole message with its position.
  local message = tostring(err)
  if ctx.getenv("MORVMIME_DEBUG") ~= "1" then
    message = message:gsub("^[^:\n]*%.lua:%d+: ", ""):match("^[^\n]*")
  end
  -- The layer's messages start with the function's name, compose's with "compose: ".
  local who = ctx.command or "error"
  if message:sub(1, #who + 2) == who .. ": " then message = message:sub(#who + 3) end
  ctx.stderr:write(ctx.name, ": ", who, ": ", (message:gsub("[^\n]+", M.printable)), "\n")
  return 1
end

M.VERSION = "1.0.1"
M.new_ctx = new_ctx
M.commands = commands
M.command_help = command_help

M.help = [[
Usage: morvmime COMMAND [OPTION]... [FILE]

Streams a FILE (or standard input, when FILE is absent or "-") through a MIME
codec to standard output (or -o FILE), in 64 KiB chunks.

Commands:
  encode base64|qp      encode for a mail body
  decode base64|qp      decode a mail body
  crlf                  normalise line breaks to CRLF
  smtp                  make SMTP DATA: CRLF line breaks, dot-stuffed
  unsmtp                read SMTP DATA back: un-stuffed, up to "." CRLF
  header encode TEXT    encode a header value into RFC 2047 words
  header decode TEXT    decode RFC 2047 words in a header value
  compose OPTIONS       build a whole message from files
  parse [FILE]          show the parts of a message
  extract -d DIR [FILE] write the attachments of a message into DIR

Run 'morvmime COMMAND --help' for a command's options; --version (-V)
prints the version, after a command too.
Exit status: 0 success, 1 error, 2 usage error.
]]

-- The layer is loaded by the commands that use it, so --help, --version
-- and usage errors work even where the C module is missing.
local function layer(ctx) return ctx.require "morvmime" end

local OUTPUT = { "output", "o", arg = "FILE" }
local QUIET = { "quiet", "q" }

-- The largest width the streams take.
local MAX_WIDTH = 2147483647

-- At most one FILE operand after the fixed words: the input path or nil.
local function input_operand(ctx, operands, first)
  if #operands > first then ctx.usage("unexpected operand '" .. operands[first + 1] .. "'") end
  return operands[first]
end

-- A filter command: fixed words, then options and one optional FILE.
local function filter_command(ctx, args, optlist, help, words, make)
  local opts, operands = ctx.options(args, optlist, help)
  local stream = make(opts, operands)
  local path = input_operand(ctx, operands, words + 1)
  local reader = ctx.input(path)
  local writer = ctx.output(opts.output)
  ctx.pump(reader, writer, stream, opts.quiet)
end

local function codec_command(direction)
  return function(ctx, args)
    local optlist = { OUTPUT, QUIET }
    if direction == "encode" then
      optlist[#optlist + 1] = { "width", "w", arg = "N" }
      optlist[#optlist + 1] = { "binary", "b" }
    end
    return filter_command(ctx, args, optlist, command_help[direction], 1, function(opts, operands)
      local kind = operands[1]
      if kind == nil then ctx.usage(direction .. " needs base64 or qp") end
      local width = ctx.count(opts, "width", 0, MAX_WIDTH)
      local m = layer(ctx)
      if kind == "base64" then
        if opts.binary then ctx.usage("option --binary is for qp only") end
        if direction == "decode" then return m.base64_decoder() end
        return m.base64_encoder { width = width }
      elseif kind == "qp" then
        if direction == "decode" then return m.qp_decoder() end
        if width and width < 4 then ctx.usage("option --width needs at least 4 for qp") end
        return m.qp_encoder { width = width, binary = opts.binary and true or false }
      end
      ctx.usage("unknown encoding '" .. kind .. "' (base64 or qp)")
    end)
  end
end

commands.encode = codec_command("encode")
commands.decode = codec_command("decode")

function commands.crlf(ctx, args)
  return filter_command(ctx, args, { OUTPUT, QUIET, { "lf", nil } }, command_help.crlf, 0,
    function(opts) return layer(ctx).eol_normalizer { marker = opts.lf and "\n" or "\r\n" } end)
end

function commands.smtp(ctx, args)
  return filter_command(ctx, args, { OUTPUT, QUIET, { "terminate", "t" } }, command_help.smtp, 0,
    function(opts) return layer(ctx).smtp_encoder { terminate = opts.terminate and true or false } end)
end

function commands.unsmtp(ctx, args)
  local opts, operands = ctx.options(args, { OUTPUT, QUIET, { "strict", nil } }, command_help.unsmtp)
  local path = input_operand(ctx, operands, 1)
  local reader = ctx.input(path)
  local stream = layer(ctx).smtp_decoder()
  if opts.strict then
    -- Checked in finish, which runs before the output is committed.
    local decoder = stream
    stream = {
      update = function(_, chunk) return decoder:update(chunk) end,
      finish = function()
        local rest = decoder:finish()
        if not decoder.ended then ctx.fail(reader.name, "no end-of-data line") end
        return rest
      end,
    }
  end
  ctx.pump(reader, ctx.output(opts.output), stream, opts.quiet)
end

function commands.header(ctx, args)
  local opts, operands = ctx.options(args, {
    OUTPUT, { "charset", "c", arg = "NAME" }, { "name", "n", arg = "FIELD" },
    { "width", "w", arg = "N" }, { "show-charset", nil },
  }, command_help.header)
  local how, text = operands[1], operands[2]
  if how ~= "encode" and how ~= "decode" then
    ctx.usage(how and "unknown header action '" .. how .. "' (encode or decode)" or "header needs encode or decode")
  end
  if text == nil then ctx.usage("header " .. how .. " needs TEXT") end
  if #operands > 2 then ctx.usage("unexpected operand '" .. operands[3] .. "'") end
  local m, result = layer(ctx), nil
  if how == "encode" then
    if opts["show-charset"] then ctx.usage("option --show-charset is for decode only") end
    -- What header_encode would refuse, said in the tool's words.
    local words = ctx.require "morvmime.header"
    local charset = opts.charset or "utf-8"
    if not words.is_charset(charset) then
      ctx.usage("option --charset needs a charset name, got '" .. charset .. "'")
    end
    local width, least = ctx.count(opts, "width", 0, MAX_WIDTH), words.least_width(charset)
    if width and width < least then
      ctx.usage("option --width needs at least " .. least .. " with charset " .. charset .. ", got " .. width)
    end
    if text:find("[\r\n]") then ctx.usage("header encode TEXT must be one line, without CR or LF") end
    result = m.header_encode(text, { charset = opts.charset, name = opts.name, width = width })
  else
    if opts.charset or opts.name or opts.width then
      ctx.usage("options --charset, --name and --width are for encode only")
    end
    local charset
    result, charset = m.header_decode(text)
    -- decoded words may hold anything, terminal controls included
    result = M.printable(result, true)
    if opts["show-charset"] then result = M.printable(charset or "") .. "\n" .. result end
  end
  local writer = ctx.output(opts.output)
  writer.write(result .. "\n")
  writer.commit()
end

function commands.compose(ctx, args)
  local opts, operands = ctx.options(args, {
    OUTPUT, { "from", "f", arg = "ADDRESS" }, { "sender", nil, arg = "ADDRESS" },
    { "to", "t", arg = "ADDRESS", list = true },
    { "cc", "c", arg = "ADDRESS", list = true }, { "subject", "s", arg = "TEXT" },
    { "text", nil, arg = "FILE" }, { "html", nil, arg = "FILE" },
    { "attach", "a", arg = "FILE", list = true }, { "header", "H", arg = "NAME:VALUE", list = true },
    { "date", nil, arg = "DATE" }, { "message-id", nil, arg = "ID" }, { "smtp", nil },
  }, command_help.compose)
  if #operands > 0 then ctx.usage("unexpected operand '" .. operands[1] .. "' (compose reads --text, --html and --attach files)") end
  if opts.from == nil then ctx.usage("compose needs --from ADDRESS") end
  local message = ctx.require "morvmime.message"
  -- Addresses as written: a text compose would read as other mailboxes
  -- than it shows is refused, never rewritten.
  local function count(option, value)
    local boxes, err = message.mailboxes(value)
    if not boxes then ctx.usage("option --" .. option .. ": " .. err) end
    return #boxes
  end
  local authors = count("from", opts.from)
  if opts.sender and count("sender", opts.sender) > 1 then
    ctx.usage("option --sender takes one mailbox, got '" .. opts.sender .. "'")
  end
  if authors > 1 and not opts.sender then
    ctx.usage("--from has " .. authors .. " mailboxes: give the one who sends it with --sender ADDRESS")
  end
  for _, option in ipairs { "to", "cc" } do
    for _, v in ipairs(opts[option] or {}) do count(option, v) end
  end
  local msg = {
    from = opts.from, sender = opts.sender, to = opts.to, cc = opts.cc, subject = opts.subject,
    date = opts.date, message_id = opts["message-id"], smtp = opts.smtp and true or false,
  }
  for _, h in ipairs(opts.header or {}) do
    local name, value = h:match("^([^:]+):%s*(.*)$")
    if not name then ctx.usage("option --header needs NAME:VALUE, got '" .. h .. "'") end
    msg.headers = msg.headers or {}
    msg.headers[#msg.headers + 1] = { name, value }
  end
  local stdin_for
  for _, key in ipairs { "text", "html", "attach" } do
    local list = opts[key]
    for _, path in ipairs(type(list) == "table" and list or { list }) do
      if path == "-" then
        if stdin_for then ctx.usage("standard input is read once: give - to one of --text, --html and --attach") end
        stdin_for = key
      end
    end
  end
  for _, key in ipairs { "text", "html" } do
    if opts[key] then
      local reader = ctx.input(opts[key])
      msg[key] = reader.all()
      reader.close()
    end
  end
  if opts.attach then
    msg.attachments = {}
    for _, path in ipairs(opts.attach) do
      -- Opened here, once, and read by compose through this one handle: a
      -- pipe or FIFO gives its bytes only once. A missing or unreadable
      -- file is named before any output. "-" (standard input) has no name.
      msg.attachments[#msg.attachments + 1] = { file = ctx.input(path),
        filename = path ~= "-" and message.basename(path) or nil }
    end
  end
  local source = layer(ctx).compose(msg)
  local writer = ctx.output(opts.output)
  for chunk in source do writer.write(chunk) end
  writer.commit()
end

command_help.encode = [[
Usage: morvmime encode base64|qp [OPTION]... [FILE]
Encode FILE (standard input when absent or "-") for a mail body.

  base64             CRLF lines of 76 characters
  qp                 quoted-printable text: line breaks become CRLF,
                     soft breaks keep lines within 76 characters
  -w, --width=N      line length (base64: 0 for one unbroken line;
                     qp: at least 4)
  -b, --binary       qp only: encode CR and LF too (=0D =0A), for data
                     whose line breaks must survive exactly
  -o, --output=FILE  write FILE (replaced only when all went well)
  -q, --quiet        no progress bar
      --help         show this help
  -V, --version      show the version
]]

command_help.decode = [[
Usage: morvmime decode base64|qp [OPTION]... [FILE]
Decode a mail body in FILE (standard input when absent or "-").

  base64             characters outside the alphabet are skipped
  qp                 CRLF or LF line breaks; output lines end in CRLF;
                     soft breaks are joined; raw bytes other than tab and
                     printable ASCII are dropped
  -o, --output=FILE  write FILE (replaced only when all went well)
  -q, --quiet        no progress bar
      --help         show this help
  -V, --version      show the version
]]

command_help.crlf = [[
Usage: morvmime crlf [OPTION]... [FILE]
Normalise line breaks: every CR, LF, CRLF or LF CR becomes one CRLF.

      --lf           make them LF instead
  -o, --output=FILE  write FILE (replaced only when all went well)
  -q, --quiet        no progress bar
      --help         show this help
  -V, --version      show the version
]]

command_help.smtp = [[
Usage: morvmime smtp [OPTION]... [FILE]
Make SMTP DATA from a message: CRLF line breaks, a "." starting a line doubled.

  -t, --terminate    close with the end-of-data line "." CRLF
  -o, --output=FILE  write FILE (replaced only when all went well)
  -q, --quiet        no progress bar
      --help         show this help
  -V, --version      show the version
]]

command_help.unsmtp = [[
Usage: morvmime unsmtp [OPTION]... [FILE]
Read SMTP DATA back as a server does: un-stuff the dots and stop at the
end-of-data line "." CRLF; what follows it is ignored.

      --strict       fail (status 1) when the end-of-data line is missing
  -o, --output=FILE  write FILE (replaced only when all went well)
  -q, --quiet        no progress bar
      --help         show this help
  -V, --version      show the version
]]

command_help.header = [[
Usage: morvmime header encode [OPTION]... TEXT
       morvmime header decode [--show-charset] TEXT
encode prints TEXT as a header value, with RFC 2047 encoded words only where
needed; folded lines are joined by CRLF and a space. decode prints the text
of a header value with its encoded words decoded (bytes of their charset).

  -c, --charset=NAME   encode: charset of TEXT (default utf-8)
  -n, --name=FIELD     encode: the field name, so the first line leaves
                       room for "FIELD: "
  -w, --width=N        encode: longest folded line (default 76)
      --show-charset   decode: print the charset of the first encoded word
                       (or an empty line) before the text
  -o, --output=FILE    write FILE (replaced only when all went well)
      --help           show this help
  -V, --version        show the version
]]

command_help.compose = [[
Usage: morvmime compose [OPTION]...
Build a whole message (multipart where needed) and write it.

  -f, --from=ADDRESS        the From field (required); several mailboxes,
                            separated by commas, need --sender
      --sender=ADDRESS      the Sender field: the one mailbox that sends it
  -t, --to=ADDRESS          To addresses (repeatable; commas separate them)
  -c, --cc=ADDRESS          Cc addresses (repeatable)
  -s, --subject=TEXT        the Subject (UTF-8; encoded where needed)
      --text=FILE           the plain-text body
      --html=FILE           the HTML body (with --text: multipart/alternative)
  -a, --attach=FILE         attach FILE under its own name (repeatable);
                            its content type follows its extension; read
                            once, so it may be a pipe or a FIFO; "-" is
                            standard input, attached without a name
  -H, --header=NAME:VALUE   an extra header field (repeatable)
      --date=DATE           the Date field (default now)
      --message-id=ID       the Message-ID (default generated)
      --smtp                write SMTP DATA: dot-stuffed, ending in "." CRLF
  -o, --output=FILE         write FILE (replaced only when all went well)
      --help                show this help
  -V, --version             show the version
]]

-- parse and extract belong to morvmime.cli_read.
for _, name in ipairs { "parse", "extract" } do
  commands[name] = function(ctx, args)
    return require("morvmime.cli_read")[name](ctx, args)
  end
end

return M
