// The program's bindings of the node's environment. Kept apart from the engine so that a test
// program that never calls New() does not need the real BIND writer, health check or status
// file linked in.
#include <memory>
#include <sys/stat.h>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>
#include <utility>

#include "common/fd.h"
#include "bind/activation.h"
#include "bind/healthcheck.h"
#include "bind/hybrid.h"
#include "bind/namedconf.h"
#include "logging/logging.h"
#include "node/node.h"
#include "node/rebase.h"
#include "bind/runtime.h"
#include "bind/writer.h"
#include "bind/zones_file.h"
#include "status/metrics_file.h"
#include "status/status.h"
#include "fileutil/atomic_write.h"
#include "zonestate/report.h"
#include "zonestate/zone_list.h"

namespace mhaven::node {

namespace {

// Include mode's retransfers: a mass master change drains at BIND's own pace over the control
// channel, not at one rndc process per zone. The transport is chosen at the first retransfer
// (most ticks have none), and again should the rndc path it was chosen for change.
bind::RetransferFn includeRetransfer() {
  struct Transport {
    std::string rndcPath;
    std::unique_ptr<bind::BindControl> control;
  };
  return [transport = std::make_shared<Transport>()](const bind::Target& t,
                                                     const std::vector<std::string>& zones,
                                                     std::stop_token stop) {
    if (zones.empty()) {
      return;
    }
    if (!transport->control || transport->rndcPath != t.rndcPath) {
      transport->control = bind::NewBindControl(t.rndcPath, "writer");
      transport->rndcPath = t.rndcPath;
    }
    bind::Retransfer(*transport->control, zones, stop);
  };
}

}  // namespace

Env DefaultEnv(const HostParts& host) {
  Env e;
  auto ownZones = std::make_shared<bind::BindOwnZones>(host.dns.bind, host.dns.checker);
  e.bindOwnZones = [ownZones](const std::string& zonesFile, const std::string& tmpl,
                              std::size_t candidates) {
    return ownZones->Get(zonesFile, tmpl, candidates);
  };
  e.activation = std::make_shared<bind::IncludeActivation>(
      [state = std::make_shared<bind::State>(), checker = host.dns.checker](const bind::Target& t,
                                                                         const bind::ZoneSource& zones) {
        return bind::WriteZonesFrom(bind::CheckconfValidator(checker, t.watch.running), state.get(),
                                    t.zonesFile, t.tmpl, t.rndcPath, zones, {}, t.watch);
      },
      includeRetransfer());
  e.readZonesFile = [](const std::string& zonesFile, const std::string& tmpl) {
    return bind::ReadZonesFile(zonesFile, tmpl);
  };
  e.healthCheck = [parts = host.dns](const std::vector<std::string>& nodeIPs,
                                     const config::Config& cfg) {
    return bind::RunNodeHealthCheck(parts, nodeIPs, cfg);
  };
  e.writeStatus = [writer = host.status](const std::string& name, status::Fields fields) {
    writer->Write(name, std::move(fields));
  };
  e.removeLeftovers = bind::RemoveLeftovers;
  e.writeMetrics = [writer = std::make_shared<status::MetricsWriter>()](
                       const std::string& path, const std::vector<status::Metric>& metrics) {
    writer->Write(path, metrics);
  };
  e.takeRemovalApproval = [dir = host.status->Dir()](std::string* refused) {
    return TakeRemovalApproval(dir, refused);
  };
  e.takeRebaseRequest = [dir = host.status->Dir()](std::string* refused) {
    return TakeRebaseRequest(dir, refused);
  };
  e.reportRebase = [dir = host.status->Dir()](const std::string& id, bool ok, const std::string& text) {
    if (auto st = WriteRebaseResult(dir, RebaseResult{id, ok, text}); !st) {
      logging::Printf("[hybrid] cannot hand the rebase's outcome to the command: {}", st.error());
    }
  };
  e.measureDrift = [bind = host.dns.bind](const config::Config& cfg) {
    return bind::MeasureNodeDrift(bind, cfg);
  };
  e.clock = host.clock;
  e.zoneWatch.readZoneList = [](const std::string& channel) { return zonestate::FetchZoneList(channel); };
  e.zoneWatch.openControl = [] { return OpenControlChannel(); };
  e.zoneWatch.askSerials = [](std::span<const zonestate::SoaQuestion> questions) {
    return zonestate::AskSerials(questions, zonestate::SoaOptions{});
  };
  e.zoneWatch.saveFindings = [dir = host.status->Dir(), said = std::make_shared<std::string>()](
                                 const std::string& json) {
    // The first read can come before the first status file has made the directory.
    ::mkdir(dir.c_str(), 0755);
    const std::string path = dir + "/" + std::string(zonestate::kFindingsFile);
    auto st = fileutil::AtomicWriteWith(path, json, 0644, fileutil::Ownership::kKeep, 0, 0, nullptr);
    const std::string problem = st ? "" : st.error().message();
    if (!problem.empty() && problem != *said) {
      logging::Printf("[zones] cannot write {}: {}", path, problem);
    }
    *said = problem;
  };
  return e;
}

Env EnvFor(const config::Config& cfg, const HostParts& host) {
  Env e = DefaultEnv(host);
  const bool hybrid = cfg.HybridActivation();
  if (!cfg.RuntimeActivation() && !hybrid) {
    return e;
  }
  // The zones file as the previous run left it says which zones in BIND's database are the
  // node's own when no ledger has been kept yet; it is read before the first commit replaces it.
  // In hybrid mode it is the base, whose zones are never in that database.
  std::vector<std::string> recorded;
  if (auto previous = ReadFile(cfg.ZoneFile); previous && !hybrid) {
    recorded = bind::RecordedZoneNames(*previous, cfg.ZoneTemplate);
  }
  std::shared_ptr<bind::BindControl> control = bind::NewBindControl(cfg.RndcPath);
  // BIND's options are read without the base, which is most of its configuration.
  const std::string included = hybrid ? cfg.ZoneFile : std::string();
  bind::RuntimeActivation::Deps deps{
      .control = bind::SharedControl(control),
      .readAdded = [checker = host.dns.checker, conf = cfg.NamedConfPath,
                    base = included] { return bind::ReadAddedZones(checker, conf, base); },
      .refuse = [cfg, bind = host.dns.bind] { return bind::CheckRuntimeActivation(bind, cfg); },
      .check =
          [validate = bind::CheckconfValidator(host.dns.checker),
           tmpl = cfg.ZoneTemplate](const std::vector<bind::Zone>& zones) {
            return bind::ValidateZoneStatements(validate, tmpl, zones);
          },
      // The pid file is looked up once: a BIND that moved it has restarted, and a stale file
      // names no running named, which only means BIND is asked instead.
      .process =
          [checker = host.dns.checker, conf = cfg.NamedConfPath, base = included,
           pidFile = std::make_shared<std::optional<std::string>>()]() -> std::optional<std::string> {
        if (!*pidFile) {
          auto found = bind::BindPidFile(checker, conf, base);
          if (!found) {
            logging::Printf("[runtime] BIND's pid file not found ({}); BIND is asked whether it restarted",
                            found.error());
          }
          *pidFile = found.value_or("");
        }
        if ((*pidFile)->empty()) {
          return std::nullopt;
        }
        return bind::BindProcess(**pidFile);
      },
      .ledger = bind::LedgerPath(cfg.ZoneFile),
  };
  if (hybrid) {
    // The base is BIND's configuration, checked and refused as include mode's file is; BIND's
    // own zones are listed with it as include mode lists them.
    deps.refuse = nullptr;
    auto engine = std::make_shared<bind::RuntimeActivation>(cfg.ZoneTemplate, std::move(deps),
                                                            std::move(recorded));
    auto validate = bind::CheckconfValidator(host.dns.checker);
    e.activation = std::make_shared<bind::HybridActivation>(bind::HybridActivation::Deps{
        .engine = std::move(engine),
        .control = control,
        .refuse = [cfg, bind = host.dns.bind] { return bind::CheckHybridActivation(bind, cfg); },
        .validate = validate,
        .writeBase =
            [](const bind::Target& t, const bind::ZoneSource& zones) {
              return bind::WriteBaseFrom(t.zonesFile, t.tmpl, zones);
            },
        .loadBase =
            [checker = host.dns.checker](const bind::Target& t, const bind::ZoneSource& zones,
                                         std::size_t loads, bool checked) {
              // BIND reloads every zone it holds, added ones too.
              bind::ReconfigLimit limit;
              limit.floor = std::max(limit.floor, limit.For(loads));
              // A base judged already is not checked again, nor shown as checked.
              return bind::WriteZonesFrom(checked ? bind::Validator{} : bind::CheckconfValidator(checker, t.watch.running),
                                          nullptr, t.zonesFile, t.tmpl, t.rndcPath, zones, limit, t.watch);
            },
        .clock = &RealClock(),
        .costs = {},
    });
    // The zones file is only the base: the zones added at run time were given to BIND too.
    e.readZonesFile = [checker = host.dns.checker, conf = cfg.NamedConfPath](const std::string& zonesFile,
                                                                            const std::string& tmpl) {
      return bind::ReadHybridHoldings(zonesFile, tmpl,
                                      [&] { return bind::ReadAddedZones(checker, conf, zonesFile); });
    };
    return e;
  }
  // BIND never reads the record: every zone its configuration lists is its own, whatever the
  // record says, and is never added at run time.
  auto ownZones = std::make_shared<bind::BindOwnZones>(host.dns.bind, host.dns.checker, "",
                                                      bind::BindOwnZones::NodeFile::kRecordOnly);
  e.bindOwnZones = [ownZones](const std::string& zonesFile, const std::string& tmpl,
                              std::size_t candidates) {
    return ownZones->Get(zonesFile, tmpl, candidates);
  };
  auto rt = std::make_shared<bind::RuntimeActivation>(cfg.ZoneTemplate, std::move(deps),
                                                      std::move(recorded));
  e.activation = std::make_shared<bind::RuntimeModeActivation>(
      std::move(rt), [](const bind::Target& t, const bind::ZoneSource& zones) {
        return bind::WriteZonesFileFrom(t.zonesFile, t.tmpl, zones);
      });
  return e;
}

std::unique_ptr<Node> New(controller::Api& api, std::string version, std::string buildTime,
                          std::string commit, config::Config cfg, const HostParts& host) {
  return std::make_unique<Node>(api,
                                Metadata{std::move(version), std::move(buildTime), std::move(commit)},
                                cfg, EnvFor(cfg, host));
}

}  // namespace mhaven::node
