// The connectivity probe against a real DNS responder and real TCP listeners on loopback.
#include "utils/s_sys/network.h"

#include <gtest/gtest.h>

#include <thread>

#include "loopback_probe.h"

namespace {

using loopback::DnsResponder;
using loopback::TcpAcceptor;
using std::chrono::milliseconds;

// The acceptor counts on its own thread; give it a moment to catch up with the probe.
int AcceptedSoon(const TcpAcceptor& site, int want) {
  // Polls at most 100 times at 20 ms, so a missing connection costs about two seconds before the
  // caller's comparison fails.
  for (int i = 0; i < 100 && site.accepted() < want; ++i) std::this_thread::sleep_for(milliseconds(20));
  return site.accepted();
}

TEST(Probe, ResolvesThroughChosenResolverAndConnects) {
  // Port 0 lets the system pick a free port, which is read back with port().
  TcpAcceptor site("127.0.0.1", 0);
  // Names under .test are reserved, so the address can only come from this responder.
  DnsResponder dns("127.0.0.1", 0, {.a = {"127.0.0.1"}});
  ASSERT_TRUE(site.ok() && dns.ok());
  EXPECT_TRUE(
      utils::s_sys::ProbeSite("probe.example.test", dns.address(), std::to_string(site.port()), milliseconds(2000)));
  EXPECT_GE(dns.queries(), 1);
  EXPECT_EQ(AcceptedSoon(site, 1), 1);
}

TEST(Probe, IPv6OnlyAnswerIsProbedInBrackets) {
  TcpAcceptor site("::1", 0);
  if (!site.ok()) GTEST_SKIP() << "no IPv6 loopback here";
  // The resolver itself is still reached over IPv4; only its answer is IPv6.
  DnsResponder dns("127.0.0.1", 0, {.a = {}, .aaaa = {"::1"}});
  EXPECT_TRUE(
      utils::s_sys::ProbeSite("v6only.example.test", dns.address(), std::to_string(site.port()), milliseconds(2000)));
  EXPECT_EQ(AcceptedSoon(site, 1), 1);
  // Without brackets the port's colon could not be told from those of the address.
  EXPECT_EQ(utils::s_sys::JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(utils::s_sys::JoinHostPort("127.0.0.1", "80"), "127.0.0.1:80");
}

TEST(Probe, RefusingAddressIsSkippedForTheNext) {
  TcpAcceptor site("127.0.0.1", 0);
  // 127.0.0.2 has nothing listening on that port: the connection is refused.
  DnsResponder dns("127.0.0.1", 0, {.a = {"127.0.0.2", "127.0.0.1"}});
  EXPECT_TRUE(
      utils::s_sys::ProbeSite("two.example.test", dns.address(), std::to_string(site.port()), milliseconds(2000)));
  EXPECT_EQ(AcceptedSoon(site, 1), 1);

  // With the listening address gone from the answer, nothing is left to connect to.
  DnsResponder refusingOnly("127.0.0.1", 0, {.a = {"127.0.0.2"}});
  EXPECT_FALSE(utils::s_sys::ProbeSite("one.example.test", refusingOnly.address(), std::to_string(site.port()),
                                       milliseconds(2000)));
}

TEST(Probe, NoAnswerMeansNo) {
  TcpAcceptor site("127.0.0.1", 0);
  DnsResponder empty("127.0.0.1", 0, {.a = {}});
  EXPECT_FALSE(
      utils::s_sys::ProbeSite("none.example.test", empty.address(), std::to_string(site.port()), milliseconds(1000)));
  EXPECT_EQ(site.accepted(), 0);
}

TEST(Probe, SilentResolverAnswersNoAfterAboutTheTimeLimit) {
  TcpAcceptor site("127.0.0.1", 0);
  DnsResponder silent("127.0.0.1", 0, {.silent = true});
  // The steady clock does not jump when the system time is adjusted.
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(
      utils::s_sys::ProbeSite("slow.example.test", silent.address(), std::to_string(site.port()), milliseconds(1000)));
  auto took = std::chrono::steady_clock::now() - start;
  // The bounds sit around the 1000 ms limit: a little slack below, and more above for a busy
  // machine.
  EXPECT_GE(took, milliseconds(900));
  EXPECT_LT(took, milliseconds(3000));
  // Shows that the resolver was really asked, so the failure comes from its silence.
  EXPECT_GE(silent.queries(), 1);
  EXPECT_EQ(site.accepted(), 0);  // the site is never tried without an answer
}

TEST(Probe, UnreachableResolverAnswersNoWithinTheLimit) {
  uint16_t freePort;
  {
    // The responder only serves to obtain a port number; it goes out of scope before the probe,
    // leaving no resolver there.
    DnsResponder probe("127.0.0.1", 0, {});
    freePort = probe.port();
  }
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(
      utils::s_sys::ProbeSite("x.example.test", "127.0.0.1:" + std::to_string(freePort), "9", milliseconds(1000)));
  // There is no lower bound, because a closed port may be reported at once.
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(3000));
}

}  // namespace
