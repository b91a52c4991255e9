#include "bind/hybrid.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <span>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "bind/zones_file.h"
#include "common/fd.h"
#include "common/format.h"
#include "common/path.h"
#include "common/unicode.h"
#include "config/config.h"
#include "fileutil/atomic_write.h"
#include "logging/logging.h"
#include "zonevalidate/zonevalidate.h"

namespace mhaven::bind {

namespace {

using unicode::TrimSpace;

// Failures beyond this many in one commit are counted, not each logged.
constexpr std::size_t kFailureLines = 20;

class Shared : public BindControl {
 public:
  explicit Shared(std::shared_ptr<BindControl> control) : control_(std::move(control)) {}
  std::vector<ControlReply> Send(const std::vector<ControlCommand>& commands) override {
    return control_->Send(commands);
  }
  std::vector<ControlReply> SendUntilStopped(const std::vector<ControlCommand>& commands,
                                             std::stop_token stop) override {
    return control_->SendUntilStopped(commands, stop);
  }

 private:
  std::shared_ptr<BindControl> control_;
};

// The zones of a commit at some of its positions, in their order.
class Picked : public ZoneSource {
 public:
  Picked(const ZoneSource& all, std::vector<std::size_t> at) : all_(all), at_(std::move(at)) {}
  std::size_t size() const override { return at_.size(); }
  std::size_t read(std::size_t from, std::span<ZoneRef> out) const override {
    const std::size_t n = std::min(out.size(), at_.size() - std::min(from, at_.size()));
    for (std::size_t k = 0; k < n; ++k) {
      all_.read(at_[from + k], out.subspan(k, 1));
    }
    return n;
  }
  // Picked once per name.
  bool namesUnique() const override { return true; }

 private:
  const ZoneSource& all_;
  std::vector<std::size_t> at_;
};

// The zones of a commit that pass `keep`, picked by one pass over them all when they are first
// asked for: a commit that follows a list of changes needs them only for the base's rewrite,
// which comes after BIND's part, or for the engine's error paths.
class Filtered : public ZoneSource {
 public:
  Filtered(const ZoneSource& all, std::function<bool(std::string_view)> keep)
      : all_(all), keep_(std::move(keep)) {}
  std::size_t size() const override { return picked().size(); }
  std::size_t read(std::size_t from, std::span<ZoneRef> out) const override {
    return picked().read(from, out);
  }
  // Only a commit of unique names is ever filtered.
  bool namesUnique() const override { return true; }

 private:
  const Picked& picked() const {
    if (!picked_) {
      std::vector<std::size_t> at;
      ForEachZone(all_, [&](std::size_t i, const ZoneRef& z) {
        if (keep_(z.Name)) {
          at.push_back(i);
        }
      });
      picked_.emplace(all_, std::move(at));
    }
    return *picked_;
  }
  const ZoneSource& all_;
  std::function<bool(std::string_view)> keep_;
  mutable std::optional<Picked> picked_;
};

// A stale note would only send its commands again, so a failure to remove it is said, not fatal.
void removeNote(const std::string& zonesFile) {
  const std::string path = SentPath(zonesFile);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    logging::Printf("[hybrid] remove {}: {}", path, Error::Sys("unlink", path, errno));
  }
}

std::string firstNames(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return FormatList(std::span<const std::string>(names).first(std::min(names.size(), kFailureLines)));
}

}  // namespace

Result<ZonesFileContent> ReadHybridHoldings(const std::string& zonesFile, std::string_view tmpl,
                                            const std::function<Result<HeldZones>()>& readAdded) {
  auto base = ReadZonesFile(zonesFile, tmpl);
  if (!base) {
    return base;
  }
  auto ledger = ReadLedger(LedgerPath(zonesFile));
  if (!ledger || !*ledger || (*ledger)->empty()) {
    return base;
  }
  auto added = readAdded();
  if (!added) {
    logging::Printf("[hybrid] the zones added at run time are left out of the count of what BIND was given: {}",
                    added.error());
    return base;
  }
  StringSet inBase;
  for (const Zone& z : base->zones) {
    inBase.insert(z.Name);
  }
  for (const auto& name : **ledger) {
    if (auto it = added->find(name); it != added->end() && !inBase.contains(name)) {
      base->zones.push_back({name, it->second});
    }
  }
  return base;
}

std::string SentPath(const std::string& zonesFile) {
  return path::DirOf(zonesFile) + "/." + path::Base(zonesFile) + ".sent";
}

std::unique_ptr<BindControl> SharedControl(std::shared_ptr<BindControl> control) {
  return std::make_unique<Shared>(std::move(control));
}

std::chrono::nanoseconds BulkCosts::Adds(std::size_t adds, std::size_t held) const {
  // Each add makes the next one dearer: on average the batch holds half of itself more.
  const double perAdd = static_cast<double>(addBase.count()) +
                        static_cast<double>(addPerHeld.count()) *
                            (static_cast<double>(held) + static_cast<double>(adds) / 2);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(perAdd * static_cast<double>(adds)));
}

std::chrono::nanoseconds BulkCosts::BaseCommands(std::size_t commands, std::size_t base) const {
  return walkPerBaseZone * static_cast<std::int64_t>(commands) * static_cast<std::int64_t>(base) / 2;
}

std::string_view HybridActivation::Mode() const { return config::Config::kActivationHybrid; }

void HybridActivation::Resync() {
  deps_.engine->Resync();
  known_ = false;
}

bool HybridActivation::BindRestarted() {
  if (!deps_.engine->BindRestarted()) {
    return false;
  }
  known_ = false;
  restarted_ = true;
  return true;
}

std::vector<Zone> HybridActivation::baseInFileOrder() const {
  std::vector<Zone> zones;
  zones.reserve(base_.size());
  for (const auto& [name, z] : base_) {
    zones.push_back({name, z.ip});
  }
  // The order a commit writes: master address, then name.
  std::sort(zones.begin(), zones.end(),
            [](const Zone& a, const Zone& b) { return std::tie(a.IP, a.Name) < std::tie(b.IP, b.Name); });
  return zones;
}

Status HybridActivation::writeBaseOfMap(const Target& target) {
  const std::vector<Zone> zones = baseInFileOrder();
  auto written = deps_.writeBase(target, VectorSource(zones));
  if (!written) {
    return Fail(written.error());
  }
  return {};
}

Status HybridActivation::noteSent(const Target& target, const std::vector<std::string>& deletes,
                                  const std::vector<Zone>& moves) {
  std::string text =
      "# Commands sent to BIND for zones of the base before the base was rewritten; removed once it "
      "was.\n";
  for (const auto& name : deletes) {
    text += fmt::format("delzone {}\n", name);
  }
  for (const Zone& z : moves) {
    text += fmt::format("modzone {} {}\n", z.Name, z.IP);
  }
  // BIND keeps these changes of base zones in its memory only, so the note has to outlast the
  // daemon, not BIND: after a power cut BIND starts from the base as it is on disk.
  return fileutil::AtomicWriteWith(SentPath(target.zonesFile), text, 0600, fileutil::Ownership::kKeep, 0,
                                   0, {});
}

void HybridActivation::takeNoted(const Target& target) {
  const std::string path = SentPath(target.zonesFile);
  auto text = ReadFile(path, O_NOFOLLOW | O_NONBLOCK);
  if (!text) {
    if (text.error().sys_errno() != ENOENT) {
      logging::Printf("[hybrid] read {}: {}", path, text.error());
    }
    return;
  }
  std::size_t taken = 0;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = TrimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.empty() || line.starts_with('#')) {
      continue;
    }
    const auto sp = line.find(' ');
    const std::string_view verb = line.substr(0, sp);
    line = sp == std::string_view::npos ? std::string_view{} : TrimSpace(line.substr(sp + 1));
    const auto sp2 = line.find(' ');
    const auto name = zonevalidate::Normalize(line.substr(0, sp2));
    const std::string_view ip = sp2 == std::string_view::npos ? std::string_view{} : TrimSpace(line.substr(sp2 + 1));
    if (!name) {
      continue;
    }
    auto it = base_.find(*name);
    if (it == base_.end()) {
      continue;
    }
    if (verb == "delzone") {
      base_.erase(it);
      ++taken;
    } else if (verb == "modzone" && !ip.empty() && it->second.ip != ip) {
      it->second.ip = std::string(ip);
      ++taken;
    }
  }
  if (taken > 0) {
    stale_ = true;
    logging::Printf(
        "[hybrid] {} zones of {} had a delzone or modzone sent to BIND before the base recorded it "
        "(the daemon stopped in between): the base records them now and they are sent again",
        taken, target.zonesFile);
  } else {
    removeNote(target.zonesFile);
  }
}

Status HybridActivation::settle(const Target& target) {
  if (!stale_) {
    return {};
  }
  if (auto st = writeBaseOfMap(target); !st) {
    return st;
  }
  stale_ = false;
  // The accepted copy still has the base as it was: the catch-up sends the difference again.
  behind_ = true;
  removeNote(target.zonesFile);
  return {};
}

Status HybridActivation::start(const Target& target) {
  if (auto st = deps_.engine->ReadIfUnknown(); !st) {
    return st;
  }
  auto read = ReadZonesFile(target.zonesFile, target.tmpl);
  if (!read) {
    return Failf("read the base {}: {}", target.zonesFile, read.error());
  }
  base_.clear();
  base_.reserve(read->zones.size());
  for (auto& z : read->zones) {
    base_.try_emplace(std::move(z.Name), BaseZone{std::move(z.IP), 0});
  }
  if (!read->byTemplate) {
    // Its masters are unknown: the next commit writes it by the template and has BIND load it.
    reload_ = true;
  }
  takeNoted(target);
  // A zone in both places (the added zones of runtime mode, or an include put back by hand)
  // stops BIND at its next reconfig: it stays an added zone and leaves the base, now.
  std::vector<std::string> both;
  for (const auto& [name, z] : base_) {
    if (deps_.engine->Holds(name)) {
      both.push_back(name);
    }
  }
  if (!both.empty()) {
    for (const auto& name : both) {
      base_.erase(name);
    }
    if (auto st = writeBaseOfMap(target); !st) {
      return Failf("remove from the base the zones BIND's added-zone database holds: {}", st.error());
    }
    logging::Printf(
        "[hybrid][alert] {} zones were both in {} and in BIND's added-zone database: removed from "
        "the zones file, BIND keeps them as added zones: {}",
        both.size(), target.zonesFile, firstNames(both));
  }
  if (std::exchange(restarted_, false)) {
    // BIND just read the base as it is: there is nothing it may have missed.
    behind_ = false;
    if (auto st = KeepAsAccepted(target.zonesFile); !st && st.error().sys_errno() != ENOENT) {
      behind_ = true;
    }
  } else {
    behind_ = true;
  }
  known_ = true;
  return {};
}

Status HybridActivation::catchUp(const Target& target) {
  const std::string copy = AcceptedCopyPath(target.zonesFile);
  auto accepted = ReadZonesFile(copy, target.tmpl);
  if (!accepted) {
    return Failf("read {}: {}", copy, accepted.error());
  }
  std::vector<std::string> deletes;
  std::vector<Zone> moves;
  StringSet inCopy;
  for (const Zone& z : accepted->zones) {
    if (!inCopy.insert(z.Name).second || deps_.engine->Holds(z.Name)) {
      continue;
    }
    auto it = base_.find(z.Name);
    if (it == base_.end()) {
      deletes.push_back(z.Name);
    } else if (it->second.ip != z.IP && !it->second.ip.empty()) {
      moves.push_back({z.Name, it->second.ip});
    }
  }
  for (const auto& [name, z] : base_) {
    if (!inCopy.contains(name)) {
      // Written into the base for a reconfig that may not have happened.
      reload_ = true;
      break;
    }
  }
  if (!deletes.empty() || !moves.empty()) {
    logging::Printf(
        "[hybrid] {} differs from the base BIND last confirmed holding: sending {} delzone and {} "
        "modzone again",
        target.zonesFile, deletes.size(), moves.size());
  }
  if (sendBaseCommands(target, deletes, moves) > 0) {
    return Fail("commands for zones of the base failed");
  }
  if (!reload_) {
    // No base yet: nothing to keep.
    if (auto st = KeepAsAccepted(target.zonesFile); !st && st.error().sys_errno() != ENOENT) {
      return st;
    }
  }
  behind_ = false;
  return {};
}

std::size_t HybridActivation::sendBaseCommands(const Target& target,
                                               const std::vector<std::string>& deletes,
                                               const std::vector<Zone>& moves) {
  std::vector<ControlCommand> commands;
  std::vector<std::string> names;
  std::size_t failed = 0;
  auto fail = [&failed](std::string_view verb, std::string_view name, std::string_view why) {
    if (++failed <= kFailureLines) {
      logging::Printf("[hybrid] rndc {} {}: {}", verb, name, why);
    }
  };
  for (const auto& name : deletes) {
    commands.push_back({"delzone", name});
    names.push_back(name);
  }
  for (const Zone& z : moves) {
    auto config = ZoneConfig(target.tmpl, z.Name, z.IP);
    if (!config) {
      fail("modzone", z.Name, config.error().message());
      continue;
    }
    commands.push_back({"modzone", z.Name, std::move(*config)});
    names.push_back(z.Name);
  }
  if (commands.empty()) {
    return failed;
  }
  const auto replies = deps_.control->Send(commands);
  std::vector<ControlCommand> retransfers;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const ControlReply reply = i < replies.size() ? replies[i] : ControlReply{false, "no reply"};
    const bool del = commands[i][0] == "delzone";
    // A zone BIND no longer has is as good as deleted.
    if (reply.ok || (del && notFound(reply.text))) {
      if (!del) {
        retransfers.push_back({"retransfer", names[i]});
        justMoved_.insert(names[i]);
      }
      continue;
    }
    fail(commands[i][0], names[i], reply.text);
  }
  // A changed master starts no transfer by itself.
  if (!retransfers.empty()) {
    const auto done = deps_.control->Send(retransfers);
    for (std::size_t i = 0; i < retransfers.size(); ++i) {
      if (i >= done.size() || !done[i].ok) {
        logging::Printf("[hybrid] rndc retransfer {}: {}", retransfers[i][1],
                        i < done.size() ? done[i].text : "no reply");
      }
    }
  }
  if (failed > kFailureLines) {
    logging::Printf("[hybrid] {} more commands for zones of the base failed", failed - kFailureLines);
  }
  return failed;
}

HybridActivation::Plan HybridActivation::plan(const ZoneSource& zones) {
  ++pass_;
  Plan p;
  p.place.assign(zones.size(), Place::kSkip);
  const bool unique = zones.namesUnique();
  StringSet met;
  std::size_t inBase = 0;
  const StringSet waiting = deps_.engine->Unsent() > 0 ? deps_.engine->UnsentAdds() : StringSet{};
  ForEachZone(zones, [&](std::size_t i, const ZoneRef& z) {
    // The first of two entries of one name is the one the zones file keeps.
    if (!unique && !met.emplace(z.Name).second) {
      return;
    }
    if (deps_.engine->Holds(z.Name)) {
      p.place[i] = Place::kAdded;
      return;
    }
    auto it = base_.find(z.Name);
    if (it == base_.end()) {
      p.place[i] = Place::kNew;
      ++(waiting.contains(z.Name) ? p.waiting : p.news);
      return;
    }
    if (it->second.seen == pass_) {
      return;
    }
    it->second.seen = pass_;
    ++inBase;
    p.place[i] = Place::kBase;
    const std::string_view ip = TrimSpace(z.IP);
    if (it->second.ip != ip) {
      p.moves.push_back({std::string(z.Name), std::string(ip)});
    }
  });
  if (inBase < base_.size()) {
    for (const auto& [name, z] : base_) {
      if (z.seen != pass_) {
        p.deletes.push_back(name);
      }
    }
    std::sort(p.deletes.begin(), p.deletes.end());
  }
  return p;
}

HybridActivation::Plan HybridActivation::planChanges(const std::vector<ZoneChange>& changed) {
  Plan p;
  StringSet met;
  const StringSet waiting = deps_.engine->Unsent() > 0 ? deps_.engine->UnsentAdds() : StringSet{};
  // Every add still waiting is wanted, or a change names it.
  p.waiting = waiting.size();
  for (const ZoneChange& c : changed) {
    if (!met.emplace(c.name).second || deps_.engine->Holds(c.name)) {
      continue;
    }
    auto it = base_.find(c.name);
    if (it == base_.end()) {
      if (c.ip && !waiting.contains(c.name)) {
        ++p.news;
      }
      continue;
    }
    if (!c.ip) {
      p.deletes.push_back(it->first);
      continue;
    }
    const std::string_view ip = TrimSpace(*c.ip);
    if (it->second.ip != ip) {
      p.moves.push_back({it->first, std::string(ip)});
    }
  }
  std::sort(p.deletes.begin(), p.deletes.end());
  return p;
}

bool HybridActivation::bulkPays(const Plan& p) const {
  const std::size_t news = p.news;
  const std::size_t baseCommands = p.deletes.size() + p.moves.size();
  if (news == 0 && baseCommands == 0) {
    return false;
  }
  // The adds still waiting will be held by the time these go.
  const std::size_t held = deps_.engine->HeldCount() + base_.size() + p.waiting;
  // A first synchronisation is what include mode does at every change, and at any size one
  // reconfig is the quickest way from nothing to everything.
  if (held == 0) {
    return true;
  }
  const std::size_t loads = held + news;
  std::chrono::nanoseconds reconfig;
  if (lastReconfig_ && lastReconfig_->second > 0) {
    reconfig = std::chrono::nanoseconds(static_cast<std::int64_t>(
        static_cast<double>(lastReconfig_->first.count()) * static_cast<double>(loads) /
        static_cast<double>(lastReconfig_->second)));
  } else {
    reconfig = deps_.costs.reconfigPerZone * static_cast<std::int64_t>(loads);
  }
  reconfig = std::max(reconfig, deps_.costs.reconfigFloor);
  return deps_.costs.Adds(news, held) + deps_.costs.BaseCommands(baseCommands, base_.size()) > reconfig;
}

Outcome HybridActivation::Commit(const Target& target, const ZoneSource& zones,
                                 const std::vector<ZoneChange>* changed) {
  justMoved_.clear();
  bool fresh = false;
  if (!known_) {
    if (auto st = start(target); !st) {
      return NothingDone(Verdict::kNotWritten, st.error());
    }
    fresh = true;
  }
  if (auto st = settle(target); !st) {
    return NothingDone(Verdict::kNotWritten,
                       Error::Wrap("record in the base the commands BIND was sent", st.error()));
  }
  if (behind_) {
    if (auto st = catchUp(target); !st) {
      return NothingDone(Verdict::kNotWritten,
                         Error::Wrap("bring BIND to the base before the change", st.error()));
    }
  }
  // Only a commit after one that left everything as asked can go by the changes alone.
  bool follow = changed != nullptr && std::exchange(exact_, false) && !fresh && !reload_ &&
                zones.namesUnique();
  Plan p = follow ? planChanges(*changed) : plan(zones);
  bool bulk = reload_ || bulkPays(p);
  if (bulk && !fresh) {
    follow = false;
    // The base takes zones only that BIND's added-zone database does not hold, as it is now:
    // one it holds already would stop BIND at the reconfig.
    deps_.engine->Resync();
    if (auto st = deps_.engine->ReadIfUnknown(); !st) {
      return NothingDone(Verdict::kNotWritten, st.error());
    }
    fresh = true;
    p = plan(zones);
    bulk = reload_ || bulkPays(p);
  }
  if (bulk) {
    // The new zones go into the base, those whose addzone still waits too: the engine must never
    // send it once the base holds them.
    deps_.engine->DropUnsent();
  }
  // A name whose place differs from the last commit's is one the engine must look at anyway;
  // after a fresh read it looks at every zone.
  std::vector<std::size_t> toEngine;
  std::vector<std::size_t> toBase;
  std::size_t count = zones.size();
  for (std::size_t i = 0; i < p.place.size(); ++i) {
    switch (p.place[i]) {
      case Place::kSkip:
        break;
      case Place::kBase:
        toBase.push_back(i);
        break;
      case Place::kAdded:
        toEngine.push_back(i);
        break;
      case Place::kNew:
        (bulk ? toBase : toEngine).push_back(i);
        break;
    }
  }
  if (!follow) {
    count = toBase.size() + toEngine.size();
  }
  committed_ = count;
  // Followed changes leave every zone where it was but those they name: the base is what
  // `base_` holds once they are applied, the engine has the rest.
  std::unique_ptr<ZoneSource> baseSource;
  std::unique_ptr<ZoneSource> engineSource;
  if (follow) {
    baseSource = std::make_unique<Filtered>(zones, [this](std::string_view name) {
      return base_.contains(name) && !deps_.engine->Holds(name);
    });
    engineSource = std::make_unique<Filtered>(zones, [this](std::string_view name) {
      return deps_.engine->Holds(name) || !base_.contains(name);
    });
  } else {
    baseSource = std::make_unique<Picked>(zones, std::move(toBase));
    engineSource = std::make_unique<Picked>(zones, std::move(toEngine));
  }
  const ZoneSource& baseZones = *baseSource;
  const ZoneSource& engineZones = *engineSource;
  std::size_t baseFailed = 0;
  std::optional<Outcome> loaded;

  if (!bulk && (!p.deletes.empty() || !p.moves.empty())) {
    // BIND changes before the base does, so that a change is served without waiting for the
    // base's rewrite. The commands are noted first: a crash before the rewrite leaves a base
    // that still holds the old state, which the next start corrects from the note.
    if (deps_.validate && !p.moves.empty()) {
      if (auto st = ValidateZoneStatements(deps_.validate, target.tmpl, p.moves); !st) {
        return NothingDone(Verdict::kNotWritten, st.error());
      }
    }
    if (auto st = noteSent(target, p.deletes, p.moves); !st) {
      return NothingDone(Verdict::kNotWritten,
                         Error::Wrap("note the commands for zones of the base", st.error()));
    }
    baseFailed = sendBaseCommands(target, p.deletes, p.moves);
    // From here `base_` is what the base must say, whatever becomes of its write: a zone deleted
    // is out of it (so inserted again it is added only once the base on disk lacks it too).
    for (const auto& name : p.deletes) {
      base_.erase(name);
    }
    for (const Zone& z : p.moves) {
      base_.find(z.Name)->second.ip = z.IP;
    }
    stale_ = true;
  }

  // The engine's list of changes holds only names it keeps; after a fresh read it looks at all.
  std::optional<std::vector<ZoneChange>> engineChanged;
  if (changed != nullptr && !fresh && !bulk) {
    engineChanged.emplace();
    for (const ZoneChange& c : *changed) {
      if (!base_.contains(c.name)) {
        engineChanged->push_back(c);
      }
    }
  }
  const bool applied = deps_.engine->Commit(engineZones, engineChanged ? &*engineChanged : nullptr);

  if (stale_) {
    // The base last: its rewrite is linear in the zone count, BIND's part of the change is not.
    if (auto written = deps_.writeBase(target, baseZones); !written) {
      // BIND has the change and the base does not: the next commit writes the base before
      // anything else and sends the commands again.
      behind_ = true;
      return NothingDone(Verdict::kNotWritten, Error::Wrap("rewrite the base", written.error()));
    }
    stale_ = false;
    removeNote(target.zonesFile);
    behind_ = baseFailed > 0;
    if (!behind_) {
      if (auto st = KeepAsAccepted(target.zonesFile); !st) {
        logging::Printf("[hybrid] keeping the base BIND holds: {}", st.error());
        behind_ = true;
      }
    }
  }

  if (bulk) {
    // What BIND holds of the base now is the fallback should it refuse the new one.
    if (auto st = KeepAsAccepted(target.zonesFile); !st && st.error().sys_errno() != ENOENT) {
      return NothingDone(Verdict::kNotWritten, Error::Wrap("keeping the base BIND holds", st.error()));
    }
    const std::size_t loads = baseZones.size() + deps_.engine->HeldCount();
    const auto began = deps_.clock->Now();
    Outcome o = OutcomeOf(deps_.loadBase(target, baseZones, loads, false));
    const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(deps_.clock->Now() - began);
    if (o.verdict == Verdict::kTaken || o.verdict == Verdict::kReloadFailed) {
      // The base on disk is the new one.
      std::vector<std::string> moved;
      base_.clear();
      ForEachZone(baseZones, [&](std::size_t, const ZoneRef& z) {
        base_.emplace(std::string(z.Name), BaseZone{std::string(TrimSpace(z.IP)), 0});
      });
      reload_ = o.verdict == Verdict::kReloadFailed;
      behind_ = false;
    }
    if (o.verdict == Verdict::kTaken) {
      lastReconfig_ = {took, loads};
      if (p.news > 0 || (p.deletes.empty() && p.moves.empty())) {
        logging::Printf("[hybrid] {} new zones loaded into BIND with one reconfig of {} ({} zones) in {}",
                        p.news, target.zonesFile, baseZones.size(), FormatDuration(took));
      } else {
        logging::Printf(
            "[hybrid] {} zones of the base deleted or moved to another master with one reconfig of {} ({} zones) in {}",
            p.deletes.size() + p.moves.size(), target.zonesFile, baseZones.size(), FormatDuration(took));
      }
      // A reconfig takes a new master but starts no transfer.
      std::vector<ControlCommand> retransfers;
      for (const Zone& z : p.moves) {
        retransfers.push_back({"retransfer", z.Name});
        justMoved_.insert(z.Name);
      }
      if (!retransfers.empty()) {
        deps_.control->Send(retransfers);
      }
    }
    loaded = o;
  }

  Outcome o = loaded ? *loaded
                     : Outcome{.verdict = Verdict::kTaken, .count = 0, .notTaken = 0, .error = std::nullopt};
  o.count = count;
  if (o.verdict == Verdict::kTaken && (!applied || baseFailed > 0)) {
    o.verdict = Verdict::kPartlyTaken;
  } else if (o.verdict == Verdict::kTaken && deps_.engine->Unsent() > 0) {
    o.verdict = Verdict::kUnderWay;
  }
  exact_ = (o.verdict == Verdict::kTaken || o.verdict == Verdict::kUnderWay) && !behind_ && !stale_;
  if (o.verdict == Verdict::kTaken || o.verdict == Verdict::kPartlyTaken ||
      o.verdict == Verdict::kReloadFailed || o.verdict == Verdict::kUnderWay) {
    o.notTaken = std::min(o.count, deps_.engine->NotTaken() + baseFailed);
  }
  return o;
}

Outcome HybridActivation::Continue(const Target& /*target*/) {
  const bool applied = deps_.engine->Continue();
  Verdict v = Verdict::kTaken;
  if (!applied) {
    exact_ = false;
    v = Verdict::kPartlyTaken;
  } else if (deps_.engine->Unsent() > 0) {
    v = Verdict::kUnderWay;
  }
  return Outcome{.verdict = v,
                 .count = committed_,
                 .notTaken = std::min(committed_, deps_.engine->NotTaken()),
                 .error = std::nullopt};
}

Result<std::string> HybridActivation::Rebase(const Target& target) {
  if (auto st = Refusal(); !st) {
    return Fail(st.error());
  }
  justMoved_.clear();
  exact_ = false;
  // The engine's unsent commands were decided against the base as it was; the commit after the
  // rebase decides again from what BIND then holds.
  deps_.engine->DropUnsent();
  if (!known_) {
    if (auto st = start(target); !st) {
      return Fail(st.error());
    }
  }
  if (auto st = settle(target); !st) {
    return Fail(Error::Wrap("record in the base the commands BIND was sent", st.error()));
  }
  if (behind_) {
    if (auto st = catchUp(target); !st) {
      return Fail(Error::Wrap("bring BIND to the base first", st.error()));
    }
  }
  // What BIND's database holds now, not at the last commit.
  deps_.engine->Resync();
  if (auto st = deps_.engine->ReadIfUnknown(); !st) {
    return Fail(st.error());
  }
  std::vector<Zone> folding = deps_.engine->OwnedHeld();
  if (folding.empty()) {
    return fmt::format("no zones added at run time to fold into {}", target.zonesFile);
  }
  std::sort(folding.begin(), folding.end(),
            [](const Zone& a, const Zone& b) { return std::tie(a.IP, a.Name) < std::tie(b.IP, b.Name); });
  const std::size_t part = std::max<std::size_t>(1, rebasePart);
  std::size_t folded = 0;
  std::size_t reconfigs = 0;
  std::chrono::nanoseconds longest{0};
  for (std::size_t from = 0; from < folding.size(); from += part) {
    const std::size_t to = std::min(folding.size(), from + part);
    // The base with this part is judged before any zone leaves BIND, so that the check's time
    // (about a minute at a million zones) is not time the zones are out of it.
    std::vector<Zone> candidate = baseInFileOrder();
    candidate.insert(candidate.end(), folding.begin() + static_cast<std::ptrdiff_t>(from),
                     folding.begin() + static_cast<std::ptrdiff_t>(to));
    if (deps_.validate) {
      if (auto st = ValidateZoneStatements(deps_.validate, target.tmpl, candidate); !st) {
        return Failf("{} zones folded; the base with the next {} does not pass the check, nothing of them "
                     "was deleted: {}",
                     folded, to - from, st.error());
      }
    }
    candidate.clear();
    // The base as BIND holds it is what goes back should BIND refuse the base with this part; an
    // older copy (or none, and an empty base) put back then would leave zones in neither place,
    // or in both. Kept before any zone leaves BIND, as a bulk load keeps it before its reconfig.
    if (auto st = KeepAsAccepted(target.zonesFile); !st && st.error().sys_errno() != ENOENT) {
      return Failf("{} zones folded; the base BIND holds cannot be kept to put back should BIND refuse the "
                   "next {}, nothing of them was deleted: {}",
                   folded, to - from, st.error());
    }
    const auto began = deps_.clock->Now();
    // The database forgets a zone at its delzone; only then may the base take it. The other way
    // round, a crash in between would leave it in both, and BIND would not start.
    std::vector<ControlCommand> deletes;
    for (std::size_t i = from; i < to; ++i) {
      deletes.push_back({"delzone", folding[i].Name});
    }
    const auto replies = deps_.control->Send(deletes);
    std::vector<std::string> gone;
    std::size_t failed = 0;
    for (std::size_t i = from; i < to; ++i) {
      const ControlReply reply =
          i - from < replies.size() ? replies[i - from] : ControlReply{false, "no reply"};
      if (reply.ok || notFound(reply.text)) {
        base_.insert_or_assign(folding[i].Name, BaseZone{folding[i].IP, 0});
        gone.push_back(folding[i].Name);
      } else if (++failed <= kFailureLines) {
        logging::Printf("[hybrid] rndc delzone {}: {}", folding[i].Name, reply.text);
      }
    }
    if (gone.empty()) {
      continue;
    }
    const std::vector<Zone> zones = baseInFileOrder();
    const std::size_t loads = zones.size() + deps_.engine->HeldCount() - gone.size();
    const Outcome o = OutcomeOf(deps_.loadBase(target, VectorSource(zones), loads, deps_.validate != nullptr));
    const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(deps_.clock->Now() - began);
    // Both sides are read again before the next commit: the engine still counts these zones as
    // added.
    deps_.engine->Resync();
    known_ = false;
    if (o.verdict != Verdict::kTaken) {
      if (o.verdict == Verdict::kReloadFailed) {
        reload_ = true;
      } else {
        // The base BIND held is back: the zones just deleted are in neither place.
        for (const auto& name : gone) {
          base_.erase(name);
        }
      }
      const std::string why = o.error ? o.error->message() : "not written";
      logging::Printf(
          "[hybrid][alert] rebase: BIND did not load the {} zones deleted to be folded into {}: {} "
          "\u2014 they are added again at the next tick",
          gone.size(), target.zonesFile, why);
      return Failf("{} zones folded, then BIND did not load the next {}: {}", folded, gone.size(), why);
    }
    ++reconfigs;
    folded += gone.size();
    longest = std::max(longest, took);
    lastReconfig_ = {took, loads};
    logging::Printf("[hybrid] rebase: {} zones folded into {} with one reconfig; out of BIND for at most {}",
                    gone.size(), target.zonesFile, FormatDuration(took));
  }
  const std::string done = fmt::format(
      "folded {} zones added at run time into {} with {} reconfig{}; each was out of BIND for at "
      "most {} (from its delzone to the end of the reconfig)",
      folded, target.zonesFile, reconfigs, reconfigs == 1 ? "" : "s", FormatDuration(longest));
  logging::Printf("[hybrid] {}", done);
  if (folded < folding.size()) {
    return Failf("{}; {} zones BIND did not delete stay added", done, folding.size() - folded);
  }
  return done;
}

void HybridActivation::Retransfer(const Target& /*target*/, const std::vector<std::string>& zones,
                                  std::stop_token stop) {
  if (justMoved_.empty()) {
    deps_.engine->Retransfer(zones, stop);
    return;
  }
  std::vector<std::string> rest;
  rest.reserve(zones.size());
  for (const auto& z : zones) {
    if (!justMoved_.contains(z)) {
      rest.push_back(z);
    }
  }
  deps_.engine->Retransfer(rest, stop);
}

}  // namespace mhaven::bind
