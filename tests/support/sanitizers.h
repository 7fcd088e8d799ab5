#pragma once

// Which sanitizer instruments this build, for tests whose measurements a sanitizer's runtime
// changes. GCC says so with __SANITIZE_*__, clang with __has_feature.
//   QV_TEST_ASAN, QV_TEST_TSAN: defined to 1 under AddressSanitizer or ThreadSanitizer.
//   QV_TEST_CLANG_TSAN: clang's ThreadSanitizer, whose static runtime defines operator new and
//   delete itself (a test cannot replace them).

#if defined(__SANITIZE_ADDRESS__)
#define QV_TEST_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define QV_TEST_TSAN 1
#endif
#if defined(__clang__) && defined(__has_feature)
#if __has_feature(address_sanitizer) && !defined(QV_TEST_ASAN)
#define QV_TEST_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#if !defined(QV_TEST_TSAN)
#define QV_TEST_TSAN 1
#endif
#define QV_TEST_CLANG_TSAN 1
#endif
#endif

namespace quorvane::test_support {

// Sanitizers keep shadow memory for every byte the code touches: resident sizes measure them,
// not the code.
#if defined(QV_TEST_ASAN) || defined(QV_TEST_TSAN)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

}  // namespace quorvane::test_support
