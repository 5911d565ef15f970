rockspec_format = "3.0"
package = "morvostrandmime"
version = "1.0.1-1"

-- There is no public repository yet; `luarocks make` builds the local
-- checkout and never fetches this url.
source = {
  url = "git+https://example.invalid/morvostrandmime.git",
  tag = "v1.0.1",
}

description = {
  summary = "MIME filters for Lua: Base64, quoted-printable, line wrapping, EOL, dot-stuffing",
  license = "MIT",
  detailed = [[
The C++ core of a Lua MIME library: the table `mime` with the streaming
filters b64, unb64, qp, unqp, wrp, qpwrp, eol and dot. Every filter takes
input in chunks of any size and hands back what must survive to the next
call, so a body of any size can be encoded or decoded piece by piece.
]],
}

dependencies = {
  "lua >= 5.1",
}

-- The builtin backend compiles sources as C; the module is C++17, so CMake
-- builds it. With LUA_INCDIR set, CMakeLists.txt builds the one module for
-- this host against its headers and installs it into INSTALL_CMOD.
build = {
  type = "cmake",
  variables = {
    LUA_INCDIR = "$(LUA_INCDIR)",
    INSTALL_CMOD = "$(LIBDIR)",
    CMAKE_INSTALL_PREFIX = "$(PREFIX)",
    CMAKE_BUILD_TYPE = "Release",
  },
}
