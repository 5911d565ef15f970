-- morvmime.cli.filters: the tool's stream commands, encode, decode, crlf,
-- smtp and unsmtp: a file (or standard input) through one of the layer's
-- streams into a file (or standard output).
local context = require "morvmime.cli.context"
local OUTPUT, QUIET = context.OUTPUT, context.QUIET

local M = {}
local help = {}

-- A filter command: fixed words, then options and one optional FILE.
-- make returns the stream, and for Base64 and quoted-printable what the
-- helper's pump is to write the same bytes without it (see
-- ctx.pump_native).
local function filter_command(ctx, args, optlist, help_text, words, make)
  local opts, operands = ctx.options(args, optlist, help_text)
  local stream, native = make(opts, operands)
  local path = ctx.operand(operands, words + 1)
  local reader = ctx.input(path)
  local writer = ctx.output(opts.output)
  if native and ctx.pump_native(reader, writer, native, opts.quiet) then return end
  ctx.pump(reader, writer, stream, opts.quiet)
end

local function codec_command(direction)
  return function(ctx, args)
    local optlist = { OUTPUT, QUIET }
    if direction == "encode" then
      optlist[#optlist + 1] = { "width", "w", arg = "N" }
      optlist[#optlist + 1] = { "binary", "b" }
    end
    return filter_command(ctx, args, optlist, help[direction], 1, function(opts, operands)
      local kind = operands[1]
      if kind == nil then ctx.usage(direction .. " needs base64 or qp") end
      local width = ctx.width(opts)
      local m = ctx.layer()
      if kind == "base64" then
        if opts.binary then ctx.usage("option --binary is for qp only") end
        if direction == "decode" then return m.base64_decoder(), { "unb64" } end
        local stream = m.base64_encoder { width = width }
        return stream, { "b64", width or 76 }
      elseif kind == "qp" then
        if direction == "decode" then return m.qp_decoder(), { "unqp" } end
        if width and width < 4 then ctx.usage("option --width needs at least 4 for qp") end
        local binary = opts.binary and true or false
        return m.qp_encoder { width = width, binary = binary }, { "qp", width or 76, binary }
      end
      ctx.usage("unknown encoding '" .. kind .. "' (base64 or qp)")
    end)
  end
end

M.encode = codec_command("encode")
M.decode = codec_command("decode")

function M.crlf(ctx, args)
  return filter_command(ctx, args, { OUTPUT, QUIET, { "lf", nil } }, help.crlf, 0,
    function(opts) return ctx.layer().eol_normalizer { marker = opts.lf and "\n" or "\r\n" } end)
end

function M.smtp(ctx, args)
  return filter_command(ctx, args, { OUTPUT, QUIET, { "terminate", "t" } }, help.smtp, 0,
    function(opts) return ctx.layer().smtp_encoder { terminate = opts.terminate and true or false } end)
end

function M.unsmtp(ctx, args)
  local opts, operands = ctx.options(args, { OUTPUT, QUIET, { "strict", nil } }, help.unsmtp)
  local path = ctx.operand(operands, 1)
  local reader = ctx.input(path)
  local stream = ctx.layer().smtp_decoder()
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

help.encode = [[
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
help.decode = [[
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
help.crlf = [[
Usage: morvmime crlf [OPTION]... [FILE]
Normalise line breaks: every CR, LF, CRLF or LF CR becomes one CRLF.

      --lf           make them LF instead
  -o, --output=FILE  write FILE (replaced only when all went well)
  -q, --quiet        no progress bar
      --help         show this help
  -V, --version      show the version
]]
help.smtp = [[
Usage: morvmime smtp [OPTION]... [FILE]
Make SMTP DATA from a message: CRLF line breaks, a "." starting a line doubled.

  -t, --terminate    close with the end-of-data line "." CRLF
  -o, --output=FILE  write FILE (replaced only when all went well)
  -q, --quiet        no progress bar
      --help         show this help
  -V, --version      show the version
]]
help.unsmtp = [[
Usage: morvmime unsmtp [OPTION]... [FILE]
Read SMTP DATA back as a server does: un-stuff the dots and stop at the
end-of-data line "." CRLF; what follows it is ignored.

      --strict       fail (status 1) when the end-of-data line is missing
  -o, --output=FILE  write FILE (replaced only when all went well)
  -q, --quiet        no progress bar
      --help         show this help
  -V, --version      show the version
]]

return M
