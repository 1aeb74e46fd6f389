// Whether this build runs under a sanitizer (GCC and clang say so differently).
#pragma once

#if defined(__has_feature)
#define TW_HAS_FEATURE(x) __has_feature(x)
#else
#define TW_HAS_FEATURE(x) 0
#endif

namespace tw::testbed {

// AddressSanitizer.
#if defined(__SANITIZE_ADDRESS__) || TW_HAS_FEATURE(address_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// ThreadSanitizer, which slows the code several times over.
#if defined(__SANITIZE_THREAD__) || TW_HAS_FEATURE(thread_sanitizer)
inline constexpr bool kThreadSanitized = true;
#else
inline constexpr bool kThreadSanitized = false;
#endif

// Why a test that uses up the process's descriptors cannot run under the sanitizers: their runtime
// needs descriptors of its own (a pipe to probe memory) and reports false faults without them.
inline constexpr const char* kNeedsFreeDescriptors =
    "uses up every descriptor, which the sanitizers' runtime needs for itself; runs in the plain build";

}  // namespace tw::testbed
