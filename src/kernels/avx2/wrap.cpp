// AVX2 line wrapping kernels for wrp and qpwrp. The room left says which
// columns ahead a byte may take without a break; with masks of CR, LF and
// (qpwrp) "=" over the bytes, the first place where something else than a
// copy happens is one bit scan away. The bytes before it go out in 32-byte
// moves and that place is settled inline: a 76-column line costs a window
// of masks and a scan or two, and a window of whole CR LF lines that need
// no break goes out in one move. At line lengths past a window's width,
// the windows of CR LF lines (or none) meet one break at most, and run in
// a loop of their own: one move for a window, and a branch to a second
// move after the break for the few that break.
#include "../avx2.hpp"

#if defined(MIME_AVX2_KERNELS)
#include "begin.hpp"

namespace {

// The bits of a window from column k on: all for k <= 0, none for k >= 64
// (a 32-column block takes the low half).
inline uint64_t columns_from(int64_t k) { return k >= 64 ? 0 : ~uint64_t(0) << (k <= 0 ? 0 : k); }

// The column of a mask's last bit (the mask not 0): g++ widens the int
// of 63 ^ clz with one more instruction after the scan.
inline int64_t last_column(uint64_t m) {
#if defined(__clang__)
  return 63 ^ __builtin_clzll(m);
#else
  return __builtin_ia32_bsrdi(static_cast<long long>(m));
#endif
}

MIME_AVX2 inline uint32_t line_ends(__m256i v) {
  return static_cast<uint32_t>(_mm256_movemask_epi8(
      _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('\r')), _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\n')))));
}

// A window is 64 bytes, classified before any of it is settled, so that
// settling a line end or a break costs a few integer operations on the
// masks and not the latency of a load and a compare. It is worked on while
// 128 bytes of input are left from its start (the two moves of a run that
// starts at its last byte) and out has room for what it writes: at most 4
// bytes for each of up to 66 bytes it takes (a CR LF may reach 2 bytes
// past it), and the 64 bytes of a run's moves.
constexpr unsigned WINDOW = 64;
constexpr size_t WINDOW_MOST = 4 * (WINDOW + 2) + WINDOW;
// The 32-byte blocks of the end, with 32 bytes of input left: one move,
// and a break with its byte after the at most 31 bytes copied before it.
constexpr size_t BLOCK_MOST = 36;

// Inputs come from memory more often than not: each window asks for its
// bytes this far ahead (a hint never faults, past the input too).
constexpr size_t AHEAD = 2048;

// What a byte other than CR and LF needs left (see ../avx2.hpp).
template <bool QP>
constexpr int64_t NEED = QP ? 2 : 1;
constexpr int64_t NEED_EQ = 4;
// From this line length on, a line begun after a line end in a window
// cannot reach a break inside it: the earliest LF is at column 1, so the
// last column finds at least length - (WINDOW - 3) left, and an "=" there
// needs 4.
constexpr int32_t WHOLE_LINES = static_cast<int32_t>(WINDOW - 3 + NEED_EQ);
// From this line length on, a window meets at most one break, and only on
// the line it begins on: after a break at column p the next one needs at
// least length - 3 columns more, past the window's end.
constexpr int32_t ONE_BREAK_LINES = static_cast<int32_t>(WINDOW + 3);

// The break written before the byte that does not fit.
template <bool QP>
constexpr unsigned BREAK_LEN = QP ? 3 : 2;
template <bool QP>
inline void put_break(char *o) {
  if (QP) {
    std::memcpy(o, "=\r\n", 4);  // the pad is covered by what follows
  } else {
    std::memcpy(o, "\r\n", 2);
  }
}

// Settles the byte at s that stopped a copy, found with `room` left,
// writing at out + o: an LF, or a CR with an LF after it (when that is
// ours, with_next), writes CR LF, a lone CR nothing, any other byte a
// break and itself. Returns the input bytes taken: 2 for CR LF, else 1.
template <bool QP>
inline unsigned settle(const unsigned char *s, bool with_next, int64_t &room, int32_t length, char *out, size_t &o) {
  unsigned taken = 1;
  unsigned char c = s[0];
  if (c == '\r') {
    if (!with_next || s[1] != '\n') return 1;
    c = '\n', taken = 2;  // CR LF, the usual line end, at once
  }
  if (c == '\n') {
    out[o] = '\r';
    out[o + 1] = '\n';
    o += 2;
    room = length;
    return taken;
  }
  if (QP) out[o++] = '=';
  out[o] = '\r';
  out[o + 1] = '\n';
  out[o + 2] = static_cast<char>(c);
  o += 3;
  room = length > INT32_MIN ? int64_t(length) - 1 : length;  // as the step saturates
  return 1;
}

// The room at a window's column 0 above which nothing in it breaks: the
// last column keeps at least the 4 an "=" needs (wrp: the 1 any byte does).
template <bool QP>
constexpr int64_t ROOMY = static_cast<int64_t>(WINDOW) - 1 + (QP ? NEED_EQ : NEED<QP>);
// The least room at column 0 the windows of one break start from: an "="
// may break 2 columns before another byte would, and those columns are
// not below 0.
template <bool QP>
constexpr int64_t ROOM_LEAST = QP ? NEED_EQ - 1 : NEED<QP> - 1;
// The most bytes out a window of one break writes.
constexpr size_t ONE_BREAK_MOST = WINDOW + BREAK_LEN<true>;

// How many windows on a window's masks are made. qpwrp looks two ahead:
// mail text breaks in about one window in six, where no branch foresees
// it, and a branch foreseen wrong is set right sooner the more of what it
// waits on is made before it. Base64 lines break in every window or in
// none, and wrp ran slower looking two ahead.
template <bool QP>
constexpr size_t TURNS_AHEAD = QP ? 2 : 1;

// A window's bytes and masks, made turns ahead (the input holds the
// windows after it while one runs), so that the branch to a break, hard
// to foresee where lines run long, waits on no load of its own turn and
// is set right sooner when foreseen wrong. The LFs are looked for a byte on,
// so that every line end is a CR LF just when the two masks are the same,
// the LF of a CR in the last column too.
struct Looked {
  __m256i lo, hi;
  uint64_t cr, lf;
};
MIME_AVX2 inline Looked look(const unsigned char *w) {
  Looked l;
  l.lo = load32(w), l.hi = load32(w + 32);
  l.cr = equal_bits(l.lo, '\r') | uint64_t(equal_bits(l.hi, '\r')) << 32;
  l.lf = equal_bits(load32(w + 1), '\n') | uint64_t(equal_bits(load32(w + 33), '\n')) << 32;
  return l;
}

// One window of one_break_windows at w, looked at in l, while the one
// TURNS_AHEAD on is looked at in ahead: false, with nothing settled, when it
// holds a lone CR or LF.
template <bool QP>
MIME_AVX2 __attribute__((always_inline)) inline bool one_break_window(const Looked &l, Looked &ahead,
                                                                      const unsigned char *&w, char *&op,
                                                                      int64_t &r0, int32_t length) {
  _mm_prefetch(reinterpret_cast<const char *>(reinterpret_cast<uintptr_t>(w) + AHEAD), _MM_HINT_T0);
  ahead = look(w + TURNS_AHEAD<QP> * WINDOW);
  int64_t first_cr = static_cast<int64_t>(_tzcnt_u64(l.cr));  // 64 for none
  // (Out has room for the move whether the window is taken or not.)
  store32(op, l.lo);
  int64_t next = r0 - int64_t(WINDOW);
  // Most windows hold only CR LF line ends and end their first line
  // before the columns where it could break: then one move is all.
  // (Clamped at ROOMY, the room would find those columns past the window,
  // where no CR is: so it need not be clamped for this.)
  if (__builtin_expect((l.cr != l.lf) | (r0 - (QP ? NEED_EQ : NEED<QP>) + 1 < first_cr), 0)) {
    if (l.cr != l.lf) return false;  // a lone CR or LF
    int64_t room = r0 < ROOMY<QP> ? r0 : ROOMY<QP>;
    int64_t p = room - NEED<QP> + 1;  // the first column the room breaks at
    if (QP) {
      if (w[room - 2] == '=') p = room - 2;
      if (w[room - 3] == '=') p = room - 3;
    }
    if (p < first_cr) {
      // The move of the bytes from p covers the window's end when p is in
      // its second half; else the second half goes out after the break.
      store32(op + 32 + (p < 32 ? BREAK_LEN<QP> : 0), l.hi);
      char *brk = op + p;
      put_break<QP>(brk);
      store32(brk + BREAK_LEN<QP>, load32(w + p));
      op += BREAK_LEN<QP>;
      next = int64_t(length) - int64_t(WINDOW) + p;  // length - 1 left after the byte at p
    } else {
      store32(op + 32, l.hi);
    }
  } else {
    store32(op + 32, l.hi);
  }
  op += WINDOW;
  w += WINDOW;
  // r0 of the next window after a CR LF whose CR is at column q is
  // length - WINDOW + 2 + q: length left at column q + 2. (A branch, not a
  // select: most windows hold a line end, and then the room after them
  // does not wait on the room before.)
  if (__builtin_expect(l.cr != 0, 1))
    r0 = int64_t(length) - int64_t(WINDOW) + 2 + last_column(l.cr);
  else
    r0 = next;
  return true;
}

// The windows of at most one break, in a row while they come (see
// ONE_BREAK_LINES): every line end in them is a CR LF, which goes out as
// it came, so a window goes out as it came in but for at most one break,
// on the line it begins on, before its first CR. It breaks where the room
// does or up to 2 columns sooner at an "=": two bytes to look at, not a
// mask. The window's bytes are moved once, and, when it breaks, once more
// after the break. With r0 from ROOM_LEAST on those columns are in the
// window or the next one; above ROOMY, past the window, so the room is
// clamped there. A line end or a break leaves r0 at ROOM_LEAST or more; a
// window of neither leaves at least NEED - 1 (no column of it broke), and
// the bytes then looked at before the next window, in the last two
// columns of this one, hold no "=" (one there would have broken), so they
// change nothing.
// A CR in the last column goes out with the window, its LF being the
// next window's column 0, which at_last keeps below n: the next window
// takes it as the end of the CR LF, or, if this stops there, writes it
// and leaves it settled (from 1).
// Works while at <= at_last and o <= o_last; moves at, from, o and r0 on
// past the windows done (from is 0 before).
template <bool QP>
MIME_AVX2 __attribute__((noinline)) void one_break_windows(const unsigned char *in, size_t &at_io,
                                                           size_t at_last, unsigned &from, int64_t &r0_io,
                                                           int32_t length, char *out, size_t &o_io, size_t o_last) {
  const unsigned char *w = in + at_io;
  char *op = out + o_io;
  int64_t r0 = r0_io;
  // An LF in column 0 has no CR of ours before it (from is 0).
  if (w[0] == '\n') return;
  // Windows that fit in what is left of both, counted once.
  size_t windows = (at_last - at_io) / WINDOW + 1, most = (o_last - o_io) / ONE_BREAK_MOST + 1;
  if (most < windows) windows = most;
  const unsigned char *begin = w;
  // Two windows a turn, each looked at in the other's registers.
  Looked a = look(w), b, c;
  if (TURNS_AHEAD<QP> == 2) {
    b = look(w + WINDOW);
    for (; windows >= 3; windows -= 3) {
      if (!one_break_window<QP>(a, c, w, op, r0, length)) goto done;
      if (!one_break_window<QP>(b, a, w, op, r0, length)) goto done;
      if (!one_break_window<QP>(c, b, w, op, r0, length)) goto done;
    }
    if (windows != 0 && one_break_window<QP>(a, c, w, op, r0, length) && windows == 2)
      one_break_window<QP>(b, a, w, op, r0, length);
  } else {
    for (; windows >= 2; windows -= 2) {
      if (!one_break_window<QP>(a, b, w, op, r0, length)) goto done;
      if (!one_break_window<QP>(b, a, w, op, r0, length)) goto done;
    }
    if (windows != 0) one_break_window<QP>(a, b, w, op, r0, length);
  }
done:
  unsigned carry = w != begin && w[-1] == '\r';
  if (carry) *op++ = '\n';  // r0 is already length + 1, for column 1
  from = carry;
  at_io = static_cast<size_t>(w - in), o_io = static_cast<size_t>(op - out), r0_io = r0;
}

template <bool QP>
MIME_AVX2 size_t wrap(const unsigned char *in, size_t n, size_t len, int32_t *room_io, int32_t length, char *out,
                      size_t out_room, size_t *written) {
  size_t at = 0, o = 0;
  // In a window, r0 is the room at its column 0: column k finds r0 - k
  // left, and a byte there breaks the line once that is below its need.
  // After a line end or a break at column p, r0 is set so that the next
  // column finds the new room; a dropped CR gives its column back.
  int64_t r0 = *room_io;
  unsigned from = 0;  // columns of the window already settled: an LF taken with a CR before it
  while (n - at >= WINDOW && len - at >= 2 * WINDOW && out_room - o >= WINDOW_MOST) {
    if (length >= ONE_BREAK_LINES && from == 0 && r0 >= ROOM_LEAST<QP> && n - at > WINDOW &&
        len - at > (TURNS_AHEAD<QP> + 1) * WINDOW) {
      // The last window's LF may be the next one's column 0, and the turn
      // ahead looks at that window and the byte after it.
      size_t ahead_last = len - (TURNS_AHEAD<QP> + 1) * WINDOW - 1;
      size_t at_last = n - WINDOW - 1 < ahead_last ? n - WINDOW - 1 : ahead_last;
      one_break_windows<QP>(in, at, at_last, from, r0, length, out, o, out_room - WINDOW_MOST);
      if (!(n - at >= WINDOW && len - at >= 2 * WINDOW && out_room - o >= WINDOW_MOST)) break;
    }
    const unsigned char *w = in + at;
    _mm_prefetch(reinterpret_cast<const char *>(reinterpret_cast<uintptr_t>(w) + AHEAD), _MM_HINT_T0);
    __m256i lo = load32(w), hi = load32(w + 32);
    uint64_t crs = equal_bits(lo, '\r') | uint64_t(equal_bits(hi, '\r')) << 32;
    uint64_t lfs = equal_bits(lo, '\n') | uint64_t(equal_bits(hi, '\n')) << 32;
    uint64_t ends = crs | lfs;
    uint64_t eqs = QP ? equal_bits(lo, '=') | uint64_t(equal_bits(hi, '=')) << 32 : 0;
    if (length >= WHOLE_LINES) {
      // Most windows of mail text hold a line end or two, each a CR LF,
      // on lines that need no break: then, once its first line fits, the
      // window goes out as it came in. The room after it comes from its
      // last LF alone, not from the room before it, so windows in a row
      // need not wait on each other. (A CR in the last column waits for
      // its LF, in the next window.)
      uint64_t live = columns_from(from);
      uint64_t cr = crs & live;
      if (cr != 0 && (lfs & live) == cr << 1 && (cr >> 63) == 0) {
        uint64_t tight = columns_from(r0 - NEED<QP> + 1);
        if (QP) tight |= eqs & columns_from(r0 - NEED_EQ + 1);
        if ((tight & live & ~columns_from(static_cast<unsigned>(__builtin_ctzll(cr)))) == 0) {
          store32(out + o, load32(w + from));
          store32(out + o + 32, load32(w + from + 32));
          o += WINDOW - from;
          r0 = int64_t(length) + (WINDOW - __builtin_clzll(lfs));  // length left past the last LF
          from = WINDOW;
        }
      }
    }
    while (from < WINDOW) {
      uint64_t stops = ends | columns_from(r0 - NEED<QP> + 1);
      if (QP) stops |= eqs & columns_from(r0 - NEED_EQ + 1);
      stops &= columns_from(from);
      store32(out + o, load32(w + from));
      store32(out + o + 32, load32(w + from + 32));
      if (stops == 0) {
        o += WINDOW - from;
        from = WINDOW;
        break;
      }
      unsigned p = static_cast<unsigned>(__builtin_ctzll(stops));
      o += p - from;
      int64_t room = r0 - p;
      from = p + settle<QP>(w + p, at + p + 1 < n, room, length, out, o);
      r0 = room + from;
    }
    from -= WINDOW;
    r0 -= WINDOW;
    at += WINDOW;
  }
  size_t i = at + from;
  int64_t room = r0 - from;
  // The end, 32 bytes at a time while they can be loaded; each line end or
  // break starts the next block after it. Bytes from n on are not ours.
  while (i < n && len - i >= 32 && out_room - o >= BLOCK_MOST) {
    __m256i v = load32(in + i);
    store32(out + o, v);
    uint64_t stops = line_ends(v) | columns_from(room - NEED<QP> + 1) | columns_from(static_cast<int64_t>(n - i));
    if (QP) stops |= equal_bits(v, '=') & columns_from(room - NEED_EQ + 1);
    stops &= 0xffffffffu;
    if (stops == 0) {
      i += 32;
      o += 32;
      room -= 32;
      continue;
    }
    unsigned p = static_cast<unsigned>(__builtin_ctzll(stops));
    i += p;
    o += p;
    room -= p;
    if (i == n) break;
    i += settle<QP>(in + i, i + 1 < n, room, length, out, o);
  }
  *room_io = static_cast<int32_t>(room);
  *written = o;
  return i;
}

}  // namespace

size_t simd_wrp(const unsigned char *in, size_t n, size_t len, int32_t *room, int32_t length, char *out,
                size_t out_room, size_t *written) {
  return wrap<false>(in, n, len, room, length, out, out_room, written);
}

size_t simd_qpwrp(const unsigned char *in, size_t n, size_t len, int32_t *room, int32_t length, char *out,
                  size_t out_room, size_t *written) {
  return wrap<true>(in, n, len, room, length, out, out_room, written);
}

#endif
