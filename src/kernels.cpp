// The kernel table the runs call through, filled once per process when the
// module is loaded: AVX2 kernels where the build has them and the machine
// runs them, otherwise word-at-a-time copiers and codec kernels that
// consume nothing, leaving the work to the runs' own scalar loops.
#include "kernels/kernels.hpp"
#include "kernels/avx2.hpp"

namespace {

size_t no_base64_encode(const unsigned char *, size_t, char *, size_t) { return 0; }
size_t no_base64_decode(const unsigned char *, size_t, char *, size_t, size_t *written) {
  *written = 0;
  return 0;
}
size_t no_qp_encode(const unsigned char *, size_t, const char *, size_t, char *, size_t, size_t *written) {
  *written = 0;
  return 0;
}
size_t no_qp_decode(const unsigned char *, size_t, char *, size_t, size_t *written) {
  *written = 0;
  return 0;
}

size_t no_wrap(const unsigned char *, size_t, size_t, int32_t *, int32_t, char *, size_t, size_t *written) {
  *written = 0;
  return 0;
}
size_t no_eol(const unsigned char *, size_t, int32_t *, const char *, size_t, char *, size_t, size_t *written) {
  *written = 0;
  return 0;
}
size_t no_dot(const unsigned char *, size_t, int32_t *, char *, size_t, size_t *written) {
  *written = 0;
  return 0;
}

Kernels choose_kernels() {
  Kernels k{};
  bool avx2 = false;
#if defined(MIME_AVX2_KERNELS)
  avx2 = simd_have_avx2();
#endif
  choose_run_copiers(avx2, k.copy);
  k.base64_encode = no_base64_encode;
  k.base64_decode = no_base64_decode;
  k.qp_encode = no_qp_encode;
  k.qp_decode = no_qp_decode;
  k.wrp = no_wrap;
  k.qpwrp = no_wrap;
  k.eol = no_eol;
  k.dot = no_dot;
#if defined(MIME_AVX2_KERNELS)
  if (avx2) {
    k.base64_encode = simd_base64_encode;
    k.base64_decode = simd_base64_decode;
    k.qp_encode = simd_qp_encode;
    k.qp_decode = simd_qp_decode;
    k.wrp = simd_wrp;
    k.qpwrp = simd_qpwrp;
    k.eol = simd_eol;
    k.dot = simd_dot;
  }
#endif
  return k;
}

}  // namespace

// Made while the module is loaded, before luaopen can run: every state and
// thread then only reads it.
const Kernels kernels = choose_kernels();
