// A filter call's arguments: its string chunks and its numbers.
#pragma once

#include "compat.hpp"

#include <cmath>

// A string argument; present is false for a missing argument or nil.
struct Chunk {
  const unsigned char *data;
  size_t len;
  bool present;
};
inline Chunk read_chunk(lua_State *L, int arg) {
  size_t len = 0;
  const char *s = luaL_optlstring(L, arg, nullptr, &len);
  Chunk c;
  c.data = reinterpret_cast<const unsigned char *>(s);
  c.len = s != nullptr ? len : 0;
  c.present = s != nullptr;
  return c;
}

// Truncates toward zero; NaN gives 0 and out-of-range values saturate.
inline int32_t to_int32(lua_Number x) {
  double d = static_cast<double>(x);
  if (std::isnan(d)) return 0;
  if (d >= 2147483647.0) return INT32_MAX;
  if (d <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(d);  // in range: the cast truncates toward zero
}
