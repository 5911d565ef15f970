-- morvmime.parse.tree: the parser driven for a caller who wants it all at
-- once: source feeds it from a function, tree gathers every part into a
-- tree of tables with its bodies, string parses a whole string into one,
-- walk lists a tree's parts.
local parser = require("morvmime.parse.machine").parser

local type, error, pairs, ipairs, concat = type, error, pairs, ipairs, table.concat

local M = {}

function M.source(src, opts)
  if type(src) ~= "function" then
    error("source: argument 1 must be a function, got " .. type(src), 2)
  end
  local p = parser(opts)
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
  return parser(o)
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
