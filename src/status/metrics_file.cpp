#include "status/metrics_file.h"

#include <cmath>

#include <fmt/format.h>

#include "fileutil/atomic_write.h"
#include "logging/logging.h"

namespace mhaven::status {

namespace {

// Help texts are ours, but a backslash or a line feed would still break the format.
std::string escapeHelp(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// A label value is quoted: a backslash, a double quote or a line feed in it (a version string
// from a build) would end it early.
std::string escapeLabel(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string formatValue(double v) {
  if (std::isnan(v)) {
    return "NaN";
  }
  if (std::isinf(v)) {
    return v > 0 ? "+Inf" : "-Inf";
  }
  // Whole numbers (counts, Unix times) without a fraction or an exponent.
  if (v == std::trunc(v) && std::fabs(v) < 1e15) {
    return fmt::format("{}", static_cast<long long>(v));
  }
  return fmt::format("{}", v);
}

}  // namespace

std::string RenderMetrics(const std::vector<Metric>& metrics) {
  std::string out;
  for (const auto& m : metrics) {
    const std::string name = "mhavennode_" + m.name;
    std::string sample = name;
    if (!m.labels.empty()) {
      sample += '{';
      for (std::size_t i = 0; i < m.labels.size(); ++i) {
        sample += fmt::format("{}{}=\"{}\"", i == 0 ? "" : ",", m.labels[i].first,
                              escapeLabel(m.labels[i].second));
      }
      sample += '}';
    }
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n{} {}\n", name, escapeHelp(m.help), name,
                       m.counter ? "counter" : "gauge", sample, formatValue(m.value));
  }
  return out;
}

void MetricsWriter::Write(const std::string& path, const std::vector<Metric>& metrics) {
  if (auto written = fileutil::AtomicWriteWith(path, RenderMetrics(metrics), 0644, fileutil::Ownership::kKeep, 0, 0, nullptr);
      !written) {
    if (warningArmed_.exchange(false)) {
      logging::Printf("[status] cannot write metrics file {}: {} — metrics not updated", path,
                      written.error());
    }
  }
}

}  // namespace mhaven::status
