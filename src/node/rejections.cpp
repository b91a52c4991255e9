/*
 * Counts every rejection in the metrics, but logs only the first kRejectionAlertCap alerts of a
 * batch. A Batch sets and clears the inBatch_ and batchCount_ it shares with Rejections, and only
 * the outermost one writes a summary.
 */
#include "node/rejections.h"

#include <utility>

#include <fmt/format.h>

#include "common/format.h"
#include "logging/logging.h"
#include "node/metrics.h"

namespace mhaven::node {

Rejections::Batch::Batch(Rejections& r, std::string_view what)
    : r_(r), what_(what), outer_(!r.inBatch_) {
  // An inner batch finds inBatch_ set and leaves the count running.
  if (outer_) {
    r_.inBatch_ = true;
    r_.batchCount_ = 0;
  }
}

Rejections::Batch::~Batch() {
  if (!outer_) {
    return;
  }
  r_.inBatch_ = false;
  // For example, 150 rejections log 100 alerts and then one summary with rejected=150.
  if (r_.batchCount_ > kRejectionAlertCap) {
    logging::Printf(
        "[alert] event=zone_rejected_summary scope={} rejected={} logged={} \u2014 the rest were "
        "counted, not logged one by one",
        what_, r_.batchCount_, kRejectionAlertCap);
  }
  r_.batchCount_ = 0;
}

void Rejections::Record(std::string_view stage, std::string_view serverRef,
                        std::string_view zone, std::string_view reason, const Error& err) {
  const NodeMetrics& m = Metrics();
  m.rejectedZonesTotal.Add(1);
  if (stage == "change") {
    m.rejectedZonesChangeTotal.Add(1);
  } else if (stage == "commit") {
    m.rejectedZonesCommitTotal.Add(1);
  }
  // Outside any batch, every rejection is logged. The metrics above are counted even when the
  // alert is dropped.
  if (inBatch_ && ++batchCount_ > kRejectionAlertCap) {
    return;
  }
  std::string line =
      fmt::format("[alert] event=zone_rejected stage={} reason={} server={} zone={} err={}", stage,
                  reason, Quote(serverRef), Quote(zone), Quote(err.message()));
  logging::Print(line);
  if (collect_ != nullptr) {
    collect_->push_back(std::move(line));
  }
}

}  // namespace mhaven::node
