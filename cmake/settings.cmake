# Build-time settings compiled into the binary. Packagers and test rigs override them with -D.
# The production defaults below must stay as they are; a test build points the probe at loopback.
set(TOVRA_DEFAULT_CHANNEL_ID "0" CACHE STRING "Default of -s (channel id)")
set(TOVRA_OLD_EQUIPMENT "true" CACHE STRING "Legacy default directories: set when exactly \"true\" or \"1\"")
# Placeholder under the reserved .invalid domain until a deployment sets its own server, so that an
# unconfigured build never talks to a stranger's server.
set(TOVRA_DEFAULT_DOMAIN "https://manifest.tovra.invalid" CACHE STRING "Default manifest server base URL (no trailing slash)")
set(TOVRA_PROBE_SITES "www.baidu.com;www.qq.com;www.taobao.com;www.163.com;www.aliyun.com" CACHE STRING "Five host names the connectivity probe connects to")
set(TOVRA_PROBE_RESOLVERS "223.5.5.5:53;119.29.29.29:53;114.114.114.114:53" CACHE STRING "Three DNS resolvers (ip:port) of the connectivity probe")
set(TOVRA_PROBE_PORT "80" CACHE STRING "TCP port the connectivity probe connects to")
set(TOVRA_GUARD_SCHEDULE "@every 300s" CACHE STRING "Schedule of the guard check")
set(TOVRA_CLEANUP_SCHEDULE "@every 1h" CACHE STRING "Schedule of the retry-record clean-up")
# A link that breaks mid-transfer is picked up where it broke, this many times within one download attempt.
set(TOVRA_DOWNLOAD_CONTINUATIONS "8" CACHE STRING "Continuations of one broken download before the attempt fails")
# A new release of a guarded app must keep running this long, else the previous release is put back.
set(TOVRA_APP_TRIAL "30" CACHE STRING "Seconds a new release of a guarded app runs on trial before it is kept")
set(TOVRA_SELF_UPDATE_TRIAL_TIMEOUT "120" CACHE STRING "Seconds a new version's trial run has to become healthy before it is rolled back")
# A download whose manifest entry gives no "size" is stopped once it passes this many bytes, so that a
# server sending without end cannot fill the disk.
set(TOVRA_MAX_DOWNLOAD_SIZE "2147483648" CACHE STRING "Bytes a download may reach when its entry gives no size (2 GiB)")
# No download may leave less than this free on the file system it writes to: the other apps of the
# device, and the agent's own log and state files, need room too.
set(TOVRA_FREE_SPACE_RESERVE "67108864" CACHE STRING "Bytes every download leaves free on its file system (64 MiB)")
# Default of -trust-dir: the directory of the trusted release keys. Empty: none, manifests need no
# signatures. The package's build points it at /etc/tovra/trust.
set(TOVRA_TRUST_DIR "" CACHE STRING "Default directory of the trusted release keys (-trust-dir); empty: none")
# A binary patch rebuilds a file from the installed one; this bounds both the installed file it may
# take as reference and the window its frame declares, so that no patch makes the agent map or keep
# more than this.
set(TOVRA_PATCH_MAX_WINDOW "536870912" CACHE STRING "Largest reference and window of a binary patch (512 MiB)")
# Bytes a second every download may average at most (files, patches, self-update); 0: no cap.
set(TOVRA_MAX_DOWNLOAD_RATE "0" CACHE STRING "Default of -max-rate: download rate cap in bytes a second, 0 for none")
set(TOVRA_SELF_UPDATE_BUDGET "2" CACHE STRING "Self-updates allowed within the budget window; past it the plugin's own entry waits")
set(TOVRA_SELF_UPDATE_BUDGET_WINDOW "1800" CACHE STRING "Seconds of the self-update budget's sliding window")
set(TOVRA_SELF_UPDATE_COMMIT_PERIOD "600" CACHE STRING "Seconds a new version must run before its backup is dropped; its third start before that rolls it back")
# Fleet pacing. Empty/0: one synchronisation at start-up only, at once, as a single device expects.
set(TOVRA_SYNC_SCHEDULE "" CACHE STRING "Default of -sync-every: interval of the periodic synchronisation (\"1h\"); empty: none")
set(TOVRA_START_JITTER "0" CACHE STRING "Default of -start-jitter: bound of the random delay before the first synchronisation (\"30s\")")
set(TOVRA_API_LISTEN "" CACHE STRING "Default of -api-listen: the local API's one listening address; empty: every address")
# The clock floor starts at the build's time: a device clock below it is certainly wrong. Taken from
# SOURCE_DATE_EPOCH (reproducible builds), else from the last commit, so that the same sources give
# the same binary.
if(NOT DEFINED TOVRA_BUILD_TIME)
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(tovra_build_time "$ENV{SOURCE_DATE_EPOCH}")
  else()
    execute_process(COMMAND git -C ${CMAKE_SOURCE_DIR} log -1 --format=%ct
                    OUTPUT_VARIABLE tovra_build_time OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0 OR tovra_build_time STREQUAL "")
      string(TIMESTAMP tovra_build_time "%s" UTC)
    endif()
  endif()
  set(TOVRA_BUILD_TIME "${tovra_build_time}" CACHE STRING "Seconds since 1970 (UTC) of the build: the lowest clock the agent trusts")
endif()

function(tovra_cxx_string_list out)
  set(items "")
  foreach(item IN LISTS ARGN)
    string(APPEND items "\"${item}\", ")
  endforeach()
  set(${out} "${items}" PARENT_SCOPE)
endfunction()
tovra_cxx_string_list(TOVRA_PROBE_SITES_CXX ${TOVRA_PROBE_SITES})
tovra_cxx_string_list(TOVRA_PROBE_RESOLVERS_CXX ${TOVRA_PROBE_RESOLVERS})
configure_file(${CMAKE_SOURCE_DIR}/cmake/build_settings.h.in ${CMAKE_BINARY_DIR}/generated/build_settings.h @ONLY)
