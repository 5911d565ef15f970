-- morvmime.util: the small helpers the layer and the tool share, each
-- written once: paths as this platform splits them. Pure Lua, no C module.
local tostring = tostring

local M = {}

------------------------------------------------------------------ paths

-- POSIX splits a path at "/" only ("\" and ":" are a name's own
-- characters); Windows at "/" and "\", and a drive's ":" ends its prefix.
local WINDOWS = package.config:sub(1, 1) == "\\"
M.windows = WINDOWS

-- The last component of a path.
function M.basename(path)
  return (path:match(WINDOWS and "([^/\\:]*)$" or "([^/]*)$"))
end

-- The directory a path is in, as a path to open.
function M.dirname(path)
  local dir = path:match(WINDOWS and "^(.*)[/\\][^/\\]*$" or "^(.*)/[^/]*$")
  if dir == nil then return "." end
  if dir == "" then return WINDOWS and "\\" or "/" end
  if WINDOWS and dir:match("^%a:$") then return dir .. "\\" end
  return dir
end

-- name inside dir.
function M.join(dir, name)
  local last = dir:sub(-1)
  if last == "/" or (WINDOWS and last == "\\") then return dir .. name end
  return dir .. "/" .. name
end

-- Does anything, a dangling link included, have this name? A rename of a
-- path onto itself succeeds for every existing entry and fails for none,
-- where io.open misses a link to nothing.
function M.exists(path)
  return os.rename(path, path) and true or false
end

-- The reason of an io message "path: reason" (the caller names the path).
function M.reason_of(msg, path)
  msg = tostring(msg or "unknown error")
  if path and msg:sub(1, #path + 2) == path .. ": " then return msg:sub(#path + 3) end
  return msg
end

return M
