// What differs between the three qvn-voice builds, decided at compile time.
// Exactly one of QVN_BUILD_GRAPHICS, QVN_BUILD_AVX2, QVN_BUILD_COMPAT is set.
#pragma once

#if defined(QVN_BUILD_GRAPHICS) + defined(QVN_BUILD_AVX2) + defined(QVN_BUILD_COMPAT) != 1
#error "exactly one of QVN_BUILD_GRAPHICS, QVN_BUILD_AVX2, QVN_BUILD_COMPAT must be defined"
#endif

namespace qvn {

#if defined(QVN_BUILD_GRAPHICS)
inline constexpr bool kGraphicsBuild = true;
#else
inline constexpr bool kGraphicsBuild = false;
#endif

// The compatible build runs on any x86-64 processor, so it never refuses one.
#if defined(QVN_BUILD_COMPAT)
inline constexpr bool kProcessorCheck = false;
#else
inline constexpr bool kProcessorCheck = true;
#endif

// The same identifier in every build: the caller tells the builds apart by
// the rest of the version answer, not by this.
inline constexpr const char* kVersion = "e0eca9d-4728b9d7";
inline constexpr const char* kEngineName = "native";

}  // namespace qvn
