#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace mhaven::node {

// Rejection alerts logged one by one per full load, exclusion list or change feed; the rest are
// counted and summed up in one line.
inline constexpr std::int64_t kRejectionAlertCap = 100;

// The zones the node refuses: each is counted in the metrics and raised as an alert, and a
// controller answer of a few megabytes, which can hold hundreds of thousands of bad names, does
// not flood the log.
class Rejections {
 public:
  // Counts the rejection at `stage` ("change" or "commit") and logs its alert, unless the batch
  // in progress has logged its share.
  void Record(std::string_view stage, std::string_view serverRef, std::string_view zone,
              std::string_view reason, const Error& err);
  // Also appends each logged alert line to `lines`; null stops it. Not owned.
  void CollectInto(std::vector<std::string>* lines) { collect_ = lines; }

  // One load, exclusion list or change feed, for the cap on alerts. Batches do not nest: an
  // inner one joins the outer.
  class Batch {
   public:
    Batch(Rejections& r, std::string_view what);
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

   private:
    Rejections& r_;
    std::string_view what_;
    bool outer_;
  };

 private:
  bool inBatch_ = false;
  std::int64_t batchCount_ = 0;
  std::vector<std::string>* collect_ = nullptr;
};

}  // namespace mhaven::node
