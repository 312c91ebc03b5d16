# glibc extensions the agent uses where the C library has them, each with a portable path for the C
# libraries that lack them (Android's bionic). The checks pick the path; TOVRA_PORTABLE_LIBC=ON
# takes the portable paths on glibc too, so that a Linux build can test what an Android build runs.
#   posix_spawn_file_actions_addclosefrom_np, posix_spawn_file_actions_addchdir_np:
#     without them the launcher sets the child up itself between fork and exec
#   malloc_trim: without it freed memory goes back to the system at the allocator's own pace
include(CheckCXXSymbolExists)
option(TOVRA_PORTABLE_LIBC "Use the portable paths instead of glibc's extensions" OFF)
set(TOVRA_LIBC_DEFINITIONS "")
if(NOT TOVRA_PORTABLE_LIBC)
  check_cxx_symbol_exists(posix_spawn_file_actions_addclosefrom_np spawn.h TOVRA_HAVE_SPAWN_CLOSEFROM)
  check_cxx_symbol_exists(posix_spawn_file_actions_addchdir_np spawn.h TOVRA_HAVE_SPAWN_CHDIR)
  check_cxx_symbol_exists(malloc_trim malloc.h TOVRA_HAVE_MALLOC_TRIM)
  if(TOVRA_HAVE_SPAWN_CLOSEFROM AND TOVRA_HAVE_SPAWN_CHDIR)
    list(APPEND TOVRA_LIBC_DEFINITIONS TOVRA_HAVE_SPAWN_FILE_ACTIONS_NP=1)
  endif()
  if(TOVRA_HAVE_MALLOC_TRIM)
    list(APPEND TOVRA_LIBC_DEFINITIONS TOVRA_HAVE_MALLOC_TRIM=1)
  endif()
endif()
message(STATUS "glibc extensions in use: ${TOVRA_LIBC_DEFINITIONS}")
