// Which sanitizer build the emulator's tests run in.
#pragma once

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif

// The sanitizer builds check (and count) every kernel access through their access callbacks.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kAccessesChecked = true;
#else
inline constexpr bool kAccessesChecked = false;
#endif
