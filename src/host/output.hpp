// The module's output: every byte a filter writes goes through here. A
// HostOutput wraps the host buffer, and past the buffer's own block the
// output gathers in a staging block that the state keeps between calls; the
// ledger tells the collector about staging blocks it cannot see. The
// Writer, the runs' raw block loop, writes into it.
#pragma once

#include "buffer.hpp"

#include <cstring>
#include <type_traits>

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

// Starts the output with the buffer in its own block and no stage.
inline void host_buffinit(lua_State *L, HostOutput *o) {
  o->slots = host_buffer_init(L, &o->b);
  o->stage = nullptr;
}

constexpr size_t HOST_STAGE_KEEP = size_t(4) << 20;   // the most a state keeps between calls
constexpr size_t HOST_STAGE_FLOOR = size_t(64) << 10;  // a kept block is not shrunk below this
constexpr size_t HOST_MAX_BLOCK = size_t(64) << 20;    // the block grows in place, by at most this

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
    lua_insert(B->L, -host_buffer_slots(B, o->slots) - 1);  // below the buffer's slots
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
      host_buffer_drop(B, o->slots);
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

// Writes straight into the host buffer's block. The blocks asked for fit
// the output still expected: its worst case when that is small, so a short
// chunk fits the buffer's own space and allocates nothing, or else its
// typical size, so a big chunk costs one allocation instead of a run of
// regrowths; past the estimate, each block is as large as all before.
// commit() hands the written bytes to the buffer and must run before any
// other buffer call.
struct Writer {
  // Room past the typical size for what the steps add after a run (a final
  // group, a held blank): without it the whole output would be copied into
  // a larger block for the last few bytes.
  static constexpr size_t SLACK = 64;
  luaL_Buffer *b;
  char *base;
  char *p;
  char *end;
  size_t expected;
  size_t done;

  Writer(luaL_Buffer *buf, size_t typical, size_t worst)
      : b(buf), base(nullptr), p(nullptr), end(nullptr), expected(worst <= HOST_BLOCK ? worst : typical + SLACK),
        done(0) {}
  // Guarantees n free bytes; n <= HOST_BLOCK.
  void reserve(size_t n) {
    if (static_cast<size_t>(end - p) < n) {
      commit();
      size_t want = expected > done ? expected - done : done;
      if (want > HOST_MAX_BLOCK) want = HOST_MAX_BLOCK;  // an estimate, not worth failing on
      if (want < n) want = n;
      size_t got = 0;
      base = p = host_prep(b, want, &got);
      end = p + got;
    }
  }
  // How many of the remaining units fit the block when each writes at most
  // `most` bytes: at least 1 while remaining > 0; most <= HOST_BLOCK.
  size_t span(size_t remaining, size_t most) {
    reserve(most);
    size_t n = static_cast<size_t>(end - p) / most;
    return n < remaining ? n : remaining;
  }
  // The block loop of every run, over units (bytes, or Base64 groups) that
  // write at most `most` bytes each: body(i, stop, o) works from unit i
  // while i < stop, writing at o, moves both on, and returns false to leave
  // the units from i to the steps. The body writes through a local o
  // (stores through char* would otherwise force reloads of the member p).
  // Returns the units taken; commit() is the caller's.
  template <class Body>
  size_t blocks(size_t units, size_t most, Body &&body) {
    size_t i = 0;
    for (bool more = true; more && i < units;) {
      size_t stop = i + span(units - i, most);
      char *o = p;
      more = body(i, stop, o);
      p = o;
    }
    return i;
  }
  void commit() {
    if (base == nullptr) return;
    size_t n = static_cast<size_t>(p - base);
    host_commit(b, n);
    done += n;
    base = p = end = nullptr;
  }
  size_t room(const char *o) const { return static_cast<size_t>(end - o); }
};
static_assert(std::is_trivially_destructible_v<Writer>);
