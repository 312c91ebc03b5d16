# Initial cache for test and demo builds (cmake -C cmake/loopback.cmake): the connectivity probe asks
# a DNS responder on loopback and connects to a loopback port, and the jobs run often. Never use the
# production defaults on machines that must not reach public addresses.
set(TOVRA_PROBE_SITES "probe.tovra.test;probe.tovra.test;probe.tovra.test;probe.tovra.test;probe.tovra.test" CACHE STRING "")
set(TOVRA_PROBE_RESOLVERS "127.0.0.1:15353;127.0.0.1:15353;127.0.0.1:15353" CACHE STRING "")
set(TOVRA_PROBE_PORT "18080" CACHE STRING "")
set(TOVRA_GUARD_SCHEDULE "@every 10s" CACHE STRING "")
set(TOVRA_CLEANUP_SCHEDULE "@every 1m" CACHE STRING "")
set(TOVRA_SELF_UPDATE_TRIAL_TIMEOUT "20" CACHE STRING "")
set(TOVRA_APP_TRIAL "10" CACHE STRING "")
set(TOVRA_SELF_UPDATE_COMMIT_PERIOD "30" CACHE STRING "")
