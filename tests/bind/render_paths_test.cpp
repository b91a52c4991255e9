// The zones file must hold exactly the concatenation of render() per kept zone, whichever way
// the writer builds it: random templates (placeholders next to each other, split by other
// placeholders, doubled) and names (valid ones, and ones that could complete a placeholder).
#include <gtest/gtest.h>

#include <random>

#include "bind/writer.h"
#include "support/temp_dir.h"

namespace mhaven::bind {
namespace {

TEST(RenderPathsTest, FileIsTheConcatenationOfRender) {
  mhaven::testing::TempDir dir;
  const std::string rndc = dir.Join("rndc");
  mhaven::testing::WriteFile(rndc, "#!/bin/sh\nexit 0\n", 0755);
  const Validator acceptAll = [](const std::string&, std::size_t) { return Status{}; };

  const std::vector<std::string> bits = {
      "[%DOMAIN_NAME%]", "[%SERVER_IP%]", "zone \"", "\" { ", "[%", "%]", "SERVER_", "IP", "_",
      "\n", "x", "[%SERVER_[%DOMAIN_NAME%]IP%]", "[%DOMAIN_[%SERVER_IP%]NAME%]"};
  const std::vector<std::string> names = {"a.example", "_dmarc.example", "SERVER_IP", "IP%]",
                                          "[%", "x", "*.w.example", "_", "b-c.example"};
  std::mt19937 rng(11);
  for (int round = 0; round < 200; ++round) {
    std::string tmpl;
    const int len = 1 + static_cast<int>(rng() % 7);
    for (int i = 0; i < len; ++i) {
      tmpl += bits[rng() % bits.size()];
    }
    if (tmpl.find_first_not_of(" \n") == std::string::npos) {
      tmpl += "x";
    }
    std::vector<Zone> zones;
    std::string want;
    for (int i = 0; i < 6; ++i) {
      Zone z{names[rng() % names.size()] + std::to_string(i), i % 2 ? "10.0.0.1" : " 10.0.0.2"};
      if (rng() % 3 == 0) {
        z.Name = names[rng() % names.size()];
      }
      bool seen = false;
      for (const auto& other : zones) {
        seen |= other.Name == z.Name;
      }
      zones.push_back(z);
      if (!seen) {
        want += render(tmpl, z.Name, "10.0.0." + std::string(i % 2 ? "1" : "2"));
        if (!tmpl.ends_with('\n')) {
          want += '\n';
        }
      }
    }
    SCOPED_TRACE(tmpl);
    auto w = WriteZones(acceptAll, dir.Join("zones.conf"), tmpl, rndc, zones);
    ASSERT_TRUE(w.has_value()) << w.error().message();
    ASSERT_EQ(mhaven::testing::ReadFile(dir.Join("zones.conf")), want);
  }
}

}  // namespace
}  // namespace mhaven::bind
