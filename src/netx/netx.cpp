/*
 * Provides the controller client's retry back-off, its transient-failure test and its name
 * resolvers. NewResolverWithFallback picks the resolver by whether the resolver configuration file
 * is present and non-empty. SystemResolver runs getaddrinfo on a detached thread and waits for it
 * only up to the timeout. FallbackResolver keeps one c-ares channel per fallback server, draws a
 * server at random for each try, and drives that channel with its own poll loop. A mutex makes
 * FallbackResolver's lookups take turns, and the c-ares library is initialised once per process
 * before any channel is made.
 */
#include "netx/netx.h"

#include <arpa/inet.h>
#include <ares.h>
#include <curl/curl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/unicode.h"
#include "netx/errno_kind.h"

namespace mhaven::netx {

using std::chrono::nanoseconds;
using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;


// --- Back-off ---------------------------------------------------------------------------------

void Backoff(int attempt, nanoseconds base, nanoseconds cap, Random& random, Clock& clock) {
  // Worked example: base 100 ms, attempt 3 and cap 1 s give d = 800 ms and j = 160 ms, so the
  // sleep falls between 720 and 800 ms.
  std::int64_t d = base.count();
  for (int i = 0; i < attempt && d < cap.count(); ++i) {
    // Once d passes half the cap it jumps straight to the cap, so d * 2 is only ever computed when
    // it cannot exceed cap and cannot overflow.
    d = d > cap.count() / 2 ? cap.count() : d * 2;
  }
  // Covers a base that is already above the cap, where the loop never runs.
  d = std::min(d, cap.count());
  // j is kept at 1 or more even when d is below 5 ns.
  const std::int64_t j = std::max<std::int64_t>(d / 5, 1);
  const std::int64_t r = random.Int63n(j);
  clock.Sleep(nanoseconds(d - r / 2));
}

// --- Transient failures -----------------------------------------------------------------------

bool IsTransientNet(const NetFailure& failure) {
  // An empty failure means no network failure happened, so there is nothing to retry.
  if (failure.empty()) {
    return false;
  }
  if (failure.timeout || failure.temporary) {
    return true;
  }
  // A reset connection says nothing lasting about the controller, though its errno is neither a
  // time-out nor temporary.
  return failure.kind == FailureKind::kReset;
}

// --- Resolver ----------------------------------------------------------------------------------

bool resolvConfExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

int literalFamily(std::string_view ip) {
  // The buffer is sized for the larger family. Host names and zoned literals such as
  // "fe80::1%eth0" are rejected by inet_pton and give 0.
  const std::string s(unicode::TrimSpace(ip));
  unsigned char buf[sizeof(in6_addr)];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) {
    return AF_INET;
  }
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    return AF_INET6;
  }
  return 0;
}

namespace {

// Returns an empty string for a family other than IPv4 or IPv6, because the buffer starts zeroed.
std::string addrText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  } else if (sa->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

// Keeps the addresses of `family` (all for AF_UNSPEC); a lookup that found addresses, none of them
// usable, fails like a dial that has nothing to try.
LookupResult keepFamily(const std::string& host, std::vector<std::string> addrs, int family) {
  LookupResult out;
  for (auto& a : addrs) {
    if (family == AF_UNSPEC || literalFamily(a) == family) {
      out.addrs.push_back(std::move(a));
    }
  }
  if (out.addrs.empty()) {
    out.failure = NetFailure{FailureKind::kNoSuitableAddress,
                             fmt::format("address {}: no suitable address found", host)};
  }
  return out;
}

// The system's resolver, asked only to explain why the HTTP layer's own lookup failed.
class SystemResolver final : public Resolver {
 public:
  bool IsSystem() const override { return true; }

  LookupResult Lookup(const std::string& host, int family, nanoseconds timeout) override {
    // getaddrinfo cannot be interrupted: it runs on its own thread, which is left to finish alone
    // when the answer comes too late.
    struct Shared {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
      int rc = 0;
      int err = 0;
      std::vector<std::string> addrs;
    };
    // Shared is owned jointly with the detached thread, so a late answer still writes into live
    // memory after Lookup has returned.
    auto shared = std::make_shared<Shared>();
    // host is captured by value because the caller's string may be gone before the thread ends.
    std::thread([shared, host] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* res = nullptr;
      const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
      // errno is read straight away, because it only means something when rc is EAI_SYSTEM.
      const int err = errno;
      std::vector<std::string> addrs;
      for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        addrs.push_back(addrText(ai->ai_addr));
      }
      if (res != nullptr) {
        freeaddrinfo(res);
      }
      std::lock_guard lock(shared->mu);
      shared->rc = rc;
      shared->err = err;
      shared->addrs = std::move(addrs);
      shared->done = true;
      shared->cv.notify_all();
    }).detach();

    std::unique_lock lock(shared->mu);
    // The predicate guards against spurious wake-ups and against an answer that arrived before the
    // wait began.
    if (!shared->cv.wait_for(lock, timeout, [&] { return shared->done; })) {
      return {{},
              NetFailure{FailureKind::kLookupTimeout, fmt::format("lookup {}: i/o timeout", host),
                         true, false}};
    }
    switch (shared->rc) {
      case 0:
        // The query asked for every family, so the caller's family is applied here.
        return keepFamily(host, shared->addrs, family);
      case EAI_NONAME:
      case EAI_NODATA:
        return {{}, NetFailure{FailureKind::kNoSuchHost, fmt::format("lookup {}: no such host", host)}};
      case EAI_AGAIN:
      // These failures are flagged temporary, so IsTransientNet treats them as worth retrying.
      case EAI_FAIL:
        return {{}, NetFailure{FailureKind::kLookupFailed,
                               fmt::format("lookup {}: server misbehaving", host), false, true}};
      case EAI_SYSTEM:
        return {{},
                NetFailure{errnoKind(shared->err),
                           fmt::format("lookup {}: {}", host, SysErrorText(shared->err)),
                           isTimeoutErrno(shared->err), isTemporaryErrno(shared->err)}};
      default:
        return {{}, NetFailure{FailureKind::kOther,
                               fmt::format("lookup {}: {}", host, gai_strerror(shared->rc))}};
    }
  }
};

// c-ares sockets, opened close-on-exec from the start (the daemon starts programs from other
// threads) and non-blocking: with its own socket functions installed the library does not set
// that itself, and a blocking read would hang the lookup past its deadline.
ares_socket_t aresSocket(int af, int type, int proto, void*) {
  return ::socket(af, type | SOCK_CLOEXEC | SOCK_NONBLOCK, proto);
}
int aresClose(ares_socket_t fd, void*) { return ::close(fd); }
int aresConnect(ares_socket_t fd, const sockaddr* sa, ares_socklen_t len, void*) {
  return ::connect(fd, sa, len);
}
ares_ssize_t aresRecvfrom(ares_socket_t fd, void* buf, size_t n, int flags, sockaddr* from,
                          ares_socklen_t* fromlen, void*) {
  return ::recvfrom(fd, buf, n, flags, from, fromlen);
}
ares_ssize_t aresSendv(ares_socket_t fd, const iovec* iov, int n, void*) {
  return ::writev(fd, iov, n);
}
// The initialiser fills the struct in field order: socket, close, connect, recvfrom, sendv.
const ares_socket_functions kAresSockets = {aresSocket, aresClose, aresConnect, aresRecvfrom,
                                            aresSendv};

// Asks the fallback servers itself. Each server has its own channel, and every query draws the
// channel at random, so queries and their retries spread over all servers. (A channel holding all
// servers would ask them in a fixed order; a connect hook that redirects a channel's socket to
// another server makes the library drop the answer, which comes from an address it did not ask.)
class FallbackResolver final : public Resolver {
 public:
  // The resolver keeps a pointer to random, so random must outlive it.
  FallbackResolver(const std::vector<std::string>& servers, Random& random) : random_(&random) {
    static std::once_flag once;
    std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
    for (const auto& s : servers) {
      ares_options opts{};
      // Each channel makes one try of at most 1 s. Retries happen in Lookup, on another server.
      opts.timeout = kTryTimeoutMs;
      opts.tries = 1;
      // Consults the hosts file first, then DNS.
      char lookups[] = "fb";
      opts.lookups = lookups;
      // Without search domains, the name is asked exactly as given.
      opts.domains = nullptr;
      opts.ndomains = 0;
      ares_channel ch = nullptr;
      if (ares_init_options(&ch, &opts,
                            ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_LOOKUPS |
                                ARES_OPT_DOMAINS) != ARES_SUCCESS) {
        // A server whose channel cannot be set up is skipped. If every server fails this way,
        // Lookup reports "no DNS servers".
        continue;
      }
      if (ares_set_servers_ports_csv(ch, s.c_str()) != ARES_SUCCESS) {
        ares_destroy(ch);
        continue;
      }
      ares_set_socket_functions(ch, &kAresSockets, nullptr);
      channels_.push_back({ch, s});
    }
  }
  ~FallbackResolver() override {
    for (auto& c : channels_) {
      ares_destroy(c.ch);
    }
  }
  FallbackResolver(const FallbackResolver&) = delete;
  FallbackResolver& operator=(const FallbackResolver&) = delete;

  bool IsSystem() const override { return false; }

  LookupResult Lookup(const std::string& host, int family, nanoseconds timeout) override {
    // Only one lookup drives the channels at a time. Two threads polling the same channel would
    // steal each other's answers.
    std::lock_guard lock(mu_);
    if (channels_.empty()) {
      return {{}, NetFailure{FailureKind::kLookupFailed, fmt::format("lookup {}: no DNS servers", host)}};
    }
    // The deadline is set after the lock is taken, so time spent waiting for another lookup does
    // not count against this one.
    const auto deadline = Steady::now() + timeout;
    // If the timeout runs out before any try is made, this initial failure is what the caller gets
    // back.
    NetFailure last{FailureKind::kLookupTimeout, fmt::format("lookup {}: i/o timeout", host), true,
                    false};
    // A failed try draws again among the servers not yet tried in this round, so a retry never
    // goes back to the server that just failed while others are left; two rounds at most.
    const std::size_t n = channels_.size();
    std::vector<bool> tried(n, false);
    std::size_t left = n;
    // With 4 servers there are at most 8 tries, and each server is used once per round of 4.
    for (std::size_t i = 0; i < 2 * n && Steady::now() < deadline; ++i) {
      if (left == 0) {
        tried.assign(n, false);
        left = n;
      }
      // Picks the k-th server not yet tried. Example: tried = {T, F, F, T}, left = 2 and k = 1
      // give idx = 2.
      auto k = static_cast<std::size_t>(random_->Intn(static_cast<int>(left)));
      std::size_t idx = 0;
      for (; idx < n; ++idx) {
        if (!tried[idx] && k-- == 0) {
          break;
        }
      }
      tried[idx] = true;
      --left;
      auto& c = channels_[idx];
      auto r = queryOne(c, host, deadline);
      if (r.status == ARES_SUCCESS && !r.addrs.empty()) {
        return keepFamily(host, std::move(r.addrs), family);
      }
      const std::string prefix = fmt::format("lookup {} on {}: ", host, c.server);
      switch (r.status) {
        // An answer that the name does not exist, or has no addresses, ends the lookup at once.
        // Asking another server would get the same answer.
        case ARES_SUCCESS:
        case ARES_ENOTFOUND:
        case ARES_ENODATA:
        case ARES_ENONAME:
          return {{}, NetFailure{FailureKind::kNoSuchHost, prefix + "no such host"}};
        case ARES_ETIMEOUT:
        case ARES_ECANCELLED:
          // Time-outs and server faults only record the failure and move on to the next server.
          // The last recorded failure is returned if no try succeeds.
          last = NetFailure{FailureKind::kLookupTimeout, prefix + "i/o timeout", true, false};
          break;
        case ARES_ESERVFAIL:
        case ARES_EREFUSED:
        case ARES_EFORMERR:
        case ARES_EBADRESP:
        case ARES_ENOTIMP:
        case ARES_ECONNREFUSED:
          last = NetFailure{FailureKind::kLookupFailed, prefix + "server misbehaving", false, true};
          break;
        case ARES_EBADQUERY:
          last = NetFailure{FailureKind::kLookupFailed, prefix + ares_strerror(r.status)};
          break;
        default:
          last = NetFailure{FailureKind::kOther, prefix + ares_strerror(r.status)};
          break;
      }
    }
    return {{}, last};
  }

 private:
  static constexpr int kTryTimeoutMs = 1000;

  struct Channel {
    ares_channel ch;
    std::string server;
  };
  struct Query {
    bool done = false;
    int status = ARES_ECANCELLED;
    std::vector<std::string> addrs;
  };

  static void onAnswer(void* arg, int status, int, ares_addrinfo* res) {
    auto* q = static_cast<Query*>(arg);
    q->done = true;
    q->status = status;
    if (res != nullptr) {
      for (auto* n = res->nodes; n != nullptr; n = n->ai_next) {
        q->addrs.push_back(addrText(n->ai_addr));
      }
      ares_freeaddrinfo(res);
    }
  }

  // q lives on this stack frame, and onAnswer writes into it. The cancel below makes the callback
  // run before the function returns.
  static Query queryOne(Channel& c, const std::string& host, Steady::time_point deadline) {
    Query q;
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = ARES_AI_NOSORT;
    ares_getaddrinfo(c.ch, host.c_str(), nullptr, &hints, onAnswer, &q);
    while (!q.done) {
      const auto now = Steady::now();
      if (now >= deadline) {
        ares_cancel(c.ch);  // calls onAnswer with ARES_ECANCELLED
        break;
      }
      ares_socket_t socks[ARES_GETSOCK_MAXNUM];
      // The returned bitmask marks, for each socket slot, whether c-ares wants it watched for
      // reading or writing.
      const int bits = ares_getsock(c.ch, socks, ARES_GETSOCK_MAXNUM);
      std::vector<pollfd> pfds;
      for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
        short ev = 0;
        if (ARES_GETSOCK_READABLE(bits, i)) {
          ev |= POLLIN;
        }
        if (ARES_GETSOCK_WRITABLE(bits, i)) {
          ev |= POLLOUT;
        }
        if (ev != 0) {
          pfds.push_back({socks[i], ev, 0});
        }
      }
      timeval maxtv{};
      // The time left until the deadline caps c-ares's own timeout, so one poll never runs past
      // the lookup's deadline.
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
      maxtv.tv_sec = static_cast<time_t>(left.count() / 1000000);
      maxtv.tv_usec = static_cast<suseconds_t>(left.count() % 1000000);
      timeval tv{};
      const timeval* t = ares_timeout(c.ch, &maxtv, &tv);
      // Microseconds are rounded up, for example 1500 µs to 2 ms, so poll does not return just
      // before the library's timer expires and spin.
      const int ms = static_cast<int>(t->tv_sec * 1000 + (t->tv_usec + 999) / 1000);
      const int n = ::poll(pfds.data(), pfds.size(), ms);
      if (n <= 0) {
        // A poll that times out (or fails, for instance on EINTR) still lets c-ares run its
        // timers, which is how a try reaches ARES_ETIMEOUT.
        ares_process_fd(c.ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
        continue;
      }
      for (const auto& p : pfds) {
        // An error or hang-up is reported as both readable and writable, so the library sees the
        // failure whichever way it was waiting.
        const bool r = (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0;
        const bool w = (p.revents & (POLLOUT | POLLERR | POLLHUP)) != 0;
        if (r || w) {
          ares_process_fd(c.ch, r ? p.fd : ARES_SOCKET_BAD, w ? p.fd : ARES_SOCKET_BAD);
        }
      }
    }
    return q;
  }

  std::mutex mu_;
  std::vector<Channel> channels_;
  Random* random_;
};

}  // namespace

std::shared_ptr<Resolver> NewResolverWithFallback(const HostParts& host) {
  if (resolvConfExists(host.resolvConf)) {
    // All callers share one system resolver. Each fallback resolver gets new channels of its own.
    static auto system = std::make_shared<SystemResolver>();
    return system;
  }
  // host.random must outlive the returned resolver.
  return std::make_shared<FallbackResolver>(host.fallbackResolvers, *host.random);
}

}  // namespace mhaven::netx
