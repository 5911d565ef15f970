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
  summary = "MIME for Lua: streaming filters in C++, a Lua layer for messages and header words, a tool",
  license = "MIT",
  detailed = [[
The C++ core of a Lua MIME library: the table `mime` with the streaming
filters b64, unb64, qp, unqp, wrp, qpwrp, eol and dot. Every filter takes
input in chunks of any size and hands back what must survive to the next
call, so a body of any size can be encoded or decoded piece by piece.
The pure-Lua module `morvmime` on top gives stream objects, RFC 2047 header
words, RFC 2231 parameters and whole messages built from one table; the
`morvmime` command runs them from the shell.
]],
}

dependencies = {
  "lua >= 5.1, < 5.6",
}

-- The builtin backend compiles sources as C; the module is C++17, so CMake
-- builds it. With LUA_INCDIR set, CMakeLists.txt builds the one module for
-- this host against its headers, into build.luarocks/. LuaRocks installs it
-- and the Lua modules itself: its directory variables are fixed when the
-- rockspec is loaded, and `make --pack-binary-rock` then builds into another
-- tree, so a CMake install to $(LIBDIR) would miss the packed rock.
-- tests/rockspec.sh checks that install.lua lists every module in lua/.
-- `luarocks test` after `luarocks make`: busted runs the module's and the
-- layer's suites on this interpreter, or the script says what is missing.
test = {
  type = "command",
  script = "tests/rock_suites.lua",
}

build = {
  type = "cmake",
  variables = {
    LUA_INCDIR = "$(LUA_INCDIR)",
    CMAKE_BUILD_TYPE = "Release",
  },
  install_pass = false,
  install = {
    lib = { morvostrandmime = "build.luarocks/morvostrandmime.so" },
    lua = {
      ["morvmime"] = "lua/morvmime.lua",
      ["morvmime.util"] = "lua/morvmime/util.lua",
      ["morvmime.stream"] = "lua/morvmime/stream.lua",
      ["morvmime.header"] = "lua/morvmime/header.lua",
      ["morvmime.mediatypes"] = "lua/morvmime/mediatypes.lua",
      ["morvmime.message"] = "lua/morvmime/message.lua",
      ["morvmime.parse"] = "lua/morvmime/parse.lua",
      ["morvmime.parse.part"] = "lua/morvmime/parse/part.lua",
      ["morvmime.parse.params"] = "lua/morvmime/parse/params.lua",
      ["morvmime.parse.decoders"] = "lua/morvmime/parse/decoders.lua",
      ["morvmime.parse.machine"] = "lua/morvmime/parse/machine.lua",
      ["morvmime.parse.tree"] = "lua/morvmime/parse/tree.lua",
      ["morvmime.atomic"] = "lua/morvmime/atomic.lua",
      ["morvmime.extract"] = "lua/morvmime/extract.lua",
      ["morvmime.mailbox"] = "lua/morvmime/mailbox.lua",
      ["morvmime.uu"] = "lua/morvmime/uu.lua",
      ["morvmime.charset"] = "lua/morvmime/charset.lua",
      ["morvmime.cli"] = "lua/morvmime/cli.lua",
      ["morvmime.cli.context"] = "lua/morvmime/cli/context.lua",
      ["morvmime.cli.text"] = "lua/morvmime/cli/text.lua",
      ["morvmime.cli.filters"] = "lua/morvmime/cli/filters.lua",
      ["morvmime.cli.header"] = "lua/morvmime/cli/header.lua",
      ["morvmime.cli.compose"] = "lua/morvmime/cli/compose.lua",
      ["morvmime.cli.read"] = "lua/morvmime/cli/read.lua",
      ["morvmime.address"] = "lua/morvmime/address.lua",
      ["morvmime.smtp"] = "lua/morvmime/smtp.lua",
      ["morvmime.smtp.cqueues"] = "lua/morvmime/smtp/cqueues.lua",
      ["morvmime.cli.send"] = "lua/morvmime/cli/send.lua",
      ["morvmime.cli.mailbox"] = "lua/morvmime/cli/mailbox.lua",
    },
    bin = { morvmime = "bin/morvmime" },
  },
  platforms = {
    -- The helper module for output files (O_EXCL|O_NOFOLLOW, removed on
    -- SIGTERM, SIGHUP and SIGINT) is POSIX only; without it the layer
    -- writes them in pure Lua.
    unix = {
      install = {
        lib = { morvmime_sys = "build.luarocks/morvmime_sys.so" },
      },
    },
    -- A Windows module links the host's import library; CMake's own
    -- default (MIME_WINDOWS_LUA_LIB) serves builds without LuaRocks.
    windows = {
      variables = {
        MIME_WINDOWS_LUA_LIB = "$(LUA_LIBDIR)/$(LUALIB)",
      },
      install = {
        lib = { morvostrandmime = "build.luarocks/MorvOstrandMime.dll" },
      },
    },
  },
}
