// Allocation-failure injection: a Lua host whose allocator refuses the
// N-th allocation, for every N over a run of each filter. Each run streams
// a filter over chunks that take both the steps and the runs, small
// outputs and large ones (staged before 5.2). Whatever N, every run either
// gives the same output as a run without failures or raises the memory
// error through pcall; the run after it, with no failure, gives the right
// output again; and after lua_close every byte the state took is given
// back. Built once per Lua library (5.1 to 5.4); LuaJIT keeps its own
// allocator on x86-64 and is left out.
//
//   alloc_fail MODULE.so...
extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Heap {
  long long live;      // bytes held by the state
  long long count;     // growing allocations since armed
  long long fail_at;   // refuse this one (0: none)
  bool refused;
};

// Lua takes a shrinking request to succeed, so only growth is refused.
void *heap_alloc(void *ud, void *ptr, size_t osize, size_t nsize) {
  Heap *h = static_cast<Heap *>(ud);
  size_t old = ptr != nullptr ? osize : 0;
  if (nsize == 0) {
    std::free(ptr);
    h->live -= static_cast<long long>(old);
    return nullptr;
  }
  if (nsize > old && h->fail_at > 0 && ++h->count == h->fail_at) {
    h->refused = true;
    return nullptr;
  }
  void *p = std::realloc(ptr, nsize);
  if (p == nullptr) return nullptr;
  h->live += static_cast<long long>(nsize) - static_cast<long long>(old);
  return p;
}

struct Arg {
  enum Kind { NONE, NUMBER, STRING } kind;
  double number;
  std::string text;
};

// A filter's run: its name, its first state (codecs start from ""), the
// chunks, argument 3, and whether a final call without chunk closes it.
struct Job {
  const char *name;
  bool codec;
  double state;
  std::vector<std::string> chunks;
  Arg third;
};

std::string mail_text(size_t n) {
  std::string s;
  unsigned x = 12345;
  while (s.size() < n) {
    x = x * 1103515245u + 12345u;
    unsigned r = x >> 16 & 63;
    if (r < 3) s += "\r\n";
    else if (r < 4) s += "\r\n.";
    else if (r < 5) s += "= ";
    else if (r < 6) s += static_cast<char>(0xe9);
    else if (r < 7) s += " \r\n";
    else if (r < 8) s += '\n';
    else s += static_cast<char>('a' + r % 26);
  }
  s.resize(n);
  return s;
}

std::string base64_text(size_t n) {
  static const char abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s;
  for (size_t i = 0; s.size() < n; ++i) {
    s += abc[(i * 7 + i / 64) % 64];
    if (i % 76 == 75) s += "\r\n";
  }
  s.resize(n);
  return s;
}

std::vector<Job> jobs() {
  std::string text = mail_text(100000);  // outputs past 64 KiB: staged before 5.2
  std::string small = mail_text(300);
  std::string b64 = base64_text(100000);
  std::vector<std::string> text_chunks = {small.substr(0, 7), text, "", small};
  std::vector<std::string> b64_chunks = {b64.substr(0, 5), b64, b64.substr(0, 300) + "=="};
  Arg none{Arg::NONE, 0, ""};
  return {
      {"b64", true, 0, {"ab", text, "c", small}, none},
      {"unb64", true, 0, b64_chunks, none},
      {"qp", true, 0, text_chunks, none},
      {"qp", true, 0, text_chunks, {Arg::STRING, 0, "\n"}},
      {"unqp", true, 0, text_chunks, none},
      {"wrp", false, 76, b64_chunks, none},
      {"qpwrp", false, 76, text_chunks, {Arg::NUMBER, 40, ""}},
      {"eol", false, 0, text_chunks, none},
      {"eol", false, 0, text_chunks, {Arg::STRING, 0, "<br>"}},
      {"dot", false, 2, text_chunks, none},
  };
}

void push_arg(lua_State *L, const Arg &a) {
  if (a.kind == Arg::NUMBER) lua_pushnumber(L, a.number);
  if (a.kind == Arg::STRING) lua_pushlstring(L, a.text.data(), a.text.size());
}

// Stack of a prepared state: 1 the filter, 2 argument 3 (or nil), 3 the
// carry or state, then the chunks from 4 on. Prepared before the failures
// are armed, so that a run allocates only inside its calls.
void prepare(lua_State *L, const Job &job) {
  lua_settop(L, 0);
  lua_getglobal(L, "mime");
  lua_getfield(L, -1, job.name);
  lua_remove(L, -2);
  if (job.third.kind == Arg::NONE)
    lua_pushnil(L);
  else
    push_arg(L, job.third);
  if (job.codec)
    lua_pushstring(L, "");
  else
    lua_pushnumber(L, job.state);
  for (const std::string &c : job.chunks) lua_pushlstring(L, c.data(), c.size());
}

// One run over the prepared stack. Returns the status of the call that
// failed (0 when none did); out collects the text. Only lua_pcall
// allocates here, and it raises nothing.
int run(lua_State *L, const Job &job, std::string *out) {
  int calls = static_cast<int>(job.chunks.size()) + (job.codec ? 1 : 0);
  lua_pushvalue(L, 3);
  lua_replace(L, 3);
  for (int k = 0; k < calls; ++k) {
    lua_pushvalue(L, 1);
    lua_pushvalue(L, 3);
    if (k < static_cast<int>(job.chunks.size()))
      lua_pushvalue(L, 4 + k);
    else
      lua_pushnil(L);
    int nargs = 2;
    if (job.third.kind != Arg::NONE) {
      lua_pushvalue(L, 2);
      nargs = 3;
    }
    int status = lua_pcall(L, nargs, 2, 0);
    if (status != 0) return status;
    size_t len = 0;
    const char *s = lua_type(L, -2) == LUA_TSTRING ? lua_tolstring(L, -2, &len) : nullptr;
    if (s != nullptr) out->append(s, len);
    lua_replace(L, 3);  // the next carry or state
    lua_settop(L, -2);
  }
  return 0;
}

lua_State *open_state(Heap *h, const char *module) {
  lua_State *L = lua_newstate(heap_alloc, h);
  if (L == nullptr) return nullptr;
  luaL_openlibs(L);
  lua_getglobal(L, "package");
  lua_getfield(L, -1, "loadlib");
  lua_pushstring(L, module);
  lua_pushstring(L, "luaopen_morvostrandmime");
  lua_call(L, 2, 2);
  if (!lua_isfunction(L, -2)) {
    std::fprintf(stderr, "cannot load %s: %s\n", module, lua_tostring(L, -1));
    std::exit(1);
  }
  lua_settop(L, -2);
  lua_call(L, 0, 1);
  lua_setglobal(L, "mime");
  lua_settop(L, 0);
  return L;
}

// The memory error as each host reports it: 5.3 reports a failed buffer
// allocation as an ordinary error with the same message.
bool memory_error(lua_State *L, int status) {
  const char *msg = lua_tostring(L, -1);
  bool text = msg != nullptr && std::strstr(msg, "not enough memory") != nullptr;
  if (status == LUA_ERRMEM) return true;
  return LUA_VERSION_NUM == 503 && status == LUA_ERRRUN && text;
}

bool check_job(const char *module, const Job &job) {
  Heap h{0, 0, 0, false};
  lua_State *L = open_state(&h, module);
  std::string want;
  prepare(L, job);
  if (run(L, job, &want) != 0) {
    std::fprintf(stderr, "%s: %s fails without injected failures: %s\n", module, job.name, lua_tostring(L, -1));
    return false;
  }
  lua_close(L);
  long long refusals = 0, n = 1;
  for (;; ++n) {
    h = Heap{0, 0, 0, false};
    L = open_state(&h, module);
    prepare(L, job);
    h.count = 0;
    h.fail_at = n;
    std::string got;
    int status = run(L, job, &got);
    h.fail_at = 0;
    bool refused = h.refused;
    if (status != 0 && !memory_error(L, status)) {
      std::fprintf(stderr, "%s: %s, allocation %lld refused: status %d, %s\n", module, job.name, n, status,
                   lua_tostring(L, -1));
      return false;
    }
    if (status == 0 && got != want) {
      std::fprintf(stderr, "%s: %s, allocation %lld refused: wrong output\n", module, job.name, n);
      return false;
    }
    std::string again;
    prepare(L, job);
    if (run(L, job, &again) != 0 || again != want) {
      std::fprintf(stderr, "%s: %s, the run after allocation %lld was refused went wrong\n", module, job.name, n);
      return false;
    }
    lua_close(L);
    if (h.live != 0) {
      std::fprintf(stderr, "%s: %s, allocation %lld refused: %lld bytes not given back\n", module, job.name, n,
                   h.live);
      return false;
    }
    if (!refused) break;  // the run made fewer than n allocations: every one was refused once
    refusals += status != 0;
  }
  std::printf("%s %s %s%s: each of %lld allocations refused once, %lld memory errors\n", LUA_VERSION, module,
              job.name, job.third.kind == Arg::NONE ? "" : " (arg 3)", n - 1, refusals);
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s MODULE.so...\n", argv[0]);
    return 2;
  }
  int failed = 0;
  for (int a = 1; a < argc; ++a)
    for (const Job &job : jobs()) failed += !check_job(argv[a], job);
  return failed == 0 ? 0 : 1;
}
