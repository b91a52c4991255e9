#pragma once

#include <atomic>
#include <string>
#include <utility>
#include <vector>

// The node's figures as a Prometheus text file, for a node exporter's textfile directory. Nothing
// serves them over the network; the file is replaced whole after every tick, so a reader never
// sees half of it.
namespace mhaven::status {

struct Metric {
  std::string name;  // after the "mhavennode_" prefix
  std::string help;
  bool counter = false;  // only grows while the process lives; otherwise a gauge
  double value = 0;
  // Label names and values of the one sample, in this order; none for most figures.
  std::vector<std::pair<std::string, std::string>> labels = {};
};

// HELP and TYPE lines, then the sample, for each metric in the given order.
std::string RenderMetrics(const std::vector<Metric>& metrics);

// The writer of one process's metrics file.
class MetricsWriter {
 public:
  // Atomically replaces `path` (mode 0644) with the rendered metrics. Never fails: the first
  // problem is logged, later ones are not.
  void Write(const std::string& path, const std::vector<Metric>& metrics);

 private:
  // A missing textfile directory would otherwise repeat the same line every tick.
  std::atomic<bool> warningArmed_{true};
};

}  // namespace mhaven::status
