// Whether this test build is instrumented by a sanitizer, and how much longer its waits may take.
#pragma once

namespace fx::test {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool sanitizedBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool sanitizedBuild = true;
#else
inline constexpr bool sanitizedBuild = false;
#endif
#else
inline constexpr bool sanitizedBuild = false;
#endif

// Upper bounds on how long the agent takes for work of its own (reading a 100 MB reply, say) are
// multiplied by this: instrumented code runs several times slower. Lower bounds stay as they are.
inline constexpr long long timeStretch = sanitizedBuild ? 4 : 1;

}  // namespace fx::test
