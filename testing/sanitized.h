// Whether this build runs under a sanitizer (GCC and clang say so differently).
#pragma once

namespace tw::testbed {

// AddressSanitizer.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

// ThreadSanitizer, which slows the code several times over.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitized = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kThreadSanitized = true;
#else
inline constexpr bool kThreadSanitized = false;
#endif
#else
inline constexpr bool kThreadSanitized = false;
#endif

// Why a test that uses up the process's descriptors cannot run under the sanitizers: their runtime
// needs descriptors of its own (a pipe to probe memory) and reports false faults without them.
inline constexpr const char* kNeedsFreeDescriptors =
    "uses up every descriptor, which the sanitizers' runtime needs for itself; runs in the plain build";

}  // namespace tw::testbed
