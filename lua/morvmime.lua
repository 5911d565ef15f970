-- morvmime: the streams, whole-string helpers, header words and messages
-- built on the raw filters of morvostrandmime. The parser (morvmime.parse)
-- and the extractor (morvmime.extract) load the first time they are read.
local stream = require "morvmime.stream"
local header = require "morvmime.header"
local message = require "morvmime.message"

local M = { _VERSION = "morvmime 1.0.1" }

local function export(from, names)
  for _, name in ipairs(names) do
    M[name] = assert(from[name], name)
  end
end

export(stream, {
  "base64_encoder", "base64_decoder", "qp_encoder", "qp_decoder",
  "eol_normalizer", "smtp_encoder", "smtp_decoder", "chain",
  "base64_encode", "base64_decode", "qp_encode", "qp_decode",
  "eol_normalize", "smtp_encode", "smtp_decode",
})

export(header, { "header_encode", "header_decode", "param_encode" })
export(message, { "compose", "compose_string", "content_type_for" })

local lazy = { parse = "morvmime.parse", extract = "morvmime.extract" }

return setmetatable(M, {
  __index = function(t, key)
    local name = lazy[key]
    if name == nil then return nil end
    local mod = require(name)
    rawset(t, key, mod)
    return mod
  end,
})
