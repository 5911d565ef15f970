-- morvmime.parse: a streaming MIME parser. Fed a message in chunks of any
-- size, it reports each part as soon as its header block is read, hands
-- the body decoded by its Content-Transfer-Encoding to a callback in
-- pieces, and never raises for anything in the message: what is wrong is
-- recorded in part.defects. Memory stays bounded by the caps below and the
-- depth of the tree, whatever the size of a body.
--
--   local p = parse.parser{
--     on_part = function(part) ... end,   -- headers read; may return a sink
--     on_body = function(part, data) ... end,
--     on_part_end = function(part) ... end,
--     on_preamble = function(part, data) ... end,
--     on_epilogue = function(part, data) ... end,
--     nested = false,   -- true: message/* parts are parsed as messages
--     decode = true,    -- false: bodies are handed over as they stand
--     max_depth = 32, max_parts = 10000,
--     max_header = 65536, max_headers = 1048576,  -- bytes a header, a header block
--     max_header_count = 10000,   -- headers kept a part
--     max_defects = 100,          -- kept per part
--     max_total_defects = 10000,  -- kept in the whole input
--   }
--   p:update(chunk) ... p:finish()  --> the root part
--   parse.source(src, opts)         --> the root part (src returns chunks, nil at the end)
--   parse.tree(opts)                --> a parser whose parts get .children,
--                                       .parent, .body, .preamble, .epilogue
--   parse.string(s, opts)           --> the root part of such a tree
--   parse.walk(root)                --> its parts, depth first, root first
--
-- A sink returned by on_part gets the part's decoded pieces and then nil;
-- without one, on_body gets them.
--
-- A part: path ("1" for the message, "1.2" for the second part of a
-- multipart message, the nested message of a message/rfc822 part at 1.2 is
-- 1.2.1), depth (1 for the message), headers (list of {name=, value=,
-- text=}: value is the unfolded field body as bytes, text the same with
-- RFC 2047 words decoded), type ("text/plain"), params (lower-case names,
-- RFC 2231 values joined and percent-decoded), charset, boundary, encoding
-- ("7bit", "base64", ...), disposition and disposition_params, filename,
-- maintype and subtype, kind ("leaf", "multipart" or "message": how it
-- was read), eol (the line end its header block ended with),
-- unixfrom (a leading "From " line), offset (of its first header line),
-- body_offset, size (decoded body bytes), defects (list of {name=,
-- offset=}, in input order), defects_dropped (how many found past the
-- caps were not kept), and the methods part:get(name) -> value, text and
-- part:get_all(name) -> list of values. Offsets count bytes from the start
-- of the input, from 0.
--
-- Defects, with the name Python's email gives the same finding:
--   no_start_boundary   StartBoundaryNotFoundDefect: no boundary line at all
--   no_close_boundary   CloseBoundaryNotFoundDefect: the closing line missing
--   no_boundary         NoBoundaryInMultipartDefect: multipart without boundary
--   multipart_encoding  InvalidMultipartContentTransferEncodingDefect
--   header_no_colon     MissingHeaderBodySeparatorDefect: a header-block line
--                       that is no header; the body starts with it
--   header_no_name      InvalidHeaderDefect: a line starting with ":" (dropped)
--   first_continuation  FirstHeaderLineIsContinuationDefect (dropped)
--   misplaced_from      MisplacedEnvelopeHeaderDefect: "From " after line 1
--   header_8bit         UndecodableBytesDefect: bytes over 127 in a header
--                       (once a header, at the first line holding one)
--   base64_padding      InvalidBase64PaddingDefect: the last group unpadded
--                       (decoded as if padded)
--   base64_length       InvalidBase64LengthDefect: one character left over
--                       (dropped)
--   base64_chars        InvalidBase64CharactersDefect: bytes outside the
--                       alphabet (skipped), at the first one
--   base64_boundary     InvalidBase64CharactersDefect: a line starting with
--                       "--" that is no active boundary, in a base64 body
--   unknown_encoding    (none) an unknown transfer encoding: body as it is
--   invalid_type        (none) Content-Type without one "/": text/plain used
--   header_too_long     (none) one header over max_header bytes: cut there
--   headers_too_long    (none) a header block over max_headers bytes or
--                       max_header_count headers: the rest dropped
--   depth_limit         (none) a container deeper than max_depth: a leaf
--   part_limit          (none) parts after max_parts: skipped
--   defect_limit        (none) defects past max_defects in the part, or past
--                       max_total_defects in the input: not kept (counted in
--                       defects_dropped); at the first of them
local params = require "morvmime.parse.params"
local machine = require "morvmime.parse.machine"

local type, error, pairs, ipairs, concat = type, error, pairs, ipairs, table.concat

local M = {}

M.parser, M.limits = machine.parser, machine.limits
M.parse_params, M.analyze = params.parse_params, params.analyze

function M.source(src, opts)
  if type(src) ~= "function" then
    error("source: argument 1 must be a function, got " .. type(src), 2)
  end
  local p = M.parser(opts)
  while true do
    local chunk = src()
    if chunk == nil then break end
    p:update(chunk)
  end
  return p:finish()
end

-- The whole tree in tables: each part gets children (a list), body (the
-- decoded leaf body), preamble and epilogue (multiparts), parent.
function M.tree(opts)
  opts = opts or {}
  local bodies, pre, epi = {}, {}, {}
  local user_part, user_end = opts.on_part, opts.on_part_end
  local o = {}
  for k, v in pairs(opts) do o[k] = v end
  local last = {}
  o.on_part = function(part)
    part.children = {}
    bodies[part] = {}
    local parent_path = part.path:match("^(.*)%.%d+$")
    local parent = parent_path and last[parent_path]
    if parent then
      part.parent = parent
      parent.children[#parent.children + 1] = part
    end
    last[part.path] = part
    if user_part then user_part(part) end
    return nil
  end
  o.on_body = function(part, data)
    local t = bodies[part]
    t[#t + 1] = data
  end
  -- Pieces of a multipart's preamble or epilogue, gathered per part.
  local function gather(store)
    return function(part, data)
      local t = store[part]
      if not t then t = {}; store[part] = t end
      t[#t + 1] = data
    end
  end
  o.on_preamble = gather(pre)
  o.on_epilogue = gather(epi)
  o.on_part_end = function(part)
    part.body = concat(bodies[part])
    bodies[part] = nil
    if pre[part] then part.preamble = concat(pre[part]); pre[part] = nil end
    if epi[part] then part.epilogue = concat(epi[part]); epi[part] = nil end
    if user_end then user_end(part) end
  end
  return M.parser(o)
end

function M.string(s, opts)
  if type(s) ~= "string" then
    error("string: argument 1 must be a string, got " .. type(s), 2)
  end
  local p = M.tree(opts)
  p:update(s)
  return p:finish()
end

-- Every part of a tree, depth first, the message first.
function M.walk(root)
  local list = {}
  local function visit(p)
    list[#list + 1] = p
    for _, c in ipairs(p.children or {}) do visit(c) end
  end
  visit(root)
  return list
end

return M
