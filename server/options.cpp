/*
 * Turns the command line into a ServerOptions value and holds the matching help text. ParseOptions
 * walks the arguments from left to right, checks each value as it is stored and returns the first
 * error it meets. Rules that involve several flags are checked after the walk, so the order of
 * flags does not matter to them. The number and address helpers return errors that name the flag
 * or the text at fault, and main prints them.
 */
#include "server/options.h"

#include <charconv>

#include "core/strings.h"

namespace corvane::rendezvous {
// Accepts v only if the whole text is one decimal number from lo to hi, both included. from_chars
// skips no spaces and takes no plus sign, so " 5" and "+5" fail; "80x" fails because p stops at
// the x; a number too big for long long sets ec.
Result<long long> ParseNumberFlag(const std::string& flag, const std::string& v, long long lo, long long hi) {
  long long n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size() || v.empty() || n < lo || n > hi) {
    return InvalidArgument(StrFormat("%s: expected a number from %lld to %lld, got \"%s\"", flag.c_str(), lo, hi,
                                     v.c_str()));
  }
  return n;
}

// Brackets are removed from the host: in "[::1]:80" the closing one is at index 4, so the host is
// the 3 characters from index 1 and the port starts at index 6. An empty host and port 0 pass;
// callers that cannot use them must refuse them themselves.
Result<std::pair<std::string, uint16_t>> SplitHostPort(const std::string& s) {
  std::string host, port;
  if (!s.empty() && s[0] == '[') {
    auto close = s.find(']');
    if (close == std::string::npos || close + 1 >= s.size() || s[close + 1] != ':') {
      return InvalidArgument("expected [address]:port, got \"" + s + "\"");
    }
    host = s.substr(1, close - 1);
    port = s.substr(close + 2);
  } else {
    auto colon = s.rfind(':');
    if (colon == std::string::npos) return InvalidArgument("expected address:port, got \"" + s + "\"");
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
    // The split was at the last colon, so a colon left in the host means a bare IPv6 address:
    // "::1:80" would give "::1", but could also be an address without a port.
    if (host.find(':') != std::string::npos) {
      return InvalidArgument("write an IPv6 address in brackets: \"" + s + "\"");
    }
  }
  auto n = ParseNumberFlag("port", port, 0, 65535);
  if (!n.has_value()) return n.error().wrap(s);
  return std::make_pair(host, static_cast<uint16_t>(*n));
}

// A value stored here by a repeated flag replaces the earlier one, so the last one counts. Nothing
// is returned but the error if any argument fails.
Result<ServerOptions> ParseOptions(const std::vector<std::string>& args) {
  ServerOptions o;
  for (size_t i = 0; i < args.size(); i++) {
    std::string flag = args[i];
    std::string value;
    bool hasInline = false;
    if (StartsWith(flag, "--")) {
      // Splits at the first '=', so the value may hold more of them. "--data=" sets hasInline with
      // an empty value, which is not the same as a missing value.
      auto eq = flag.find('=');
      if (eq != std::string::npos) {
        value = flag.substr(eq + 1);
        flag = flag.substr(0, eq);
        hasInline = true;
      }
    } else {
      return InvalidArgument("unexpected argument \"" + flag + "\"");
    }
    // Fetches the flag's value, from after the '=' or from the next argument. The second case
    // advances the loop's i, so call it once per flag; a second call would swallow the following
    // argument.
    auto need = [&]() -> Result<std::string> {
      if (hasInline) return value;
      if (i + 1 >= args.size()) return InvalidArgument(flag + ": missing value");
      return args[++i];
    };
    auto noValue = [&]() -> Status {
      if (hasInline) return InvalidArgument(flag + " takes no value");
      return Ok();
    };

    if (flag == "--help" || flag == "-h") {
      RETURN_IF_ERROR(noValue());
      o.help = true;
    } else if (flag == "--trust-proxy") {
      RETURN_IF_ERROR(noValue());
      o.trustProxy = true;
    } else if (flag == "--trusted-proxies") {
      // The ranges are parsed before either option is set. trustProxy has to be set as well,
      // because bindAll passes the ranges to the transport only when it is on.
      ASSIGN_OR_RETURN(auto v, need());
      auto r = ProxyRanges::Parse(v);
      if (!r.has_value()) return r.error().wrap("--trusted-proxies");
      o.trustedProxies = std::move(*r);
      o.trustProxy = true;
    } else if (flag == "--address-cap-scale") {
      ASSIGN_OR_RETURN(auto v, need());
      ASSIGN_OR_RETURN(auto n, ParseNumberFlag(flag, v, 1, 1'000'000));
      o.addressCapScale = static_cast<int>(n);
    } else if (flag == "--max-connections") {
      ASSIGN_OR_RETURN(auto v, need());
      // Starts at 1 because 0 in maxConnections tells main to derive the ceiling from the file
      // limit.
      ASSIGN_OR_RETURN(auto n, ParseNumberFlag(flag, v, 1, 100'000'000));
      o.maxConnections = static_cast<size_t>(n);
    } else if (flag == "--listen") {
      ASSIGN_OR_RETURN(auto v, need());
      auto hp = SplitHostPort(v);
      if (!hp.has_value()) return hp.error().wrap("--listen");
      // ":8080" listens on every IPv4 interface; for IPv6 the host has to be written out, as in
      // "[::]:8080".
      o.listenHost = hp->first.empty() ? "0.0.0.0" : hp->first;
      o.listenPort = hp->second;
    } else if (flag == "--udp") {
      ASSIGN_OR_RETURN(auto v, need());
      // 0 is a real choice here and turns the probe off, unlike leaving the flag out, which makes
      // UDP follow the TCP port.
      ASSIGN_OR_RETURN(auto n, ParseNumberFlag(flag, v, 0, 65535));
      o.udpPort = static_cast<int>(n);
    } else if (flag == "--data") {
      ASSIGN_OR_RETURN(o.dataDir, need());
      // main appends "/ai.sqlite" to this folder, so an empty one would point at the root
      // directory.
      if (o.dataDir.empty()) return InvalidArgument("--data: empty path");
    } else if (flag == "--cert") {
      ASSIGN_OR_RETURN(o.certFile, need());
    } else if (flag == "--key") {
      ASSIGN_OR_RETURN(o.keyFile, need());
    } else if (flag == "--privacy") {
      ASSIGN_OR_RETURN(o.privacyFile, need());
    } else if (flag == "--session-wait-ms") {
      ASSIGN_OR_RETURN(auto v, need());
      ASSIGN_OR_RETURN(auto n, ParseNumberFlag(flag, v, 1, 3'600'000));
      o.sessionWait = std::chrono::milliseconds(n);
    } else if (flag == "--host-idle-s" || flag == "--guess-window-s" || flag == "--guess-block-s" ||
               flag == "--relay-idle-s" || flag == "--relay-write-s" || flag == "--handshake-wait-s") {
      ASSIGN_OR_RETURN(auto v, need());
      ASSIGN_OR_RETURN(auto n, ParseNumberFlag(flag, v, 1, 7 * 86400));
      std::chrono::seconds d(n);
      // The final else stands for --relay-write-s. A flag added to the condition above needs a
      // branch of its own here, or its value would end up in relayWrite.
      if (flag == "--host-idle-s") o.hostIdle = d;
      else if (flag == "--guess-window-s") o.guessWindow = d;
      else if (flag == "--guess-block-s") o.guessBlock = d;
      else if (flag == "--relay-idle-s") o.relayIdle = d;
      else if (flag == "--handshake-wait-s") o.handshakeWait = d;
      else o.relayWrite = d;
    } else if (flag == "--redis") {
      ASSIGN_OR_RETURN(o.redisUrl, need());
      // An empty redisUrl later means that the flag was not given, so "--redis=" would start a
      // lone server instead of a node.
      if (o.redisUrl.empty()) return InvalidArgument("--redis: empty url");
    } else if (flag == "--node-id") {
      ASSIGN_OR_RETURN(o.nodeId, need());
      // The id becomes part of a Redis channel name and a field of the tab-separated node
      // messages; this character set keeps tabs and newlines out of both.
      if (!ValidNodeId(o.nodeId)) {
        return InvalidArgument("--node-id: 1 to 64 letters, digits, '.', '_' or '-', got \"" + o.nodeId + "\"");
      }
    } else if (flag == "--node-addr") {
      ASSIGN_OR_RETURN(o.nodeAddr, need());
      auto hp = SplitHostPort(o.nodeAddr);
      if (!hp.has_value()) return hp.error().wrap("--node-addr");
      if (hp->first.empty() || hp->second == 0) return InvalidArgument("--node-addr: needs a host and a port");
    } else if (flag == "--node-ca") {
      ASSIGN_OR_RETURN(o.nodeCaFile, need());
      if (o.nodeCaFile.empty()) return InvalidArgument("--node-ca: empty path");
    } else if (flag == "--cluster-secret-file") {
      ASSIGN_OR_RETURN(o.clusterSecretFile, need());
      if (o.clusterSecretFile.empty()) return InvalidArgument("--cluster-secret-file: empty path");
    } else if (StartsWith(flag, "--ai-")) {
      ASSIGN_OR_RETURN(auto v, need());
      // Two ways to fail: a returned error ends parsing at once, while false means that the flag
      // is not one of the AI flags and gets the same message as any unknown flag.
      ASSIGN_OR_RETURN(bool known, ai::ApplyAiFlag(o.ai, flag, v));
      if (!known) return InvalidArgument("unknown flag " + flag + " (see --help)");
    } else {
      return InvalidArgument("unknown flag " + flag + " (see --help)");
    }
  }
  // True when exactly one of the two is given; both or neither pass.
  if (o.certFile.empty() != o.keyFile.empty()) {
    return InvalidArgument("--cert and --key go together");
  }
  // Cluster flags without --redis are refused rather than ignored, so a forgotten --redis does not
  // start a lone server. With it, --node-id and --cluster-secret-file are required, while
  // --node-addr and --node-ca stay optional: main falls back to the bound address.
  if (o.redisUrl.empty()) {
    if (!o.nodeId.empty() || !o.nodeAddr.empty() || !o.clusterSecretFile.empty() || !o.nodeCaFile.empty()) {
      return InvalidArgument("--node-id, --node-addr, --node-ca and --cluster-secret-file need --redis");
    }
  } else if (o.nodeId.empty() || o.clusterSecretFile.empty()) {
    return InvalidArgument("--redis needs --node-id and --cluster-secret-file");
  }
  return o;
}

// Compares plain ASCII ranges, so the result does not depend on the locale. An empty id fails, and
// 64 characters is the longest accepted.
bool ValidNodeId(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The text is a printf format: its placeholders take the arguments after it strictly in order,
// kAddressTriesAllowed twice (IPv4 address and IPv6 /64), and a literal percent sign must be
// doubled. Times such as "30 minutes" or "90 s", and the "(32 MiB)", are typed into the text, so a
// change to those limits has to be made here by hand.
std::string HelpText() {
  return StrFormat(
      R"(Usage: corvane-rendezvous [flags]

The rendezvous server for Corvane: hands out 9-digit host codes, announces incoming sessions to
hosts, relays each session between viewer and host, and tells clients their public UDP address.

Flags:
  --listen ADDR:PORT  WebSocket/HTTP address (default 0.0.0.0:%d). Port 0 picks a free port.
                      IPv6: [::]:%d. Once bound, the server prints
                        listening on ADDR:PORT
                      on standard error with the port actually bound.
  --udp PORT          UDP address-probe port (default: the same number as the bound TCP port;
                      0 turns the probe off). Once bound it prints "udp probe on ADDR:PORT".
  --data DIR          data folder (default ./rendezvous-data). Holds the server secret ("secret",
                      mode 0600, created on first start) that signs host tokens, so hosts keep
                      their codes across server restarts. Keep it private.
  --cert FILE         PEM certificate chain; with --key the server speaks wss:// and https://.
  --key FILE          PEM private key for --cert.
  --privacy FILE      JSON privacy entries for the hosts' screen guard. Either a list of texts
                      given to every host at registration, or an object
                        {"all": [texts...], "hosts": {"123456789": [texts...], ...}}
                      where "hosts" gives one host code its own list (sent with each session).
  --trust-proxy       take the client's address from X-Forwarded-For when the request comes
                      from a trusted proxy (by default one on this machine: 127.0.0.0/8, ::1).
                      The list is read from its end past every trusted proxy; entries may carry
                      a port ("192.0.2.1:4711", "[2001:db8::1]:4711").
  --trusted-proxies RANGES
                      comma-separated address ranges of the reverse proxies in front of the
                      server ("10.0.0.0/8,2001:db8::/32"); implies --trust-proxy. Requests
                      from other peers keep their socket address whatever they send.
  --redis URL         run as one node of several: codes, presence and host tokens are shared
                      through the Redis server at URL (redis://IP:PORT or unix:///PATH). Needs
                      --node-id and --cluster-secret-file. Without it the server runs alone.
  --node-id ID        this node's name among the nodes (letters, digits, '.', '_', '-').
  --node-addr H:P     the address other nodes reach this one on (default: the bound address).
                      A node serving TLS (--cert, --key) is reached over wss://, its
                      certificate checked against that address.
  --node-ca FILE      certificate authorities (PEM) trusted for other nodes' certificates, in
                      addition to the system's.
  --cluster-secret-file FILE
                      the secret (64 hex digits, mode 0600) every node signs host tokens with,
                      in place of the data folder's, so a host keeps its code on any node.
  --max-connections N sockets served at once (default: the limit on open files, less a
                      reserve). Beyond it new connections get "503 Service Unavailable".
  --help              this text.

Endpoints:
  /host                  host registration (WebSocket)
  /connect?code=CODE     viewer connect (WebSocket)
  /session?sid=SID       host side of a session (WebSocket)
  /healthz               "ok" ("degraded" on a node that cannot reach Redis)
  /metrics               Prometheus text format

Limits:
  Relayed messages up to %zu bytes (32 MiB); larger ones end the session.
  A registered host that sends nothing (not even a ping) for 90 s is dropped.
  A host must open its session socket within 10 s of the announcement.
  Failed connects (unknown codes, and handshakes the host refused with a wrong code) are
  counted over 30 minutes per IPv4 address (%d) and its /24 (%d), per IPv6 /64 (%d), /56 (%d)
  and /48 (%d); an unknown code asked for again within that time is not counted again. Reaching a
  number blocks that address or network with "conn.tooManyTries" for 30 minutes, each further
  block within a day twice as long (at most 24 hours). A registered code that
  %d connects failed against admits only viewers without failures, one per 10 s. The code of a
  host that closed the program is answered "conn.hostClosed" for 30 minutes, until it is
  registered again. Server-wide,
  more than %d failures at once or %d a minute sustained lock out every address with a failure
  on record for a minute, doubling while it goes on (at most an hour).
  Per address: at most %d sockets and %d host registrations at once (IPv6: twice that per /64,
  eight times per /48), 60 new registrations in a burst then one a second; beyond, HTTP 429.
  At most %d connects to one code and %d from one address may wait for their handshake at once;
  a handshake must finish within 20 s.

Logs one line per event on standard error. SIGTERM or SIGINT end the server cleanly.
)",
      kDefaultPort, kDefaultPort, kMaxMessageBytes, kAddressTriesAllowed, kNet24TriesAllowed, kAddressTriesAllowed,
      kNet56TriesAllowed, kNet48TriesAllowed, kCodeTriesAllowed, kServerTriesBurst, kServerTriesPerMinute,
      kSocketsPerAddress, kHostsPerAddress, kPendingPerCode, kPendingPerViewer) +
         "\n" + ai::AiHelpText();
}

}  // namespace corvane::rendezvous
