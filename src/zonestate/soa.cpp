/*
 * Asks masters for zones' SOA serials over UDP and reads their replies. SoaQuery builds one
 * non-recursive question, ReadSoaAnswer checks a reply's id, flags, question and answer records
 * and takes the serial from the zone's own SOA, and AskSerials sends the questions at a paced rate
 * over one IPv4 and one IPv6 socket, matching replies to queries by socket, id and source address
 * until each is answered or times out. Each answer sits at the index of its question, and a
 * question left unanswered keeps the "timed out" error.
 */
#include "zonestate/soa.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

#include "common/fd.h"
#include "common/random.h"

namespace mhaven::zonestate {
namespace {

using Clock = std::chrono::steady_clock;

// Indexed by the header's 4-bit response code; codes past the table show as "rcode N".
constexpr std::string_view kRcodes[] = {"NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN",
                                        "NOTIMP",  "REFUSED", "YXDOMAIN", "YXRRSET",
                                        "NXRRSET", "NOTAUTH", "NOTZONE"};

// Big-endian reads; callers check that at+1, or at+3 for get32, lies inside p.
std::uint16_t get16(std::string_view p, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(p[at]) << 8) | static_cast<unsigned char>(p[at + 1]));
}
std::uint32_t get32(std::string_view p, std::size_t at) {
  return (std::uint32_t{get16(p, at)} << 16) | get16(p, at + 2);
}

// Reads the (possibly compressed) name at `at`; returns the position after it, or nothing.
std::optional<std::size_t> readName(std::string_view p, std::size_t at, std::string* out) {
  std::size_t end = 0;
  bool jumped = false;
  // The hop limit bounds the labels and pointers followed, so a pointer loop gives nothing after
  // 64 steps instead of spinning.
  for (int hops = 0; hops < 64; ++hops) {
    if (at >= p.size()) {
      return std::nullopt;
    }
    const auto len = static_cast<unsigned char>(p[at]);
    if (len == 0) {
      // After a jump, the name ends after the first pointer, not at the zero byte it led to.
      return jumped ? end : at + 1;
    }
    // The top two bits set mark a compression pointer whose low 14 bits are an offset from the
    // message start; the name ends two bytes after the first such pointer.
    if ((len & 0xC0) == 0xC0) {
      if (at + 1 >= p.size()) {
        return std::nullopt;
      }
      if (!jumped) {
        end = at + 2;
      }
      jumped = true;
      at = get16(p, at) & 0x3FFF;
      continue;
    }
    // A label running past the packet makes the name unreadable.
    if (at + 1 + len > p.size()) {
      return std::nullopt;
    }
    if (out != nullptr) {
      if (!out->empty()) {
        out->push_back('.');
      }
      for (std::size_t i = 0; i < len; ++i) {
        out->push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(p[at + 1 + i]))));
      }
    }
    at += 1 + len;
  }
  return std::nullopt;
}

// Lower-cases and drops one trailing dot, the form readName produces, so "Example.TEST." compares
// equal to a parsed "example.test".
std::string lower(std::string s) {
  for (char& c : s) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (!s.empty() && s.back() == '.') {
    s.pop_back();
  }
  return s;
}

struct Target {
  sockaddr_storage addr{};
  socklen_t len = 0;
  bool v6 = false;
};

// Tries IPv4 text, then IPv6; a host name or anything else gives nothing. The port goes in network
// byte order.
std::optional<Target> target(const std::string& ip, int port) {
  Target t;
  auto* a4 = reinterpret_cast<sockaddr_in*>(&t.addr);
  auto* a6 = reinterpret_cast<sockaddr_in6*>(&t.addr);
  if (::inet_pton(AF_INET, ip.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<std::uint16_t>(port));
    t.len = sizeof(sockaddr_in);
    return t;
  }
  if (::inet_pton(AF_INET6, ip.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<std::uint16_t>(port));
    t.len = sizeof(sockaddr_in6);
    t.v6 = true;
    return t;
  }
  return std::nullopt;
}

// Compares family, port and address; a reply from another port or address of the master does not
// match.
bool sameSource(const sockaddr_storage& from, const Target& t) {
  if (from.ss_family != t.addr.ss_family) {
    return false;
  }
  if (t.v6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(from);
    const auto& b = reinterpret_cast<const sockaddr_in6&>(t.addr);
    return a.sin6_port == b.sin6_port && std::memcmp(&a.sin6_addr, &b.sin6_addr, sizeof(a.sin6_addr)) == 0;
  }
  const auto& a = reinterpret_cast<const sockaddr_in&>(from);
  const auto& b = reinterpret_cast<const sockaddr_in&>(t.addr);
  return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

}  // namespace

// Labels are the dot-separated parts of zone; empty ones from a leading, trailing or doubled dot
// are skipped and a label over 63 bytes is cut to 63, so "a.test." gives labels of 1 and 4 bytes,
// then the root.
std::string SoaQuery(const std::string& zone, std::uint16_t id) {
  std::string q;
  // The id goes first, high byte first.
  q.push_back(static_cast<char>(id >> 8));
  q.push_back(static_cast<char>(id & 0xFF));
  q.append("\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);  // no RD; one question
  std::string_view rest = zone;
  while (!rest.empty()) {
    const auto dot = rest.find('.');
    const std::string_view label = rest.substr(0, dot);
    if (!label.empty()) {
      q.push_back(static_cast<char>(std::min<std::size_t>(label.size(), 63)));
      q.append(label.substr(0, 63));
    }
    rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
  }
  q.append("\x00\x00\x06\x00\x01", 5);  // root, SOA, IN
  return q;
}

SoaAnswer ReadSoaAnswer(std::string_view p, const std::string& zone, std::uint16_t id) {
  // The top bit of the flags word marks a response; a packet without it, or with another id, is
  // not an answer.
  if (p.size() < 12 || get16(p, 0) != id || (get16(p, 2) & 0x8000) == 0) {
    return {std::nullopt, "not an answer"};
  }
  // The low four bits of the flags word are the response code; any nonzero one ends the answer
  // with its name.
  const unsigned rcode = get16(p, 2) & 0xF;
  if (rcode != 0) {
    return {std::nullopt, rcode < std::size(kRcodes) ? std::string(kRcodes[rcode]) : "rcode " + std::to_string(rcode)};
  }
  // A truncated answer may lack the SOA, so it is not read and no TCP query follows.
  if ((get16(p, 2) & 0x0200) != 0) {
    return {std::nullopt, "truncated"};
  }
  const std::string want = lower(zone);
  std::size_t at = 12;
  // Every question must name the zone, compared lower-cased; its type and class take the 4 bytes
  // after the name.
  for (unsigned q = 0; q < get16(p, 4); ++q) {
    std::string qname;
    auto next = readName(p, at, &qname);
    if (!next || *next + 4 > p.size() || qname != want) {
      return {std::nullopt, "answer for another question"};
    }
    at = *next + 4;
  }
  for (unsigned a = 0; a < get16(p, 6); ++a) {
    std::string owner;
    auto next = readName(p, at, &owner);
    // Type, class, TTL and rdata length take 10 bytes after the owner name.
    if (!next || *next + 10 > p.size()) {
      return {std::nullopt, "malformed answer"};
    }
    const std::uint16_t type = get16(p, *next);
    const std::uint16_t rdlen = get16(p, *next + 8);
    const std::size_t rdata = *next + 10;
    if (rdata + rdlen > p.size()) {
      return {std::nullopt, "malformed answer"};
    }
    // Type 6 is SOA; only the zone's own SOA counts, and other records are stepped over by their
    // rdata length.
    if (type == 6 && owner == want) {
      auto afterMname = readName(p, rdata, nullptr);
      auto afterRname = afterMname ? readName(p, *afterMname, nullptr) : std::nullopt;
      // The serial is the first 32-bit field after the two names in the SOA rdata, and must lie
      // inside the record.
      if (!afterRname || *afterRname + 4 > rdata + rdlen) {
        return {std::nullopt, "malformed SOA"};
      }
      return {get32(p, *afterRname), ""};
    }
    at = rdata + rdlen;
  }
  // No SOA of the zone itself: the master does not serve it with authority.
  return {std::nullopt, "no SOA in the answer"};
}

std::vector<SoaAnswer> AskSerials(std::span<const SoaQuestion> questions, const SoaOptions& opts) {
  // Every answer starts as timed out, so one whose reply never comes, or comes after its deadline,
  // keeps that error.
  std::vector<SoaAnswer> answers(questions.size(), SoaAnswer{std::nullopt, "timed out"});
  if (questions.empty()) {
    return answers;
  }
  // A socket that fails to open fails only the questions of its family.
  Fd fd4(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  Fd fd6(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  struct Pending {
    std::size_t index;
    Target to;
    Clock::time_point deadline;
  };
  // Per socket, the outstanding query of each id: a reply is taken only from the address the
  // query went to, with the id and the question it carried.
  std::map<std::pair<int, std::uint16_t>, Pending> pending;
  // A perSecond of 50 gives a 20 ms gap; a value under 1 counts as 1.
  const auto gap = std::chrono::nanoseconds(std::chrono::seconds(1)) / std::max(1, opts.perSecond);
  Clock::time_point nextSend = Clock::now();
  std::size_t sent = 0;
  // Ids start at a random value and count up, wrapping at 65536; an id still pending on the socket
  // is skipped.
  std::uint16_t nextId = static_cast<std::uint16_t>(SystemRandom().Uint64() & 0xFFFF);
  while (sent < questions.size() || !pending.empty()) {
    const Clock::time_point now = Clock::now();
    if (sent < questions.size() && now >= nextSend) {
      const SoaQuestion& q = questions[sent];
      const auto t = target(q.master, opts.port);
      const Fd& fd = t && t->v6 ? fd6 : fd4;
      if (!t) {
        answers[sent].error = "not an IP address: " + q.master;
      } else if (!fd.valid()) {
        answers[sent].error = "cannot open a UDP socket";
      } else {
        std::uint16_t id = nextId++;
        while (pending.contains({fd.get(), id})) {
          id = nextId++;
        }
        const std::string msg = SoaQuery(q.zone, id);
        const ssize_t n = ::sendto(fd.get(), msg.data(), msg.size(), 0,
                                   reinterpret_cast<const sockaddr*>(&t->addr), t->len);
        if (n < 0) {
          answers[sent].error = "send: " + std::string(std::strerror(errno));
        } else {
          pending.emplace(std::pair{fd.get(), id}, Pending{sent, *t, now + opts.timeout});
        }
      }
      // Each question takes one send slot even when it failed, so a bad address does not hold up
      // the rest.
      ++sent;
      // nextSend never falls more than one gap behind now, so a stall is not paid back with a
      // burst of queries.
      nextSend = std::max(nextSend + gap, now - gap);
      continue;
    }
    // Sleeps until the next send or the earliest deadline, at most a second, and not at all when
    // either is already due.
    Clock::time_point wake = sent < questions.size() ? nextSend : Clock::time_point::max();
    for (const auto& [key, p] : pending) {
      wake = std::min(wake, p.deadline);
    }
    const auto waitMs = std::clamp<std::int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count(), 0, 1000);
    // poll ignores a negative fd, so a socket that failed to open is left out.
    pollfd pfds[2] = {{fd4.valid() ? fd4.get() : -1, POLLIN, 0}, {fd6.valid() ? fd6.get() : -1, POLLIN, 0}};
    const int ready = ::poll(pfds, 2, static_cast<int>(waitMs));
    if (ready > 0) {
      for (const auto& pfd : pfds) {
        if (pfd.fd < 0 || (pfd.revents & POLLIN) == 0) {
          continue;
        }
        // Drains the nonblocking socket until recvfrom fails, as it does once nothing is left to
        // read.
        for (;;) {
          char buf[4096];
          sockaddr_storage from{};
          socklen_t fromLen = sizeof(from);
          const ssize_t n = ::recvfrom(pfd.fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
          if (n < 0) {
            break;
          }
          // A packet shorter than a header has no id to match.
          if (n < 12) {
            continue;
          }
          const std::string_view packet(buf, static_cast<std::size_t>(n));
          const auto it = pending.find({pfd.fd, get16(packet, 0)});
          if (it == pending.end() || !sameSource(from, it->second.to)) {
            continue;
          }
          SoaAnswer a = ReadSoaAnswer(packet, questions[it->second.index].zone, it->first.second);
          // These two errors mean the packet is no reply to this query, so the query stays pending
          // for the real one; any other result, including an error rcode or a malformed reply,
          // settles it.
          if (a.error == "answer for another question" || a.error == "not an answer") {
            continue;
          }
          answers[it->second.index] = std::move(a);
          pending.erase(it);
        }
      }
    }
    const Clock::time_point after = Clock::now();
    // Queries past their deadline are dropped and keep their "timed out" answer; the loop ends
    // once every question is sent and none is pending.
    std::erase_if(pending, [&](const auto& e) { return e.second.deadline <= after; });
  }
  return answers;
}

}  // namespace mhaven::zonestate
