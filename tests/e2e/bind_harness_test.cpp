#include "support/bind_harness.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/private_ns.h"
#include "support/temp_dir.h"

namespace mhaven::testing {
namespace {

using namespace std::chrono_literals;

// The harness itself: the secondary follows a hand-written zones file to one primary, then to
// the other when told to reconfigure and retransfer, as the daemon will make it do.
TEST(BindHarness, SecondaryFollowsTheZonesFileFromOnePrimaryToTheOther) {
  if (!InPrivateNamespaces()) {
    GTEST_SKIP() << "needs root for private namespaces";
  }
  TempDir tmp;
  auto bind = BindHarness::Start(tmp.path());
  ASSERT_TRUE(bind.has_value()) << bind.error().message();

  // The primaries tell themselves apart; the secondary serves nothing yet.
  EXPECT_EQ(Dig(kPrimary2, "TXT", "a.test"), PrimaryTxt(kPrimary2));
  EXPECT_EQ(Dig(kPrimary3, "TXT", "a.test"), PrimaryTxt(kPrimary3));
  EXPECT_EQ(Dig(kSecondary, "SOA", "a.test"), "");

  WriteFile(std::string(kZonesFile), bind->Render("a.test", kPrimary2));
  ASSERT_TRUE(Rndc({"reconfig"}).has_value());
  EXPECT_EQ(WaitForAnswer("a.test", "TXT", PrimaryTxt(kPrimary2), 10s), PrimaryTxt(kPrimary2))
      << bind->SecondaryLog();

  // A new master alone changes nothing while the zone's refresh timer runs (a day): the
  // retransfer is what moves it.
  WriteFile(std::string(kZonesFile), bind->Render("a.test", kPrimary3));
  ASSERT_TRUE(Rndc({"reconfig"}).has_value());
  ASSERT_TRUE(Rndc({"retransfer", "a.test"}).has_value());
  EXPECT_EQ(WaitForAnswer("a.test", "TXT", PrimaryTxt(kPrimary3), 10s), PrimaryTxt(kPrimary3))
      << bind->SecondaryLog();
  EXPECT_EQ(Dig(kSecondary, "A", "www.a.test"), "192.0.2.3");

  // A zone dropped from the file is no longer served after reconfig.
  WriteFile(std::string(kZonesFile), "");
  ASSERT_TRUE(Rndc({"reconfig"}).has_value());
  EXPECT_EQ(WaitForAnswer("a.test", "SOA", "", 10s), "");

  bind->Stop();
  EXPECT_EQ(Dig(kPrimary2, "TXT", "a.test"), "");
}

TEST(BindHarness, RefusesToRunOutsideThePrivateNamespaces) {
  TempDir tmp;
  // Run the script with a marker that does not name this process's mount namespace.
  const char* old = std::getenv("MHAVEN_PRIVATE_NS");
  const std::string saved = old != nullptr ? old : "";
  ::setenv("MHAVEN_PRIVATE_NS", "mnt:[1]", 1);
  auto bind = BindHarness::Start(tmp.path());
  if (old != nullptr) {
    ::setenv("MHAVEN_PRIVATE_NS", saved.c_str(), 1);
  } else {
    ::unsetenv("MHAVEN_PRIVATE_NS");
  }
  ASSERT_FALSE(bind.has_value());
  EXPECT_NE(bind.error().message().find("refusing to run outside the private namespaces"), std::string::npos)
      << bind.error().message();
}

}  // namespace
}  // namespace mhaven::testing
