#include <gtest/gtest.h>

#include "bind/healthcheck.h"
#include "support/bind_harness.h"
#include "support/private_ns.h"
#include "support/temp_dir.h"

namespace mhaven::testing {
namespace {

// The health check with nothing stood in: a real secondary whose configuration sits in
// /etc/bind, real rndc, named-checkconf, pgrep and ping, and real DNS servers on port 53.
TEST(HealthCheck, AgainstARealSecondaryAndItsPrimaries) {
  if (!InPrivateNamespaces()) {
    GTEST_SKIP() << "needs root for private namespaces";
  }
  TempDir tmp;
  auto bind = BindHarness::Start(tmp.path());
  ASSERT_TRUE(bind.has_value()) << bind.error().message();

  config::Config cfg;
  cfg.ZoneFile = std::string(kZonesFile);
  cfg.ZoneTemplate = bind->Template();
  // 127.0.0.9 is loopback too, so it answers pings, but no server listens there.
  const std::vector<std::string> ips = {std::string(kPrimary2), std::string(kPrimary3), "127.0.0.9"};
  auto r = bind::RunNodeHealthCheck(bind::RealHostParts(), ips, cfg);
  const std::string text = r.String();
  EXPECT_TRUE(r.Healthy) << text;

  std::vector<std::string> checks;
  for (const auto& res : r.Results) {
    checks.push_back(res.Check);
  }
  const std::vector<std::string> all = {"named-running", "rndc-binary", "rndc-status", "zones-file",
                                        "zones-included", "slaves-dir", "zone-template", "named-checkconf"};
  EXPECT_EQ(checks, all) << text;
  EXPECT_NE(text.find("  ✓  rndc-status              rndc OK (BIND 9."), std::string::npos) << text;
  EXPECT_NE(text.find("  ✓  zones-included           /etc/bind/mhaven-zones.conf is included in /etc/bind/named.conf\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  ✓  slaves-dir               " + tmp.path() + "/secondary/slaves (exists, writable)\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  ✓  named-checkconf          syntax OK\n"), std::string::npos) << text;

  ASSERT_EQ(r.NodeConns.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(r.NodeConns[i].IP, ips[i]);
    EXPECT_TRUE(r.NodeConns[i].PingOK) << r.NodeConns[i].Summary;
    EXPECT_TRUE(r.NodeConns[i].TCP53OK) << r.NodeConns[i].Summary;
    EXPECT_TRUE(r.NodeConns[i].Summary.ends_with("  — Looking sharp — DNS port wide open")) << r.NodeConns[i].Summary;
  }
  EXPECT_TRUE(r.NodeConns[2].PingOK);
  EXPECT_FALSE(r.NodeConns[2].TCP53OK);
  EXPECT_TRUE(r.NodeConns[2].Summary.ends_with("  — Pings fine but port 53 is MIA — firewall ate it?"));

  // With BIND gone the same set-up reports the two checks that depend on a running server.
  bind->Stop();
  r = bind::RunNodeHealthCheck(bind::RealHostParts(), {}, cfg);
  EXPECT_FALSE(r.Healthy);
  ASSERT_GE(r.Results.size(), 3u);
  EXPECT_FALSE(r.Results[0].OK);
  EXPECT_EQ(r.Results[0].Message, "named/bind is NOT running — rndc reconfig/retransfer will fail");
  EXPECT_EQ(r.Results[2].Check, "rndc-status");
  EXPECT_FALSE(r.Results[2].OK);
  EXPECT_TRUE(r.Results[2].Message.starts_with("rndc status failed: rndc: "))
      << r.Results[2].Message;
  EXPECT_NE(r.String().find("  Master IPs: (none available — skipping master connectivity)\n"), std::string::npos);
}

}  // namespace
}  // namespace mhaven::testing
