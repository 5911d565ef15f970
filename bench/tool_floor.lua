-- The floor under the tool on a host: the least a process of that host
-- does with the tool's input, FILE read in the tool's 64 KiB chunks and
-- written out as it is, to standard output or to OUT.
--
--   lua5.4 bench/tool_floor.lua FILE [OUT]
local input = assert(io.open(arg[1], "rb"))
local out = arg[2] and assert(io.open(arg[2], "wb")) or io.stdout
while true do
  local chunk = input:read(65536)
  if not chunk then break end
  out:write(chunk)
end
input:close()
if arg[2] then assert(out:close()) end
