-- morvmime.cli.header: the tool's header command: a header value encoded
-- into RFC 2047 words, or such words decoded.
local context = require "morvmime.cli.context"
local OUTPUT = context.OUTPUT
local printable = require("morvmime.cli.text").printable

local M = {}
local help = {}

function M.header(ctx, args)
  local opts, operands = ctx.options(args, {
    OUTPUT, { "charset", "c", arg = "NAME" }, { "name", "n", arg = "FIELD" },
    { "width", "w", arg = "N" }, { "show-charset", nil }, { "bytes", nil },
  }, help.header)
  local how, text = operands[1], operands[2]
  if how ~= "encode" and how ~= "decode" then
    ctx.usage(how and "unknown header action '" .. how .. "' (encode or decode)" or "header needs encode or decode")
  end
  if text == nil then ctx.usage("header " .. how .. " needs TEXT") end
  if #operands > 2 then ctx.usage("unexpected operand '" .. operands[3] .. "'") end
  local m, result = ctx.layer(), nil
  if how == "encode" then
    if opts["show-charset"] then ctx.usage("option --show-charset is for decode only") end
    if opts.bytes then ctx.usage("option --bytes is for decode only") end
    -- What header_encode would refuse, said in the tool's words.
    local words = ctx.require "morvmime.header"
    local charset = opts.charset or "utf-8"
    if not words.is_charset(charset) then
      ctx.usage("option --charset needs a charset name, got '" .. charset .. "'")
    end
    local width, least = ctx.width(opts), words.least_width(charset)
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
    result, charset = m.header_decode(text, { bytes = opts.bytes })
    -- decoded words may hold anything, terminal controls included
    result = printable(result, true)
    if opts["show-charset"] then result = printable(charset or "") .. "\n" .. result end
  end
  local writer = ctx.output(opts.output)
  writer.write(result .. "\n")
  writer.commit()
end

help.header = [[
Usage: morvmime header encode [OPTION]... TEXT
       morvmime header decode [--show-charset] [--bytes] TEXT
encode prints TEXT as a header value, with RFC 2047 encoded words only where
needed; folded lines are joined by CRLF and a space. decode prints the text
of a header value with its encoded words decoded, in UTF-8: invalid
sequences become U+FFFD, and a word in a charset it cannot convert keeps its
bytes (invalid UTF-8 replaced).

  -c, --charset=NAME   encode: charset of TEXT (default utf-8)
  -n, --name=FIELD     encode: the field name, so the first line leaves
                       room for "FIELD: "
  -w, --width=N        encode: longest folded line (default 76)
      --show-charset   decode: print the charset of the first encoded word
                       (or an empty line) before the text
      --bytes          decode: the words' bytes as they are, in their charset
  -o, --output=FILE    write FILE (replaced only when all went well)
      --help           show this help
  -V, --version        show the version
]]

return M
