// 16 threads, each with its own Lua state, open the module at once and run
// every filter, their outputs checked against known answers and against a
// run made before the threads started. Built with ThreadSanitizer, with a
// module built the same way: a race on anything the module shares between
// states (its tables, its kernel choice) fails the run.
//
//   threads MODULE.so
extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include <dlfcn.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int THREADS = 16;

// Runs every filter over small known cases (checked here) and over a
// large text, streamed and whole; returns the outputs in order.
const char *const work = R"(
local mime, seed = ...
local function check(got, want, what)
  if got ~= want then error(what .. ": got " .. tostring(got), 0) end
end
check(mime.b64("foobar"), "Zm9vYmFy", "b64")
check(mime.unb64("Zm9v\r\nYmE="), "fooba", "unb64")
check(mime.qp("a=b \r\n\233 "), "a=3Db=20\r\n=E9=20=\r\n", "qp")
check(mime.unqp("a=3Db=\r\nc\r\n"), "a=bc\r\n", "unqp")
check((mime.wrp(3, "abcdef", 3)), "abc\r\ndef", "wrp")
check((mime.qpwrp(4, "ab=3Dc", 4)), "ab=\r\n=3D=\r\nc", "qpwrp")
check((mime.eol(0, "a\rb\nc\r\n", "|")), "a|b|c|", "eol")
check((mime.dot(2, ".a\r\n.b")), "..a\r\n..b", "dot")
local parts, x = {}, seed
for i = 1, 60000 do
  x = (x * 1103515245 + 12345) % 2147483648
  local r = x % 64
  parts[i] = r < 3 and "\r\n" or r < 4 and "\r\n." or r < 5 and "= " or r < 6 and "\233" or r < 7 and "\n"
             or string.char(97 + r % 26)
end
local text = table.concat(parts)
local out = {}
local function codec(f, s, ...)
  local t, carry, i = {}, "", 1
  while i <= #s do
    local piece
    piece, carry = f(carry, s:sub(i, i + 4095), ...)
    t[#t + 1] = piece
    i = i + 4096
  end
  t[#t + 1] = f(carry, nil, ...) or ""
  return table.concat(t)
end
local function line(f, state, s, ...)
  local t, i = {}, 1
  while i <= #s do
    t[#t + 1], state = f(state, s:sub(i, i + 4095), ...)
    i = i + 4096
  end
  return table.concat(t) .. tostring(state)
end
local b = mime.b64(text)
local q = mime.qp(text)
out[#out + 1] = b
out[#out + 1] = codec(mime.b64, text)
check(mime.unb64(b), text, "unb64 of b64")
out[#out + 1] = codec(mime.unb64, (mime.wrp(76, b)))
out[#out + 1] = q
out[#out + 1] = codec(mime.qp, text, "\n")
out[#out + 1] = codec(mime.unqp, (mime.qpwrp(76, q)))
out[#out + 1] = line(mime.wrp, 76, b)
out[#out + 1] = line(mime.qpwrp, 76, q, 70)
out[#out + 1] = line(mime.eol, 0, text)
out[#out + 1] = line(mime.eol, 0, text, "<br>")
out[#out + 1] = line(mime.dot, 2, text)
return out
)";

// Opens the module in a new state, runs the work; outputs go to out, or
// the error to *err.
bool run_work(const char *module, int seed, std::vector<std::string> *out, std::string *err) {
  lua_State *L = luaL_newstate();
  luaL_openlibs(L);
  bool ok = luaL_loadstring(L, "local path = ... return assert(package.loadlib(path, 'luaopen_morvostrandmime'))()") == 0;
  if (ok) {
    lua_pushstring(L, module);
    ok = lua_pcall(L, 1, 1, 0) == 0;
  }
  if (ok) ok = luaL_loadstring(L, work) == 0;
  if (ok) {
    lua_insert(L, -2);
    lua_pushnumber(L, seed);
    ok = lua_pcall(L, 2, 1, 0) == 0;
  }
  if (!ok) {
    *err = lua_tostring(L, -1) ? lua_tostring(L, -1) : "error";
  } else {
    for (int i = 1;; ++i) {
      lua_rawgeti(L, -1, i);
      if (lua_type(L, -1) != LUA_TSTRING) break;
      size_t len = 0;
      const char *s = lua_tolstring(L, -1, &len);
      out->emplace_back(s, len);
      lua_settop(L, -2);
    }
  }
  lua_close(L);
  return ok;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s MODULE.so\n", argv[0]);
    return 2;
  }
  const char *module = argv[1];
  // Held open for the whole run, so that a state closing does not unload it
  // under the others: the loader's own locking is hidden from the sanitizer.
  if (dlopen(module, RTLD_NOW) == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  std::vector<std::string> want;
  std::string err;
  if (!run_work(module, 7, &want, &err) || want.size() != 11) {
    std::fprintf(stderr, "reference run: %s\n", err.c_str());
    return 1;
  }
  std::vector<std::vector<std::string>> got(THREADS);
  std::vector<std::string> errs(THREADS);
  std::vector<char> oks(THREADS, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([&, t] { oks[t] = run_work(module, 7, &got[t], &errs[t]); });
  for (std::thread &th : threads) th.join();
  int failed = 0;
  for (int t = 0; t < THREADS; ++t) {
    if (!oks[t]) {
      std::fprintf(stderr, "thread %d: %s\n", t, errs[t].c_str());
      ++failed;
    } else if (got[t] != want) {
      std::fprintf(stderr, "thread %d: outputs differ from the reference run\n", t);
      ++failed;
    }
  }
  std::printf("%d threads, %zu outputs each: %d failed\n", THREADS, want.size(), failed);
  return failed == 0 ? 0 : 1;
}
