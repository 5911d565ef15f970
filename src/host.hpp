// Everything that differs between Lua hosts lives here: the filters and the
// registration code call these helpers and never test a version themselves.
#pragma once

extern "C" {
#include <lua.h>
#include <lauxlib.h>
}

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#if defined(_WIN32)
#define MIME_EXPORT __declspec(dllexport)
#else
#define MIME_EXPORT __attribute__((visibility("default")))
#endif

#if !defined(LUA_VERSION_NUM)  // Lua 5.0

typedef luaL_reg host_reg;
inline void host_putchar(luaL_Buffer *B, char c) { luaL_putchar(B, c); }
inline void host_push_globals(lua_State *L) { lua_pushvalue(L, LUA_GLOBALSINDEX); }
inline size_t host_rawlen(lua_State *L, int i) { return lua_strlen(L, i); }
inline void host_push_state(lua_State *L, long long v) {
  lua_pushnumber(L, static_cast<lua_Number>(v));
}
// 5.0 keeps package.loaded in the environment of require, as its loader does.
inline void host_push_require_env(lua_State *L) {
  lua_pushstring(L, "require");
  lua_gettable(L, LUA_GLOBALSINDEX);
  lua_getfenv(L, -1);
  lua_remove(L, -2);
}

#else  // 5.1 and later, LuaJIT

typedef luaL_Reg host_reg;
inline void host_putchar(luaL_Buffer *B, char c) { luaL_addchar(B, c); }

#if LUA_VERSION_NUM == 501
inline void host_push_globals(lua_State *L) { lua_pushvalue(L, LUA_GLOBALSINDEX); }
inline size_t host_rawlen(lua_State *L, int i) { return lua_objlen(L, i); }
#else
inline void host_push_globals(lua_State *L) { lua_pushglobaltable(L); }
inline size_t host_rawlen(lua_State *L, int i) { return lua_rawlen(L, i); }
#endif

#if LUA_VERSION_NUM >= 503  // integer subtype: state numbers come back as integers
inline void host_push_state(lua_State *L, long long v) {
  lua_pushinteger(L, static_cast<lua_Integer>(v));
}
#else
inline void host_push_state(lua_State *L, long long v) {
  lua_pushnumber(L, static_cast<lua_Number>(v));
}
#endif

// From 5.1 on, getfenv of the C function require yields the package table
// itself (not the globals), so package.loaded is looked up from the globals.
inline void host_push_require_env(lua_State *L) { host_push_globals(L); }

#endif

// Raw block access for the runs. A filter's output goes through a
// HostOutput: host_buffinit starts it, host_pushresult pushes its text as
// one string. host_prep returns room for *got bytes (want or more, or a
// whole block when want is smaller) at the write position; host_commit
// hands over the n bytes written there and must come before any other
// buffer call.
//
// An output past the buffer's own block gathers in one block that the
// state keeps and reuses (the stage), the steps' bytes after it included,
// and the result string is made from it by one copy. The host's own ways
// cost more: before 5.2 the block becomes a string each time it fills and
// the pieces are joined at the end, three strings and two more copies for
// an output just over one block; from 5.2 on the buffer makes a box, a
// userdata with a metatable and an allocation of its own, for every call
// past the own block, which is only 1 KiB on 5.4.

// A state's staging block. Its holder, a userdata with a
// __gc that frees the block, sits in the registry while idle. A call that
// stages takes it out and keeps it on its own stack, below the buffer's
// slots: an error raised meanwhile leaves it to the collector, and a
// filter that a finalizer runs meanwhile finds the slot empty and uses a
// holder of its own.
//
// The ledger counts the blocks of the holders that calls have taken out,
// for the state: beyond the block of the call at hand, that is what calls
// that raised left to the collector (or what the call a finalizer
// interrupted holds), which the collector cannot see.
struct HostLedger {
  size_t out;
};
struct HostStage {
  char *data;
  size_t cap;
  size_t used;
  HostLedger *ledger;  // the state's, kept alive by the registry
  bool out;            // taken out by a call: the block counts in the ledger
};
inline char host_stage_key;       // registry: the idle holder, or false
inline char host_stage_meta_key;  // registry: the holders' metatable
inline char host_ledger_key;      // registry: the ledger

struct HostOutput {
  luaL_Buffer b;
  HostStage *stage;  // in use by this output, or null
  int slots;         // stack slots the buffer holds in its own block
};
static_assert(std::is_standard_layout_v<HostOutput> && offsetof(HostOutput, b) == 0);
// The runs see the buffer; every buffer they see is a HostOutput's.
inline HostOutput *host_output(luaL_Buffer *B) { return reinterpret_cast<HostOutput *>(B); }

// Counts the stack slots the buffer takes in its own block: 5.4 keeps a
// placeholder there, the others none (before 5.2 the buffer's level
// counts its pieces).
inline void host_buffinit(lua_State *L, HostOutput *o) {
#if defined(LUA_VERSION_NUM) && LUA_VERSION_NUM >= 502
  int top = lua_gettop(L);
  luaL_buffinit(L, &o->b);
  o->slots = lua_gettop(L) - top;
#else
  luaL_buffinit(L, &o->b);
  o->slots = 0;
#endif
  o->stage = nullptr;
}

constexpr size_t HOST_STAGE_KEEP = size_t(4) << 20;   // the most a state keeps between calls
constexpr size_t HOST_STAGE_FLOOR = size_t(64) << 10;  // a kept block is not shrunk below this
constexpr size_t HOST_MAX_BLOCK = size_t(64) << 20;    // the block grows in place, by at most this

#if defined(LUA_VERSION_NUM) && LUA_VERSION_NUM >= 502

// The largest block a run asks for by its worst case; the buffer's own
// block or its box gives exactly what is asked.
constexpr size_t HOST_BLOCK = 16384;
inline void host_collect_all(lua_State *L) { lua_gc(L, LUA_GCCOLLECT, 0); }
// The collector counts debt in bytes: a result string is paid for as it is
// made, and the stage is as unseen as the buffer's box would be.
inline void host_pay_collector(lua_State *, size_t) {}
inline void host_pay_hidden(lua_State *, size_t) {}

// One contiguous block: its own, or the box.
inline size_t host_buffer_room(const luaL_Buffer *B) { return B->size - B->n; }
inline char *host_buffer_pos(luaL_Buffer *B) { return B->b + B->n; }
inline size_t host_buffer_bytes(const luaL_Buffer *B) { return B->n; }
inline void host_buffer_move(luaL_Buffer *B, char *to) {
  std::memcpy(to, B->b, B->n);
  B->n = 0;
}
#if LUA_VERSION_NUM >= 504
inline bool host_in_own_block(const luaL_Buffer *B) { return B->b == B->init.b; }
#else
inline bool host_in_own_block(const luaL_Buffer *B) { return B->b == B->initb; }
#endif
// The stage goes below the buffer's slots and starts only from the own
// block: a box may be a to-be-closed slot (5.4), which must not move.
inline bool host_may_stage(const luaL_Buffer *B, size_t) { return host_in_own_block(B); }
inline int host_buffer_slots(luaL_Buffer *B) { return host_output(B)->slots; }
inline char *host_buffer_grow(luaL_Buffer *B, size_t want, size_t *got) {
  *got = want;
  return luaL_prepbuffsize(B, want);
}
// A buffer in its own block, its text taken: frees its slot, if any.
inline void host_buffer_drop(luaL_Buffer *B) {
  int slots = host_output(B)->slots;
  if (slots != 0) lua_settop(B->L, -1 - slots);
}
// An emptied buffer: its slot and box go, as the host itself lets them go.
inline void host_buffer_close(luaL_Buffer *B) {
  luaL_pushresult(B);
  lua_settop(B->L, -2);
}
inline void host_buffer_result(luaL_Buffer *B) { luaL_pushresult(B); }

#else  // 5.0, 5.1 and LuaJIT

// The own block has the fixed size LUAL_BUFFERSIZE, and the buffer's
// pieces are strings on the stack above it.
constexpr size_t HOST_BLOCK = LUAL_BUFFERSIZE;
constexpr size_t HOST_STAGE_MIN = static_cast<size_t>(LUAL_BUFFERSIZE) + 1;

// 5.0, 5.1 and LuaJIT all name the count of pieces on the stack lvl.
#define HOST_BUFFER_LEVEL(B) ((B)->lvl)

#if !defined(LUA_VERSION_NUM)
// 5.0 collects all at once at its threshold.
inline void host_pay_collector(lua_State *, size_t) {}
inline void host_pay_hidden(lua_State *, size_t) {}
inline void host_collect_all(lua_State *L) { lua_setgcthreshold(L, 0); }
#else
inline void host_collect_all(lua_State *L) { lua_gc(L, LUA_GCCOLLECT, 0); }

// The incremental collector works one step per allocation once it is due,
// however large the allocation, and the buffer's pieces gave it one chance
// per LUAL_BUFFERSIZE bytes: a single large string would leave it far
// behind. So a result string gives it the same chances. Pushing the empty
// string checks the collector as any allocation does and, interned after
// the first, allocates nothing: a step runs only while the collector is
// due, a paused one stays paused, and inside a finalizer the host holds
// steps off itself. (Forced steps here, as lua_gc's LUA_GCSTEP makes,
// cost a stream of mid-size outputs a whole cycle per call.)
inline void host_pay_collector(lua_State *L, size_t bytes) {
  size_t chances = bytes / LUAL_BUFFERSIZE;
  if (chances == 0) return;
  luaL_checkstack(L, 1, "collector step");
  for (size_t i = 0; i < chances; ++i) {
    lua_pushlstring(L, "", 0);
    lua_settop(L, -2);
  }
}

inline char host_pay_key;  // registry: true while a forced payment runs

inline int host_pay_steps(lua_State *L) {
  lua_gc(L, LUA_GCSTEP, static_cast<int>(lua_tonumber(L, 1)));
  return 0;
}

inline void host_set_paying(lua_State *L, int on) {
  lua_pushlightuserdata(L, &host_pay_key);
  lua_pushboolean(L, on);
  lua_rawset(L, LUA_REGISTRYINDEX);
}

// Staging blocks that calls which raised left to the collector (the
// ledger's count beyond the call at hand): memory it does not count, held
// by holders it sees as a few bytes. While there are such blocks, a call
// that grows its own adds their debt by forced steps, one for each
// LUAL_BUFFERSIZE bytes (a step is worth 1 KiB of debt), or they pile up
// unseen. A call that returns frees or keeps its own block and owes
// nothing for it. A step may run finalizers, and one that calls a filter
// must not pay again from in there: each payment would run the next
// finalizer a level deeper, until the C stack runs out. So a payment runs
// protected, to clear its mark whatever happens, and the error of a
// finalizer is raised on after.
inline void host_pay_hidden(lua_State *L, size_t bytes) {
  size_t steps = bytes / LUAL_BUFFERSIZE;
  if (steps == 0) return;
  luaL_checkstack(L, 3, "collector step");
  lua_pushlightuserdata(L, &host_pay_key);
  lua_rawget(L, LUA_REGISTRYINDEX);
  int paying = lua_toboolean(L, -1);
  lua_settop(L, -2);
  if (paying) return;
  host_set_paying(L, 1);
  lua_pushcclosure(L, host_pay_steps, 0);
  lua_pushnumber(L, static_cast<lua_Number>(steps < 0x7fffffff ? steps : 0x7fffffff));
  int status = lua_pcall(L, 1, 0, 0);
  host_set_paying(L, 0);  // the key exists now: nothing is allocated
  if (status != 0) lua_error(L);
}
#endif

inline size_t host_buffer_room(const luaL_Buffer *B) {
  return static_cast<size_t>(B->buffer + LUAL_BUFFERSIZE - B->p);
}
inline char *host_buffer_pos(luaL_Buffer *B) { return B->p; }
inline size_t host_buffer_bytes(const luaL_Buffer *B) {
  size_t n = static_cast<size_t>(B->p - B->buffer);
  for (int i = HOST_BUFFER_LEVEL(B); i > 0; --i) n += host_rawlen(B->L, -i);
  return n;
}
// The pieces, then the block; the pieces leave the stack.
inline void host_buffer_move(luaL_Buffer *B, char *to) {
  lua_State *L = B->L;
  int level = HOST_BUFFER_LEVEL(B);
  for (int i = level; i > 0; --i) {
    size_t len = host_rawlen(L, -i);
    std::memcpy(to, lua_tostring(L, -i), len);
    to += len;
  }
  std::memcpy(to, B->buffer, static_cast<size_t>(B->p - B->buffer));
  lua_settop(L, -level - 1);
  HOST_BUFFER_LEVEL(B) = 0;
  B->p = B->buffer;
}
inline bool host_in_own_block(const luaL_Buffer *B) { return HOST_BUFFER_LEVEL(B) == 0; }
// Less than a block more is a new piece: luaL_prepbuffer makes a string of
// whatever the block holds, even a few bytes, so the room is used first.
inline bool host_may_stage(const luaL_Buffer *, size_t want) { return want >= HOST_STAGE_MIN; }
inline int host_buffer_slots(luaL_Buffer *B) { return HOST_BUFFER_LEVEL(B); }
inline char *host_buffer_grow(luaL_Buffer *B, size_t, size_t *got) {
  *got = LUAL_BUFFERSIZE;
  return luaL_prepbuffer(B);
}
inline void host_buffer_drop(luaL_Buffer *) {}   // the own block holds no stack slot
inline void host_buffer_close(luaL_Buffer *) {}  // moved: no pieces are left
inline void host_buffer_result(luaL_Buffer *B) {
  // All in the block: no pieces to join. (An empty result is left to the
  // host, which may keep an empty string at hand.)
  if (HOST_BUFFER_LEVEL(B) == 0 && B->p != B->buffer)
    lua_pushlstring(B->L, B->buffer, static_cast<size_t>(B->p - B->buffer));
  else
    luaL_pushresult(B);
}

#endif

// 5.0 has no allocator of its own to ask. LuaJIT's own (its luaconf.h
// names LUA_LJDIR) maps every block of 128 KiB or more afresh and unmaps it
// when it is freed, so a stage through it would cost a page fault per page
// in every large call; the C library's keeps a freed block for the next,
// as the 5.x hosts' default allocator, which is the C library's, does.
#if !defined(LUA_VERSION_NUM) || defined(LUA_LJDIR)
inline void *host_stage_alloc(lua_State *, void *p, size_t, size_t size) {
  if (size == 0) {
    std::free(p);
    return nullptr;
  }
  return std::realloc(p, size);
}
#else
// The block comes from the state's own allocator, unknown to its collector.
inline void *host_stage_alloc(lua_State *L, void *p, size_t old, size_t size) {
  void *ud = nullptr;
  lua_Alloc alloc = lua_getallocf(L, &ud);
  return alloc(ud, p, old, size);
}
#endif

// Every change of a holder's block goes through here, so the ledger stays
// in step with it.
inline void host_stage_set(HostStage *s, char *data, size_t cap) {
  if (s->out) s->ledger->out = s->ledger->out - s->cap + cap;
  s->data = data;
  s->cap = cap;
}

inline void host_stage_drop(lua_State *L, HostStage *s) {
  if (s->data != nullptr) host_stage_alloc(L, s->data, s->cap, 0);
  host_stage_set(s, nullptr, 0);
}

inline int host_stage_gc(lua_State *L) {
  HostStage *s = static_cast<HostStage *>(lua_touserdata(L, 1));
  host_stage_drop(L, s);
  s->out = false;
  return 0;
}

// The state's ledger, made on first use.
inline HostLedger *host_ledger(lua_State *L) {
  lua_pushlightuserdata(L, &host_ledger_key);
  lua_rawget(L, LUA_REGISTRYINDEX);
  HostLedger *ledger = static_cast<HostLedger *>(lua_touserdata(L, -1));
  lua_settop(L, -2);
  if (ledger != nullptr) return ledger;
  ledger = static_cast<HostLedger *>(lua_newuserdata(L, sizeof(HostLedger)));
  ledger->out = 0;
  lua_pushlightuserdata(L, &host_ledger_key);
  lua_pushvalue(L, -2);
  lua_rawset(L, LUA_REGISTRYINDEX);
  lua_settop(L, -2);
  return ledger;
}

// Pushes the state's holder, taken out of the registry, or a new one.
inline HostStage *host_stage_push(lua_State *L) {
  luaL_checkstack(L, 4, "output buffer");
  lua_pushlightuserdata(L, &host_stage_key);
  lua_rawget(L, LUA_REGISTRYINDEX);
  HostStage *s = static_cast<HostStage *>(lua_touserdata(L, -1));
  if (s != nullptr) {
    lua_pushlightuserdata(L, &host_stage_key);
    lua_pushboolean(L, 0);
    lua_rawset(L, LUA_REGISTRYINDEX);  // the key exists: nothing is allocated
    s->used = 0;
    s->out = true;
    s->ledger->out += s->cap;
    return s;
  }
  lua_settop(L, -2);
  HostLedger *ledger = host_ledger(L);
  s = static_cast<HostStage *>(lua_newuserdata(L, sizeof(HostStage)));
  s->data = nullptr;
  s->cap = 0;
  s->used = 0;
  s->ledger = ledger;
  s->out = true;
  lua_pushlightuserdata(L, &host_stage_meta_key);
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (lua_type(L, -1) == LUA_TNIL) {
    lua_settop(L, -2);
    lua_newtable(L);
    lua_pushstring(L, "__gc");
    lua_pushcclosure(L, host_stage_gc, 0);
    lua_rawset(L, -3);
    lua_pushlightuserdata(L, &host_stage_meta_key);
    lua_pushvalue(L, -2);
    lua_rawset(L, LUA_REGISTRYINDEX);
  }
  lua_setmetatable(L, -2);
  return s;
}

// The allocator said no: collect, as the host itself would before giving
// up, and ask again. Still no: a userdata of that size makes the host
// raise its own memory error, the one a caller's pcall expects; should it
// come through after all, the error is raised here.
inline char *host_stage_retry(lua_State *L, HostStage *s, size_t cap) {
  host_collect_all(L);
  void *data = s->used == 0 ? host_stage_alloc(L, nullptr, 0, cap) : host_stage_alloc(L, s->data, s->cap, cap);
  if (data != nullptr) return static_cast<char *>(data);
  luaL_checkstack(L, 1, "output buffer");
  lua_newuserdata(L, cap);
  luaL_error(L, "not enough memory");
  return nullptr;
}

// Room for n more bytes. A block not yet written to is replaced rather than
// copied; a larger one grows in place where the allocator can (large
// blocks are remapped, not copied).
inline void host_stage_reserve(lua_State *L, HostStage *s, size_t n) {
  if (s->cap - s->used >= n) return;
  // Whole pages: outputs of a stream differ by a few bytes from chunk to
  // chunk, and each would otherwise ask for a block a little larger.
  size_t cap = s->used + n;
  if (cap <= SIZE_MAX - 4095) cap = (cap + 4095) & ~size_t(4095);
  char *data;
  if (s->used == 0) {
    host_stage_drop(L, s);
    data = static_cast<char *>(host_stage_alloc(L, nullptr, 0, cap));
  } else {
    data = static_cast<char *>(host_stage_alloc(L, s->data, s->cap, cap));
  }
  if (data == nullptr) data = host_stage_retry(L, s, cap);  // the old block stays with its holder
  host_stage_set(s, data, cap);
  // This call's own block is freed or kept (at most HOST_STAGE_KEEP) when
  // it returns, and needs no payment; the others' may be left unseen.
  size_t others = s->ledger->out - s->cap;
  if (others != 0) host_pay_hidden(L, others);
}

// Moves what the steps wrote since the last call here to the end of the
// stage, with room for n bytes more, and empties the buffer.
inline void host_stage_absorb(luaL_Buffer *B, HostStage *s, size_t n) {
  size_t tail = host_buffer_bytes(B);
  host_stage_reserve(B->L, s, tail + n);
  host_buffer_move(B, s->data + s->used);
  s->used += tail;
}

inline char *host_prep(luaL_Buffer *B, size_t want, size_t *got) {
  HostOutput *o = host_output(B);
  if (o->stage == nullptr) {
    size_t room = host_buffer_room(B);
    if (room >= want) {
      *got = room;
      return host_buffer_pos(B);
    }
    if (!host_may_stage(B, want)) return host_buffer_grow(B, want, got);
    o->stage = host_stage_push(B->L);
    lua_insert(B->L, -host_buffer_slots(B) - 1);  // below the buffer's slots
  }
  HostStage *s = o->stage;
  host_stage_absorb(B, s, want);
  *got = s->cap - s->used;
  return s->data + s->used;
}

inline void host_commit(luaL_Buffer *B, size_t n) {
  HostOutput *o = host_output(B);
  if (o->stage != nullptr)
    o->stage->used += n;
  else
    luaL_addsize(B, n);
}

// Pops the holder below the result: back into the registry, keeping at
// most HOST_STAGE_KEEP and not much more than this call needed, unless a
// filter run meanwhile put its own there.
inline void host_stage_release(lua_State *L, HostStage *s) {
  size_t used = s->used;
  s->used = 0;
  lua_pushlightuserdata(L, &host_stage_key);
  lua_rawget(L, LUA_REGISTRYINDEX);
  bool vacant = lua_touserdata(L, -1) == nullptr;
  lua_settop(L, -2);
  if (!vacant || s->cap > HOST_STAGE_KEEP) {
    host_stage_drop(L, s);
  } else if (used < s->cap / 4 && s->cap > HOST_STAGE_FLOOR) {
    size_t cap = used > HOST_STAGE_FLOOR ? used : HOST_STAGE_FLOOR;
    char *data = static_cast<char *>(host_stage_alloc(L, s->data, s->cap, cap));
    if (data != nullptr) host_stage_set(s, data, cap);
  }
  s->ledger->out -= s->cap;  // idle in the registry, or dropped
  s->out = false;
  if (vacant) {
    lua_pushlightuserdata(L, &host_stage_key);
    lua_pushvalue(L, -3);
    lua_rawset(L, LUA_REGISTRYINDEX);
  }
  lua_remove(L, -2);
}

// Pushes the result; when it is exactly the len bytes of the string at
// index arg, that string itself. Text a filter leaves as it was (no dot to
// stuff, lines already short, line ends already the marker) then costs no
// new string: making one is most of a small call, and a copy of a large
// one. Only outputs of the same length are compared, so one that differs
// costs at most a compare as long as the copy it is followed by.
inline void host_pushresult_or_arg(HostOutput *o, int arg, const unsigned char *in, size_t len) {
  luaL_Buffer *B = &o->b;
  lua_State *L = B->L;
  HostStage *s = o->stage;
  if (s == nullptr) {
    if (len != 0 && host_in_own_block(B) && host_buffer_bytes(B) == len &&
        std::memcmp(host_buffer_pos(B) - len, in, len) == 0) {
      host_buffer_drop(B);
      lua_pushvalue(L, arg);
    } else {
      host_buffer_result(B);
    }
    return;
  }
  host_stage_absorb(B, s, 0);
  host_buffer_close(B);
  o->stage = nullptr;
  size_t made = s->used;
  bool same = len != 0 && made == len && std::memcmp(s->data, in, len) == 0;
  if (same)
    lua_pushvalue(L, arg);
  else
    lua_pushlstring(L, s->data, made);
  host_stage_release(L, s);
  if (!same) host_pay_collector(L, made);
}
inline void host_pushresult(HostOutput *o) { host_pushresult_or_arg(o, 0, nullptr, 0); }

static_assert(HOST_BLOCK >= 256, "runs assume a block of at least 256 bytes");
