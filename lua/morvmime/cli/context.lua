-- morvmime.cli.context: the ctx every command of the tool gets: its
-- handles, option parsing, inputs and atomic outputs, the progress bar,
-- and the errors main reports.
--
-- The ctx contract (everything a command needs, nothing else):
--
--   ctx.name             "morvmime", the prefix of every message
--   ctx.command          the command word, e.g. "encode" (for messages)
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
--   ctx.width(opts)      ctx.count for --width: up to the widest line the
--                        streams take.
--   ctx.operand(operands, n) -> operands[n] (the input path, or nil): the
--       last operand a command takes; one after it is a usage error.
--   ctx.layer()          the layer, morvmime, through ctx.require: loaded by
--                        the commands that use it, so --help, --version and
--                        usage errors work even where the C module is missing.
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
--       the end, reader:all() -> the rest as one string, reader:close(),
--       and for a file that seeks reader:seek(whence, offset).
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
--   ctx.pump_native(reader, writer, how, quiet) -> true, or false
--       What ctx.pump does with the stream that how names, done by the
--       helper's pump (sys.pump(how[1], how[2], how[3])) from the reader's
--       handle to the writer's: {"b64", width} base64_encoder{width =
--       width}, {"unb64"} base64_decoder(), {"qp", width, binary}
--       qp_encoder{width = width, binary = binary}, {"unqp"} qp_decoder().
--       False, having done nothing, where the helper or either handle is
--       missing. ctx.pump_base64_body(reader, writer, width) is {"b64",
--       width} for a compose body: no bar, no commit, the reader left to
--       its owner.
--   (reader.handle and writer.handle: the io file or the helper's file
--   under them, when there is one.)
--   ctx.pump(reader, writer, stream, quiet)
--       Copies reader to writer through stream (anything with update and
--       finish; nil copies), chunk by chunk, with a progress bar; stops
--       reading once stream.ended is true; commits the writer and closes
--       the reader. An error raised by stream:finish() leaves no output file.

local atomic = require "morvmime.atomic"
local util = require "morvmime.util"

-- The helper's pump, where it was built: Base64 and quoted-printable from
-- handle to handle on blocks it allocates once (see ctx.pump_native).
local ok_sys, sys = pcall(require, "morvmime_sys")
if not ok_sys or type(sys) ~= "table" or type(sys.pump) ~= "function" then sys = nil end

local M = {}

local CHUNK = 65536
-- Bytes the pump reads between two looks at the progress bar.
local PUMP_STEP = 1048576
local PROGRESS_MIN = 4 * 1024 * 1024
local MAX_WIDTH = 2147483647

-- Options several commands take, as ctx.options reads them.
M.OUTPUT = { "output", "o", arg = "FILE" }
M.QUIET = { "quiet", "q" }

-- Errors the tool reports are tables, told apart from Lua errors (bugs,
-- or errors from the layer naming a field) by this marker.
local CLI_ERROR = {}

local function raise(status, message, hint)
  error({ [CLI_ERROR] = true, status = status, message = message, hint = hint }, 0)
end

-- Whether err was raised by ctx.usage, ctx.fail or an option such as --help.
function M.is_error(err)
  return type(err) == "table" and err[CLI_ERROR] == true
end

M.VERSION = "1.0.1"

-- What --version prints, for the tool and after any command.
local function version_line() return "morvmime " .. M.VERSION .. "\n" end
M.version_line = version_line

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

-- Pure Lua cannot call isatty. Cheapest first: a handle that seeks is a
-- file, never a terminal; without TERM (or with TERM=dumb) nothing draws;
-- otherwise the shell's `test -t 2` answers, as the shell inherits our
-- standard error. Hosts without a POSIX shell get no bar.
local function is_terminal(ctx)
  if ctx.stderr ~= io.stderr then return false end
  if io.stderr:seek("cur") then return false end
  local term = ctx.getenv("TERM")
  if term == nil or term == "" or term == "dumb" then return false end
  if package.config:sub(1, 1) ~= "/" then return false end
  local a, _, code = os.execute("test -t 2")
  if type(a) == "number" then return a == 0 end -- 5.1 and LuaJIT without 5.2 compat
  return a == true and code == 0
end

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

  function ctx.width(opts) return ctx.count(opts, "width", 0, MAX_WIDTH) end

  function ctx.operand(operands, n)
    if #operands > n then ctx.usage("unexpected operand '" .. operands[n + 1] .. "'") end
    return operands[n]
  end

  function ctx.layer() return ctx.require "morvmime" end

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
    if io.type(f) == "file" then reader.handle = f end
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
    -- compose reads a part written as it is twice (the boundary search
    -- first): a file seeks, a pipe does not
    if owned and here then
      function reader.seek(whence, offset) return f:seek(whence, offset) end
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
      writer.handle = file.native
    end
    if f and io.type(f) == "file" then writer.handle = f end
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
    if forced ~= "1" and (total < PROGRESS_MIN or not is_terminal(ctx)) then return bar end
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

  -- The pump's loop: false before anything is read when it cannot run.
  local function pump_native(reader, writer, how, bar)
    local input, output = reader.handle, writer.handle
    if not (sys and input and output) then return false end
    local p = sys.pump(how[1], how[2], how[3])
    while true do
      local n, reason, side = p:step(input, output, PUMP_STEP)
      if not n then ctx.fail(side == "read" and reader.name or writer.name, reason) end
      if n == 0 then break end
      bar.add(n)
    end
    local ok, reason = p:finish(output)
    if not ok then ctx.fail(writer.name, reason) end
    return true
  end

  local NO_BAR = { add = function() end }
  function ctx.pump_base64_body(reader, writer, width)
    return pump_native(reader, writer, { "b64", width }, NO_BAR)
  end

  function ctx.pump_native(reader, writer, how, quiet)
    if not (sys and reader.handle and writer.handle) then return false end
    local bar = ctx.progress(reader.size, quiet)
    pump_native(reader, writer, how, bar)
    reader.close()
    writer.commit()
    bar.done()
    return true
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

M.new = new_ctx

return M
