// The loop that qp's, unqp's, eol's and dot's runs share inside each block
// of Writer::blocks: the kernel first, then the copy of the bytes that
// pass unchanged, then the rule at the byte that stopped the copy.
#pragma once

#include <cstddef>

// From unit i to stop, writing at o: kernel(i, o) returns the input it
// consumed (none where there is no kernel or it has no whole block to
// take), copy(i, o) the bytes it copied as they stand, and rule(i, o)
// settles what stands at i, or returns false to leave the units from i to
// the steps. Each moves o past what it wrote; rule moves i too. Returns
// what the block body of Writer::blocks returns.
template <class Kernel, class Copy, class Rule>
inline bool kernel_copy_rule(size_t &i, size_t stop, char *&o, Kernel kernel, Copy copy, Rule rule) {
  while (i < stop) {
    i += kernel(i, o);
    if (i >= stop) break;
    i += copy(i, o);
    if (i == stop) break;
    if (!rule(i, o)) return false;
  }
  return true;
}
