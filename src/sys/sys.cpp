// morvmime_sys: the few system calls that the layer's output files need and
// Lua's io library lacks, for POSIX hosts. Separate from the filter module,
// whose table holds the filters alone.
//
//   sys.create(dir [, name]) -> file, or nil, reason, errno
//       A new empty file in the directory dir under a fresh name
//       ".morvmime-<16 hex digits>.tmp", opened with O_CREAT|O_EXCL|
//       O_NOFOLLOW: whatever is planted at that name (a file, a link, a
//       dangling link) makes the open fail and another name is tried, so
//       the data never goes through a link. Given a name (one path
//       component), that name alone, failing with EEXIST when anything has
//       it. Mode 0666 less the umask, as io.open gives. Until commit or abort, the file is on the list that
//       the SIGTERM, SIGHUP and SIGINT handlers remove before the process
//       dies (see watch_signals).
//   file:write(s) -> true, or nil, reason          (buffered)
//   file:commit(path) -> true, or nil, reason
//       Writes what is buffered, closes the file and renames it to path
//       (relative to the working directory, as rename takes it): a link at
//       path is replaced, not followed. When any step fails the temporary
//       file is removed.
//   file:abort()          closes and removes the temporary file
//   file:name() -> the temporary file's name within dir
//   (An unreachable file that was neither committed nor aborted is removed
//   when it is collected.)
//   sys.to_utf8, sys.converter, sys.utf8_repair: charset conversion (charset.cpp)
//   sys.list: the names in a directory (dir.cpp)
//   sys.pump: Base64 from a file handle to a file, on fixed blocks (pump.cpp)
//
// Lua raises errors with longjmp, so nothing here has a destructor, and no
// file descriptor is held where a Lua call can raise but the userdata's
// __gc would not see it.
extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#ifndef O_CLOEXEC
#define O_CLOEXEC 0
#endif
#ifndef O_NOFOLLOW
#define O_NOFOLLOW 0
#endif
// Creating, renaming and unlinking in a directory needs no read permission
// on it, so the descriptor is opened for lookups only where that exists.
#if defined(O_PATH)
#define SYS_DIR_FLAGS (O_PATH | O_DIRECTORY | O_CLOEXEC)
#elif defined(O_SEARCH)
#define SYS_DIR_FLAGS (O_SEARCH | O_DIRECTORY | O_CLOEXEC)
#else
#define SYS_DIR_FLAGS (O_RDONLY | O_DIRECTORY | O_CLOEXEC)
#endif

#define SYS_EXPORT __attribute__((visibility("default")))

namespace {

const char kFileType[] = "morvmime_sys.file";
constexpr size_t kBufferSize = 32768;
constexpr size_t kNameSize = 256;  // a file name (NAME_MAX) and its NUL
constexpr int kSlots = 256;       // temporary files open at once, per process
constexpr int kTries = 100;       // names tried before giving up

// The list the signal handler reads: fixed, allocated with the program, so
// the handler touches no allocator. A slot is free (0), being filled (1),
// or names a file the handler must remove (2). Lock-free atomics are safe
// in a handler, and several Lua states on threads may create files at once.
struct Slot {
  std::atomic<int> state;
  pid_t owner;  // a child between fork and exec has the handler too: not its files
  int dir;
  char name[kNameSize];
};
Slot slots[kSlots];
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs lock-free atomics");

const int kCaught[] = {SIGTERM, SIGHUP, SIGINT};
constexpr int kCaughtCount = static_cast<int>(sizeof kCaught / sizeof kCaught[0]);
std::atomic<bool> watched{false};

// Removes every listed file, then dies of the signal as the default action
// would: the default is restored and the signal raised again; it stays
// blocked while the handler runs and is delivered as it returns. Only
// getpid, unlinkat, signal and raise: each safe in a handler.
void remove_and_die(int sig) {
  pid_t me = getpid();
  for (int i = 0; i < kSlots; ++i) {
    if (slots[i].state.load() == 2 && slots[i].owner == me) unlinkat(slots[i].dir, slots[i].name, 0);
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

// The handlers are installed once, when the first file is created, and
// only for a signal whose action is still the default: an ignored signal
// stays ignored (nohup), and a program's own handler, or the Lua
// interpreter's for SIGINT (which turns it into an error that the layer
// cleans up after), stays in place.
void watch_signals() {
  if (watched.exchange(true)) return;
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = remove_and_die;
  sigemptyset(&sa.sa_mask);
  for (int i = 0; i < kCaughtCount; ++i) sigaddset(&sa.sa_mask, kCaught[i]);
  for (int i = 0; i < kCaughtCount; ++i) {
    struct sigaction old;
    if (sigaction(kCaught[i], nullptr, &old) != 0) continue;
    if ((old.sa_flags & SA_SIGINFO) == 0 && old.sa_handler == SIG_DFL) sigaction(kCaught[i], &sa, nullptr);
  }
}

// The caught signals are held back while a file comes into being or gets
// its final name, so that the list is never behind the directory.
void block_signals(sigset_t *old) {
  sigset_t set;
  sigemptyset(&set);
  for (int i = 0; i < kCaughtCount; ++i) sigaddset(&set, kCaught[i]);
  sigprocmask(SIG_BLOCK, &set, old);
}
void restore_signals(const sigset_t *old) { sigprocmask(SIG_SETMASK, old, nullptr); }

int take_slot() {
  for (int i = 0; i < kSlots; ++i) {
    int expected = 0;
    if (slots[i].state.compare_exchange_strong(expected, 1)) return i;
  }
  return -1;
}

// 64 bits that differ between processes and between calls: O_EXCL settles
// any collision, so this needs to be unlikely to repeat, not secret.
uint64_t fresh_bits() {
  static std::atomic<uint64_t> counter{0};
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  uint64_t z = counter.fetch_add(0x9E3779B97F4A7C15ull) ^ (static_cast<uint64_t>(getpid()) << 32) ^
               static_cast<uint64_t>(ts.tv_nsec) ^ (static_cast<uint64_t>(ts.tv_sec) << 30) ^
               static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&ts));
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

void make_name(char *out) {
  static const char digits[] = "0123456789abcdef";
  static const char head[] = ".morvmime-";
  std::memcpy(out, head, sizeof head - 1);
  char *p = out + sizeof head - 1;
  uint64_t bits = fresh_bits();
  for (int i = 0; i < 16; ++i) {
    *p++ = digits[bits & 15u];
    bits >>= 4;
  }
  std::memcpy(p, ".tmp", 5);
}

struct File {
  int fd;        // the open file, or -1
  int dir;       // the directory it is in, or -1
  int slot;      // its entry in slots, or -1
  bool named;    // a temporary name exists in dir
  size_t used;   // bytes in buf
  char name[kNameSize];
  char buf[kBufferSize];
};

void release_slot(File *f) {
  if (f->slot >= 0) {
    slots[f->slot].state.store(0);
    f->slot = -1;
  }
}

// Everything the file holds, given back; the temporary name removed unless
// it was committed. Safe to call twice.
void discard(File *f) {
  if (f->fd >= 0) {
    close(f->fd);
    f->fd = -1;
  }
  if (f->named) {
    unlinkat(f->dir, f->name, 0);
    f->named = false;
  }
  release_slot(f);  // before the directory closes: the handler uses its descriptor
  if (f->dir >= 0) {
    close(f->dir);
    f->dir = -1;
  }
}

bool write_all(int fd, const char *p, size_t n) {
  while (n > 0) {
    ssize_t k = write(fd, p, n);
    if (k < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

bool flush(File *f) {
  if (f->used == 0) return true;
  bool ok = write_all(f->fd, f->buf, f->used);
  f->used = 0;
  return ok;
}

int push_failure(lua_State *L, int err) {
  lua_pushnil(L);
  lua_pushstring(L, std::strerror(err));
  lua_pushinteger(L, err);
  return 3;
}

File *check_file(lua_State *L) { return static_cast<File *>(luaL_checkudata(L, 1, kFileType)); }

// A name openat takes as one entry of the directory.
bool one_component(const char *name, size_t n) {
  if (n == 0 || n >= kNameSize || std::memchr(name, '/', n) != nullptr || std::memchr(name, '\0', n) != nullptr)
    return false;
  return std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}

int sys_create(lua_State *L) {
  const char *dir = luaL_checkstring(L, 1);
  size_t given_size = 0;
  const char *given = luaL_optlstring(L, 2, nullptr, &given_size);
  if (given != nullptr && !one_component(given, given_size)) return push_failure(L, EINVAL);
  // The userdata and its metatable come first, so that from here on a
  // raised error leaves every descriptor to __gc.
  File *f = static_cast<File *>(lua_newuserdata(L, sizeof(File)));
  f->fd = -1;
  f->dir = -1;
  f->slot = -1;
  f->named = false;
  f->used = 0;
  f->name[0] = '\0';
  luaL_getmetatable(L, kFileType);
  lua_setmetatable(L, -2);
  watch_signals();
  f->slot = take_slot();
  if (f->slot < 0) return push_failure(L, EMFILE);
  f->dir = open(dir, SYS_DIR_FLAGS);
  if (f->dir < 0) {
    int err = errno;
    discard(f);
    return push_failure(L, err);
  }
  Slot &s = slots[f->slot];
  s.dir = f->dir;
  s.owner = getpid();
  for (int attempt = 0; attempt < kTries; ++attempt) {
    if (given != nullptr)
      std::memcpy(f->name, given, given_size + 1);
    else
      make_name(f->name);
    std::memcpy(s.name, f->name, kNameSize);
    sigset_t old;
    block_signals(&old);
    int fd = openat(f->dir, f->name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    int err = errno;
    if (fd >= 0) {
      f->fd = fd;
      f->named = true;
      s.state.store(2);
    }
    restore_signals(&old);
    if (fd >= 0) return 1;
    if (err != EEXIST || given != nullptr) {
      discard(f);
      return push_failure(L, err);
    }
  }
  discard(f);
  return push_failure(L, EEXIST);
}

// Buffered as write gives it; 0, or the errno of the failed write.
int file_put(File *f, const char *s, size_t n) {
  if (f->fd < 0) return EBADF;
  if (n > kBufferSize - f->used) {
    if (!flush(f)) return errno;
    if (n >= kBufferSize) return write_all(f->fd, s, n) ? 0 : errno;
  }
  std::memcpy(f->buf + f->used, s, n);
  f->used += n;
  return 0;
}

int file_write(lua_State *L) {
  File *f = check_file(L);
  size_t n;
  const char *s = luaL_checklstring(L, 2, &n);
  int err = file_put(f, s, n);
  if (err != 0) return push_failure(L, err);
  lua_pushboolean(L, 1);
  return 1;
}

int file_commit(lua_State *L) {
  File *f = check_file(L);
  const char *path = luaL_checkstring(L, 2);
  if (f->fd < 0) return push_failure(L, EBADF);
  int err = 0;
  if (!flush(f)) err = errno;
  if (close(f->fd) != 0 && err == 0) err = errno;
  f->fd = -1;
  if (err == 0) {
    sigset_t old;
    block_signals(&old);
    if (renameat(f->dir, f->name, AT_FDCWD, path) == 0) {
      f->named = false;
      release_slot(f);
    } else {
      err = errno;
    }
    restore_signals(&old);
  }
  discard(f);
  if (err != 0) return push_failure(L, err);
  lua_pushboolean(L, 1);
  return 1;
}

int file_abort(lua_State *L) {
  discard(check_file(L));
  return 0;
}

int file_name(lua_State *L) {
  lua_pushstring(L, check_file(L)->name);
  return 1;
}

int file_gc(lua_State *L) {
  discard(check_file(L));
  return 0;
}

void set_functions(lua_State *L, const luaL_Reg *l) {
  for (; l->name != nullptr; ++l) {
    lua_pushcfunction(L, l->func);
    lua_setfield(L, -2, l->name);
  }
}

const luaL_Reg file_methods[] = {
    {"write", file_write}, {"commit", file_commit}, {"abort", file_abort}, {"name", file_name}, {nullptr, nullptr}};
const luaL_Reg module_functions[] = {{"create", sys_create}, {nullptr, nullptr}};

}  // namespace

// The pump's way into a file of ours (pump.cpp): the file at idx, or
// nullptr when idx holds anything else; and a write through its buffer.
void *sys_file_at(lua_State *L, int idx) {
  void *u = lua_touserdata(L, idx);
  if (u == nullptr || !lua_getmetatable(L, idx)) return nullptr;
  luaL_getmetatable(L, kFileType);
  bool ours = lua_rawequal(L, -1, -2) != 0;
  lua_pop(L, 2);
  return ours ? u : nullptr;
}
int sys_file_put(void *file, const char *s, size_t n) { return file_put(static_cast<File *>(file), s, n); }

void charset_register(lua_State *L);  // charset.cpp
void pump_register(lua_State *L);     // pump.cpp
void dir_register(lua_State *L);      // dir.cpp

extern "C" SYS_EXPORT int luaopen_morvmime_sys(lua_State *L) {
  luaL_newmetatable(L, kFileType);
  lua_newtable(L);
  set_functions(L, file_methods);
  lua_setfield(L, -2, "__index");
  lua_pushcfunction(L, file_gc);
  lua_setfield(L, -2, "__gc");
  lua_pop(L, 1);
  lua_newtable(L);
  set_functions(L, module_functions);
  charset_register(L);
  dir_register(L);
  pump_register(L);
  return 1;
}
