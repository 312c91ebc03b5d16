# Compiler-specific flags. Included from the top-level CMakeLists before any target is defined.

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
    message(FATAL_ERROR "clang ${CMAKE_CXX_COMPILER_VERSION} cannot compile libstdc++ 12's <expected>; use clang++-16 or g++ 12")
  endif()
  # libstdc++ 12 declares std::expected only when __cpp_concepts >= 202002L. Clang 16 implements
  # what <expected> needs but still reports 201907L, so the macro is raised by hand.
  add_compile_options(-U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined)
endif()

# The locking the code declares (base/thread_annotations.h) is checked by clang alone; with
# TOVRA_WERROR a member read without its lock fails the build.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_options(-Wthread-safety)
endif()
