#pragma once

// Silencers for false warnings of a particular compiler, each naming the compiler's bug. They wrap
// only the statement that triggers the warning; drop one once no supported compiler has the bug.

// g++ 12 at -O2 reports an overlapping memcpy inside std::string when a short literal is assigned to
// a string or put in front of one (GCC bugs 105329 and 105651); source and target never overlap.
#if defined(__GNUC__) && !defined(__clang__)
#define TOVRA_GCC_BUG_105329_BEGIN _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wrestrict\"")
#define TOVRA_GCC_BUG_105329_END _Pragma("GCC diagnostic pop")
#else
#define TOVRA_GCC_BUG_105329_BEGIN
#define TOVRA_GCC_BUG_105329_END
#endif
