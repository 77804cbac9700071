// corvane-rendezvous under load, measured from outside:
//   BM_RelayOneWay         viewer -> host through the relay, 1 MiB binary messages, bytes/s one way.
//                          The two ends are minimal blocking WebSocket clients (a pre-masked frame
//                          sent again and again; frames counted, payload skipped), so that the figure
//                          is the server's and not the clients' cost.
//   BM_RelayOneWayWsConn   the same with the program's own WebSocket connections (net/ws_conn.h) on
//                          both ends: what two Corvane instances get.
//   BM_IdleHostMemory      growth of the server's resident memory (VmRSS in /proc) per registered
//                          idle host, with --hosts hosts connected (default 10000).
//   BM_FailedConnectsDuringRelay/N/C
//                          a code-guessing flood beside a busy relay: after N failed connects from
//                          distinct addresses (so the limiter tracks N keys), C clients (0: none) keep
//                          sending failed connects, each from a fresh /24 (X-Forwarded-For from a
//                          trusted proxy on loopback), while one relay moves 1 MiB messages. Reports
//                          the failed connects answered per second and the relay's bytes/s beside them.
//   BM_IdleHostMemoryClustered
//                          the same for one node of a cluster (--redis to a private redis-server on a
//                          Unix socket, no persistence): each host's code also claimed and refreshed
//                          in Redis. Also reports host registrations per second through that node.
//   BM_RelayForwarded      BM_RelayOneWay across two nodes of a cluster: the viewer on node B, the
//                          host's session socket on node A, which relays it to B over a node link.
//   BM_SetupsThroughNodes  session set-ups per second over three nodes, each on a different node
//                          than the last (connect, incoming through the host's node, session socket on
//                          a third node forwarded to the viewer's, ready, the two handshake messages
//                          from the host, both ends closed); /C: C clients at once, each with a host
//                          of its own.
//   BM_SetupsThroughBalancer
//                          the same through HAProxy in TCP mode, round robin over the three nodes, as
//                          the one address every host and viewer uses: each connection lands on
//                          whichever node the balancer picks.
// Each benchmark starts the server as its own process on 127.0.0.1 with a fresh data folder; the
// counter server_cpu is the share of one core the server used meanwhile.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <cstring>
#include <future>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "core/async.h"
#include "core/strings.h"
#include "net/ws_conn.h"

extern char** environ;

namespace corvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

int gHosts = 10000;

std::string serverBinary() {
  if (const char* d = std::getenv("CORVANE_BIN_DIR")) return std::string(d) + "/corvane-rendezvous";
  return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / "corvane-rendezvous").string();
}

// One corvane-rendezvous process with its log in a temporary folder.
class ServerProcess {
 public:
  explicit ServerProcess(const std::vector<std::string>& extra = {}) {
    char tmpl[] = "/tmp/rdv-bench-XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::string bin = serverBinary();
    std::string log = dir_ + "/server.log";
    std::vector<std::string> args = {bin, "--listen", "127.0.0.1:0", "--data", dir_ + "/data", "--udp", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&fa);
    std::regex re("listening on (\\S+)");
    for (int i = 0; i < 500 && pid_ != 0 && addr_.empty(); i++) {
      std::ifstream in(log);
      std::stringstream ss;
      ss << in.rdbuf();
      std::smatch m;
      std::string text = ss.str();
      if (std::regex_search(text, m, re)) addr_ = m[1];
      else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~ServerProcess() {
    if (pid_ != 0) {
      kill(pid_, SIGTERM);
      int st;
      waitpid(pid_, &st, 0);
    }
    fs::remove_all(dir_);
  }
  bool ok() const { return !addr_.empty(); }
  std::string url() const { return "ws://" + addr_; }
  std::string logPath() const { return dir_ + "/server.log"; }
  // CPU time (user + system) the server has used so far, in seconds.
  double cpuSeconds() const { return cpuSecondsOf(pid_); }
  static double cpuSecondsOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; i++) {
      if (i == 14) utime = std::stoull(f);
      if (i == 15) stime = std::stoull(f);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  long long rssBytes() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (StartsWith(line, "VmRSS:")) return std::atoll(line.c_str() + 6) * 1024;
    }
    return -1;
  }

 private:
  pid_t pid_ = 0;
  std::string dir_, addr_;
};

std::string hello(int i) {
  json fp = {{"g", StrFormat("bench-g-%d", i)}, {"v", StrFormat("bench-v-%d", i)}, {"m", nullptr}, {"h", "bench"}};
  return json{{"t", "hello"}, {"id", ""}, {"token", ""}, {"fp", fp}}.dump();
}

// A registered host: its registration socket and code.
struct Host {
  std::shared_ptr<WsConn> conn;
  std::string code;
};

Task<Result<Host>> registerHost(std::string url, int i) {
  CO_ASSIGN_OR_RETURN(auto conn, co_await WsConn::Dial(url + "/host"));
  CO_RETURN_IF_ERROR(co_await conn->WriteText(hello(i)));
  conn->SetReadDeadline(Clock::now() + std::chrono::seconds(20));
  CO_ASSIGN_OR_RETURN(auto msg, co_await conn->ReadMessage());
  conn->SetReadDeadline(std::nullopt);
  auto j = json::parse(AsText(msg.data), nullptr, false);
  if (!j.is_object() || j.value("t", "") != "registered") co_return Internal("unexpected reply");
  co_return Host{conn, j.value("id", "")};
}

struct Session {
  Host host;
  std::shared_ptr<WsConn> viewer;       // on the sender's thread
  std::shared_ptr<WsConn> hostSession;  // on the receiver's thread
};

Task<Result<std::shared_ptr<WsConn>>> dialOn(std::string url) { co_return co_await WsConn::Dial(url); }

void BM_RelayOneWayWsConn(benchmark::State& state) {
  ServerProcess server;
  if (!server.ok()) return state.SkipWithError("server did not start");
  // Sender and receiver each get a thread, as viewer and host would be separate machines.
  IoThread sendThread, recvThread;
  auto host = RunSync(sendThread.executor(), registerHost(server.url(), 0));
  if (!host.has_value()) return state.SkipWithError(host.error().text().c_str());
  auto viewer = RunSync(sendThread.executor(), dialOn(server.url() + "/connect?code=" + host->code));
  if (!viewer.has_value()) return state.SkipWithError(viewer.error().text().c_str());
  auto incoming = RunSync(sendThread.executor(), host->conn->ReadMessage());
  if (!incoming.has_value()) return state.SkipWithError(incoming.error().text().c_str());
  std::string sid = json::parse(AsText(incoming->data)).value("sid", "");
  auto hostSession = RunSync(recvThread.executor(), dialOn(server.url() + "/session?sid=" + sid));
  if (!hostSession.has_value()) return state.SkipWithError(hostSession.error().text().c_str());
  auto ready = RunSync(sendThread.executor(), (*viewer)->ReadMessage());
  if (!ready.has_value()) return state.SkipWithError(ready.error().text().c_str());

  const size_t kMessage = 1 << 20;
  const int kBatch = static_cast<int>(state.range(0));
  Bytes payload(kMessage, 0x5a);
  auto send = [](std::shared_ptr<WsConn> c, const Bytes* p, int n) -> Task<bool> {
    for (int i = 0; i < n; i++) {
      if (!(co_await c->WriteMessage(MsgType::kBinary, *p)).has_value()) co_return false;
    }
    co_return true;
  };
  auto recv = [](std::shared_ptr<WsConn> c, int n, size_t size) -> Task<bool> {
    for (int i = 0; i < n; i++) {
      auto m = co_await c->ReadMessage();
      if (!m.has_value() || m->data.size() != size) co_return false;
    }
    co_return true;
  };
  double cpu0 = server.cpuSeconds();
  auto t0 = Clock::now();
  for (auto _ : state) {
    auto got = std::async(std::launch::async, [&] { return RunSync(recvThread.executor(), recv(*hostSession, kBatch, kMessage)); });
    bool sent = RunSync(sendThread.executor(), send(*viewer, &payload, kBatch));
    if (!sent || !got.get()) return state.SkipWithError("relay failed");
  }
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBatch * static_cast<int64_t>(kMessage));
  // How busy the server's one thread was: near 1 means the server is the limit, lower means the
  // clients (or other load on the machine) are.
  state.counters["server_cpu"] = (server.cpuSeconds() - cpu0) / wall;
  (*viewer)->Close();
  (*hostSession)->Close();
  host->conn->Close();
}
BENCHMARK(BM_RelayOneWayWsConn)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);


// ---------------------------------------------------------------------------------------------------
// A minimal blocking WebSocket client for load generation (RFC 6455 framing, no extensions).
class RawWs {
 public:
  ~RawWs() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Connects to 127.0.0.1:port and upgrades target; returns false on any failure.
  bool Open(uint16_t port, const std::string& target, const std::string& extraHeaders = "") {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
                      extraHeaders + "\r\n";
    if (!sendAll(req.data(), req.size())) return false;
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (::recv(fd_, &c, 1, 0) != 1) return false;
      head += c;
    }
    return StartsWith(head, "HTTP/1.1 101");
  }

  bool sendAll(const void* p, size_t n) {
    auto* b = static_cast<const char*>(p);
    while (n > 0) {
      ssize_t w = ::send(fd_, b, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      b += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }

  // A whole masked binary frame (client to server) with the given payload.
  static std::string MaskedFrame(const Bytes& payload) {
    std::string f;
    f += static_cast<char>(0x82);
    f += static_cast<char>(0x80 | 127);
    for (int i = 7; i >= 0; i--) f += static_cast<char>((static_cast<uint64_t>(payload.size()) >> (8 * i)) & 0xff);
    const uint8_t key[4] = {0x11, 0x22, 0x33, 0x44};
    f.append(reinterpret_cast<const char*>(key), 4);
    for (size_t i = 0; i < payload.size(); i++) f += static_cast<char>(payload[i] ^ key[i & 3]);
    return f;
  }

  // A whole masked binary frame of fewer than 126 payload bytes (the length in its shortest form).
  static std::string SmallMaskedFrame(const Bytes& payload) {
    std::string f;
    f += static_cast<char>(0x82);
    f += static_cast<char>(0x80 | (payload.size() & 0x7f));
    const uint8_t key[4] = {0x11, 0x22, 0x33, 0x44};
    f.append(reinterpret_cast<const char*>(key), 4);
    for (size_t i = 0; i < payload.size(); i++) f += static_cast<char>(payload[i] ^ key[i & 3]);
    return f;
  }

  // Reads server frames until n whole messages have ended; returns the payload bytes seen.
  // Returns -1 on a read error or a close frame.
  long long ReadMessages(int n, std::vector<char>& buf) {
    long long payload = 0;
    int done = 0;
    size_t have = 0, pos = 0;
    uint64_t remain = 0;  // payload bytes of the current frame still to skip
    bool fin = false;
    auto need = [&](size_t k) -> bool {
      while (have - pos < k) {
        if (pos > 0) {
          std::memmove(buf.data(), buf.data() + pos, have - pos);
          have -= pos;
          pos = 0;
        }
        ssize_t r = ::recv(fd_, buf.data() + have, buf.size() - have, 0);
        if (r <= 0) return false;
        have += static_cast<size_t>(r);
      }
      return true;
    };
    while (done < n) {
      if (remain > 0) {
        if (pos == have) {
          ssize_t r = ::recv(fd_, buf.data(), buf.size(), 0);
          if (r <= 0) return -1;
          have = static_cast<size_t>(r);
          pos = 0;
        }
        size_t take = static_cast<size_t>(std::min<uint64_t>(remain, have - pos));
        pos += take;
        remain -= take;
        payload += static_cast<long long>(take);
        if (remain == 0 && fin) done++;
        continue;
      }
      if (!need(2)) return -1;
      uint8_t b0 = static_cast<uint8_t>(buf[pos]), b1 = static_cast<uint8_t>(buf[pos + 1]);
      if ((b0 & 0x0f) == 0x8) return -1;
      fin = (b0 & 0x80) != 0;
      uint64_t len = b1 & 0x7f;
      size_t hdr = 2;
      if (len == 126) hdr = 4;
      if (len == 127) hdr = 10;
      if (!need(hdr)) return -1;
      if (len >= 126) {
        len = 0;
        for (size_t i = 2; i < hdr; i++) len = (len << 8) | static_cast<uint8_t>(buf[pos + i]);
      }
      pos += hdr;
      remain = len;
      if (remain == 0 && fin) done++;
    }
    return payload;
  }

  // Reads one small text frame (such as "ready") whole.
  std::string ReadText() {
    std::vector<char> buf(4096);
    uint8_t h[2];
    if (::recv(fd_, h, 2, MSG_WAITALL) != 2) return "";
    size_t len = h[1] & 0x7f;
    if (len >= 126) return "";
    std::string s(len, '\0');
    if (len > 0 && ::recv(fd_, s.data(), len, MSG_WAITALL) != static_cast<ssize_t>(len)) return "";
    return s;
  }

 private:
  int fd_ = -1;
};

// Each iteration sends batch messages of size bytes (frame, pre-masked) from viewer and reads them
// all at hostSession; sets the bytes processed and the wall time taken. False when the relay failed.
bool relayBatches(benchmark::State& state, RawWs& viewer, RawWs& hostSession, int batch, size_t size,
                  const std::string& frame, std::vector<char>& rbuf, double* wall) {
  auto t0 = Clock::now();
  for (auto _ : state) {
    auto got = std::async(std::launch::async, [&] { return hostSession.ReadMessages(batch, rbuf); });
    bool sent = true;
    for (int i = 0; i < batch && sent; i++) sent = viewer.sendAll(frame.data(), frame.size());
    if (!sent || got.get() != static_cast<long long>(batch) * static_cast<long long>(size)) return false;
  }
  *wall = std::chrono::duration<double>(Clock::now() - t0).count();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * batch * static_cast<int64_t>(size));
  return true;
}

uint16_t portOf(const std::string& url) { return static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1))); }

void BM_RelayOneWay(benchmark::State& state) {
  ServerProcess server;
  if (!server.ok()) return state.SkipWithError("server did not start");
  IoThread io;
  auto host = RunSync(io.executor(), registerHost(server.url(), 0));
  if (!host.has_value()) return state.SkipWithError(host.error().text().c_str());
  uint16_t port = portOf(server.url());
  RawWs viewer, hostSession;
  if (!viewer.Open(port, "/connect?code=" + host->code)) return state.SkipWithError("viewer connect failed");
  auto incoming = RunSync(io.executor(), host->conn->ReadMessage());
  if (!incoming.has_value()) return state.SkipWithError(incoming.error().text().c_str());
  std::string sid = json::parse(AsText(incoming->data)).value("sid", "");
  if (!hostSession.Open(port, "/session?sid=" + sid)) return state.SkipWithError("session dial failed");
  if (viewer.ReadText().find("ready") == std::string::npos) return state.SkipWithError("no ready");

  const size_t kMessage = 1 << 20;
  const int kBatch = static_cast<int>(state.range(0));
  const std::string frame = RawWs::MaskedFrame(Bytes(kMessage, 0x5a));
  std::vector<char> rbuf(1 << 20);
  double cpu0 = server.cpuSeconds();
  double wall = 0;
  if (!relayBatches(state, viewer, hostSession, kBatch, kMessage, frame, rbuf, &wall)) {
    return state.SkipWithError("relay failed");
  }
  state.counters["server_cpu"] = (server.cpuSeconds() - cpu0) / wall;
  host->conn->Close();
}
BENCHMARK(BM_RelayOneWay)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// The n-th failed connect: a code nobody holds (a different one each time, as a spray across codes
// would), from a forwarded address in a /24 of its own. Returns whether the server answered with an
// error message.
bool failedConnect(uint16_t port, uint32_t n) {
  RawWs ws;
  std::string xff = StrFormat("X-Forwarded-For: 10.%u.%u.1\r\n", (n >> 8) & 0xff, n & 0xff);
  if (n >= 65536) xff = StrFormat("X-Forwarded-For: 11.%u.%u.%u\r\n", (n >> 16) & 0xff, (n >> 8) & 0xff, n & 0xff);
  if (!ws.Open(port, StrFormat("/connect?code=1%08u", n), xff)) return false;
  return ws.ReadText().find("\"error\"") != std::string::npos;
}

void BM_FailedConnectsDuringRelay(benchmark::State& state) {
  const int prefill = static_cast<int>(state.range(0));
  const int kClients = static_cast<int>(state.range(1));
  ServerProcess server({"--trust-proxy"});
  if (!server.ok()) return state.SkipWithError("server did not start");
  uint16_t port = portOf(server.url());
  std::atomic<uint32_t> next{0};
  std::atomic<uint64_t> answered{0};
  auto flood = [&](int clients, std::function<bool()> more) {
    std::vector<std::thread> ts;
    for (int c = 0; c < clients; c++) {
      ts.emplace_back([&] {
        while (more()) {
          if (failedConnect(port, next++)) answered++;
        }
      });
    }
    for (auto& t : ts) t.join();
  };
  // Fill the limiter's tables first.
  flood(4, [&] { return next.load() < static_cast<uint32_t>(prefill); });

  IoThread io;
  auto host = RunSync(io.executor(), registerHost(server.url(), 0));
  if (!host.has_value()) return state.SkipWithError(host.error().text().c_str());
  RawWs viewer, hostSession;
  if (!viewer.Open(port, "/connect?code=" + host->code)) return state.SkipWithError("viewer connect failed");
  auto incoming = RunSync(io.executor(), host->conn->ReadMessage());
  if (!incoming.has_value()) return state.SkipWithError(incoming.error().text().c_str());
  std::string sid = json::parse(AsText(incoming->data)).value("sid", "");
  if (!hostSession.Open(port, "/session?sid=" + sid)) return state.SkipWithError("session dial failed");
  if (viewer.ReadText().find("ready") == std::string::npos) return state.SkipWithError("no ready");

  const size_t kMessage = 1 << 20;
  const int kBatch = 16;
  const std::string frame = RawWs::MaskedFrame(Bytes(kMessage, 0x5a));
  std::vector<char> rbuf(1 << 20);
  std::atomic<bool> stop{false};
  answered = 0;
  auto t0 = Clock::now();
  std::thread load([&] {
    flood(kClients, [&] { return !stop.load(); });
  });
  bool ok = true;
  for (auto _ : state) {
    auto got = std::async(std::launch::async, [&] { return hostSession.ReadMessages(kBatch, rbuf); });
    bool sent = true;
    for (int i = 0; i < kBatch && sent; i++) sent = viewer.sendAll(frame.data(), frame.size());
    if (!sent || got.get() != static_cast<long long>(kBatch) * static_cast<long long>(kMessage)) ok = false;
    if (!ok) break;
  }
  stop = true;
  load.join();
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!ok) return state.SkipWithError("relay failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBatch * static_cast<int64_t>(kMessage));
  state.counters["failed_connects_per_s"] = static_cast<double>(answered.load()) / wall;
  state.counters["prefill"] = prefill;
  state.counters["server_rss_MiB"] = static_cast<double>(server.rssBytes()) / (1 << 20);
  host->conn->Close();
}
BENCHMARK(BM_FailedConnectsDuringRelay)->Args({0, 0})->Args({0, 4})->Args({100'000, 4})->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);

void raiseFileLimit() {
  rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// Registers hosts [from, to) with a few dials in flight at a time.
Task<Status> registerMany(std::string url, int from, int to, std::vector<Host>* out) {
  constexpr int kParallel = 32;
  std::vector<Host> hosts(to - from);
  auto worker = [](std::string url, int from, int to, int stride, int first, std::vector<Host>* hosts) -> Task<Status> {
    for (int i = first; i < to - from; i += stride) {
      CO_ASSIGN_OR_RETURN((*hosts)[i], co_await registerHost(url, from + i));
    }
    co_return Ok();
  };
  auto ex = co_await asio::this_coro::executor;
  TaskGroup g(Context::Root(ex));
  for (int w = 0; w < kParallel; w++) {
    g.Spawn([=, &hosts](ContextPtr) { return worker(url, from, to, kParallel, w, &hosts); });
  }
  CO_RETURN_IF_ERROR(co_await g.Wait());
  for (auto& h : hosts) out->push_back(std::move(h));
  co_return Ok();
}

void BM_IdleHostMemory(benchmark::State& state) {
  raiseFileLimit();
  for (auto _ : state) {
    // All hosts come from 127.0.0.1: lift the per-address caps.
    ServerProcess server({"--address-cap-scale", "1000"});
    if (!server.ok()) return state.SkipWithError("server did not start");
    IoThread io;
    std::vector<Host> hosts;
    // A few hosts first, so that one-time allocations (pools, tables' first growth) are in the base.
    auto warm = RunSync(io.executor(), registerMany(server.url(), 0, 100, &hosts));
    if (!warm.has_value()) return state.SkipWithError(warm.error().text().c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    long long base = server.rssBytes();
    auto all = RunSync(io.executor(), registerMany(server.url(), 100, 100 + gHosts, &hosts));
    if (!all.has_value()) return state.SkipWithError(all.error().text().c_str());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    long long after = server.rssBytes();
    state.counters["hosts"] = gHosts;
    state.counters["rss_MiB"] = static_cast<double>(after) / (1 << 20);
    state.counters["bytes_per_host"] = static_cast<double>(after - base) / gHosts;
    RunSync(io.executor(), [](std::vector<Host>* hosts) -> Task<void> {
      for (auto& h : *hosts) h.conn->Close();
      co_return;
    }(&hosts));
  }
}
BENCHMARK(BM_IdleHostMemory)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// A private redis-server on a Unix socket in a temporary folder, with no persistence.
class RedisProcess {
 public:
  RedisProcess() {
    char tmpl[] = "/tmp/rdv-bench-redis-XXXXXX";
    dir_ = mkdtemp(tmpl);
    socket_ = dir_ + "/redis.sock";
    std::vector<std::string> args = {"redis-server", "--port", "0", "--unixsocket", socket_, "--save", "",
                                     "--appendonly", "no", "--dir", dir_};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, "redis-server", &fa, nullptr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&fa);
    for (int i = 0; i < 500 && pid_ != 0 && !fs::exists(socket_); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ofstream(dir_ + "/secret") << std::string(64, 'b') << "\n";
    fs::permissions(dir_ + "/secret", fs::perms::owner_read | fs::perms::owner_write);
  }
  ~RedisProcess() {
    if (pid_ != 0) {
      kill(pid_, SIGKILL);
      int st;
      waitpid(pid_, &st, 0);
    }
    fs::remove_all(dir_);
  }
  bool ok() const { return pid_ != 0 && fs::exists(socket_); }
  std::vector<std::string> nodeArgs(const std::string& id) const {
    return {"--redis", "unix://" + socket_, "--node-id", id, "--cluster-secret-file", dir_ + "/secret"};
  }

 private:
  pid_t pid_ = 0;
  std::string dir_, socket_;
};

void BM_IdleHostMemoryClustered(benchmark::State& state) {
  raiseFileLimit();
  for (auto _ : state) {
    RedisProcess redis;
    if (!redis.ok()) return state.SkipWithError("redis-server did not start (scripts/setup installs it)");
    auto args = redis.nodeArgs("bench-1");
    args.insert(args.end(), {"--address-cap-scale", "1000"});
    ServerProcess server(args);
    if (!server.ok()) return state.SkipWithError("server did not start");
    IoThread io;
    std::vector<Host> hosts;
    auto warm = RunSync(io.executor(), registerMany(server.url(), 0, 100, &hosts));
    if (!warm.has_value()) return state.SkipWithError(warm.error().text().c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    long long base = server.rssBytes();
    auto start = std::chrono::steady_clock::now();
    auto all = RunSync(io.executor(), registerMany(server.url(), 100, 100 + gHosts, &hosts));
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!all.has_value()) return state.SkipWithError(all.error().text().c_str());
    // Past one refresh of every claim (every 10 s), so its buffers are in the figure.
    std::this_thread::sleep_for(std::chrono::seconds(11));
    long long after = server.rssBytes();
    state.counters["hosts"] = gHosts;
    state.counters["rss_MiB"] = static_cast<double>(after) / (1 << 20);
    state.counters["bytes_per_host"] = static_cast<double>(after - base) / gHosts;
    state.counters["registrations_per_s"] = gHosts / took;
    RunSync(io.executor(), [](std::vector<Host>* hosts) -> Task<void> {
      for (auto& h : *hosts) h.conn->Close();
      co_return;
    }(&hosts));
  }
}
BENCHMARK(BM_IdleHostMemoryClustered)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Node n of a three-node cluster on redis.
std::vector<std::string> clusterNode(const RedisProcess& redis, int n) {
  auto args = redis.nodeArgs("bench-" + std::to_string(n));
  args.insert(args.end(), {"--address-cap-scale", "1000"});
  return args;
}

// Waits until every node's presence is written (a node dialing another needs its address).
bool nodesPresent(const std::vector<std::unique_ptr<ServerProcess>>& nodes) {
  for (int i = 0; i < 500; i++) {
    bool all = true;
    for (auto& n : nodes) {
      std::ifstream in(n->logPath());
      std::stringstream ss;
      ss << in.rdbuf();
      all = all && ss.str().find(" present at ") != std::string::npos;
    }
    if (all) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void BM_RelayForwarded(benchmark::State& state) {
  RedisProcess redis;
  if (!redis.ok()) return state.SkipWithError("redis-server did not start (scripts/setup installs it)");
  std::vector<std::unique_ptr<ServerProcess>> nodes;
  for (int n = 0; n < 2; n++) nodes.push_back(std::make_unique<ServerProcess>(clusterNode(redis, n)));
  for (auto& n : nodes) {
    if (!n->ok()) return state.SkipWithError("node did not start");
  }
  if (!nodesPresent(nodes)) return state.SkipWithError("nodes not present in redis");
  IoThread io;
  auto host = RunSync(io.executor(), registerHost(nodes[0]->url(), 0));
  if (!host.has_value()) return state.SkipWithError(host.error().text().c_str());
  RawWs viewer, hostSession;
  if (!viewer.Open(portOf(nodes[1]->url()), "/connect?code=" + host->code)) return state.SkipWithError("connect failed");
  auto incoming = RunSync(io.executor(), host->conn->ReadMessage());
  if (!incoming.has_value()) return state.SkipWithError(incoming.error().text().c_str());
  std::string sid = json::parse(AsText(incoming->data)).value("sid", "");
  if (!hostSession.Open(portOf(nodes[0]->url()), "/session?sid=" + sid)) return state.SkipWithError("session dial failed");
  if (viewer.ReadText().find("ready") == std::string::npos) return state.SkipWithError("no ready");

  const size_t kMessage = 1 << 20;
  const int kBatch = static_cast<int>(state.range(0));
  const std::string frame = RawWs::MaskedFrame(Bytes(kMessage, 0x5a));
  std::vector<char> rbuf(1 << 20);
  double cpuA = nodes[0]->cpuSeconds(), cpuB = nodes[1]->cpuSeconds();
  double wall = 0;
  if (!relayBatches(state, viewer, hostSession, kBatch, kMessage, frame, rbuf, &wall)) {
    return state.SkipWithError("relay failed");
  }
  state.counters["host_node_cpu"] = (nodes[0]->cpuSeconds() - cpuA) / wall;
  state.counters["viewer_node_cpu"] = (nodes[1]->cpuSeconds() - cpuB) / wall;
  state.counters["rss_host_node_MiB"] = static_cast<double>(nodes[0]->rssBytes()) / (1 << 20);
  state.counters["rss_viewer_node_MiB"] = static_cast<double>(nodes[1]->rssBytes()) / (1 << 20);
  host->conn->Close();
}
BENCHMARK(BM_RelayForwarded)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// One set-up for host: the connect on viewerPort, the session socket on sessionPort. Returns an empty
// string, or what failed.
std::string setupOn(IoThread& io, uint16_t viewerPort, uint16_t sessionPort, Host& host) {
  static const std::string hs = RawWs::SmallMaskedFrame(Bytes(64, 0x33));
  std::vector<char> rbuf(1 << 16);
  RawWs viewer, hostSession;
  if (!viewer.Open(viewerPort, "/connect?code=" + host.code)) return "connect failed";
  auto incoming = RunSync(io.executor(), host.conn->ReadMessage());
  if (!incoming.has_value()) return incoming.error().text();
  std::string sid = json::parse(AsText(incoming->data)).value("sid", "");
  if (!hostSession.Open(sessionPort, "/session?sid=" + sid)) return "session dial failed";
  if (viewer.ReadText().find("ready") == std::string::npos) return "no ready";
  // The host's two handshake messages end the handshake: the closes below count as no failure.
  if (!hostSession.sendAll(hs.data(), hs.size()) || !hostSession.sendAll(hs.data(), hs.size()) ||
      viewer.ReadMessages(2, rbuf) != 128) {
    return "handshake messages not relayed";
  }
  return "";
}

// One set-up for host on the cluster's nodes: the connect on node 1 or 2, the session socket on the
// other one.
std::string setupOnce(IoThread& io, const std::vector<std::unique_ptr<ServerProcess>>& nodes, Host& host, uint64_t n) {
  return setupOn(io, portOf(nodes[1 + n % 2]->url()), portOf(nodes[2 - n % 2]->url()), host);
}

void BM_SetupsThroughNodes(benchmark::State& state) {
  raiseFileLimit();
  RedisProcess redis;
  if (!redis.ok()) return state.SkipWithError("redis-server did not start (scripts/setup installs it)");
  std::vector<std::unique_ptr<ServerProcess>> nodes;
  for (int n = 0; n < 3; n++) nodes.push_back(std::make_unique<ServerProcess>(clusterNode(redis, n)));
  for (auto& n : nodes) {
    if (!n->ok()) return state.SkipWithError("node did not start");
  }
  if (!nodesPresent(nodes)) return state.SkipWithError("nodes not present in redis");
  IoThread io;
  // One host per client, each on node 0; the clients run their set-ups at once.
  const int clients = static_cast<int>(state.range(0));
  std::vector<Host> hosts;
  for (int i = 0; i < clients; i++) {
    auto host = RunSync(io.executor(), registerHost(nodes[0]->url(), i));
    if (!host.has_value()) return state.SkipWithError(host.error().text().c_str());
    hosts.push_back(std::move(*host));
  }
  uint64_t n = 0;
  for (auto _ : state) {
    std::vector<std::future<std::string>> runs;
    for (int i = 0; i < clients; i++) {
      runs.push_back(std::async(std::launch::async, [&, i, k = n + i] { return setupOnce(io, nodes, hosts[i], k); }));
    }
    for (auto& r : runs) {
      auto why = r.get();
      if (!why.empty()) return state.SkipWithError(why.c_str());
    }
    n += static_cast<uint64_t>(clients);
  }
  state.counters["setups_per_s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
  for (int i = 0; i < 3; i++) {
    state.counters["node" + std::to_string(i) + "_cpu_s"] = nodes[static_cast<size_t>(i)]->cpuSeconds();
  }
  RunSync(io.executor(), [](std::vector<Host>* hosts) -> Task<void> {
    for (auto& h : *hosts) h.conn->Close();
    co_return;
  }(&hosts));
}
BENCHMARK(BM_SetupsThroughNodes)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// A free loopback TCP port (bound and released; the balancer binds it right after).
uint16_t freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  if (fd >= 0) close(fd);
  return port;
}

// HAProxy in TCP mode on a loopback port, round robin over the given nodes, in the foreground.
class BalancerProcess {
 public:
  explicit BalancerProcess(const std::vector<std::unique_ptr<ServerProcess>>& nodes) {
    char tmpl[] = "/tmp/rdv-bench-haproxy-XXXXXX";
    dir_ = mkdtemp(tmpl);
    port_ = freePort();
    std::ofstream cfg(dir_ + "/haproxy.cfg");
    cfg << "global\n  maxconn 4000\ndefaults\n  mode tcp\n  timeout connect 1s\n  timeout client 60s\n"
        << "  timeout server 60s\nfrontend rdv\n  bind 127.0.0.1:" << port_ << "\n  default_backend nodes\n"
        << "backend nodes\n  balance roundrobin\n";
    for (size_t i = 0; i < nodes.size(); i++) cfg << "  server n" << i << " 127.0.0.1:" << portOf(nodes[i]->url()) << "\n";
    cfg.close();
    std::vector<std::string> args = {"haproxy", "-db", "-f", dir_ + "/haproxy.cfg"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, (dir_ + "/haproxy.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (port_ == 0 || posix_spawnp(&pid_, "haproxy", &fa, nullptr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&fa);
    for (int i = 0; i < 500 && pid_ != 0 && !listening_; i++) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(port_);
      listening_ = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      close(fd);
      if (!listening_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~BalancerProcess() {
    if (pid_ != 0) {
      kill(pid_, SIGTERM);
      int st;
      waitpid(pid_, &st, 0);
    }
    fs::remove_all(dir_);
  }
  bool ok() const { return listening_; }
  uint16_t port() const { return port_; }
  double cpuSeconds() const { return ServerProcess::cpuSecondsOf(pid_); }

 private:
  pid_t pid_ = 0;
  uint16_t port_ = 0;
  bool listening_ = false;
  std::string dir_;
};

void BM_SetupsThroughBalancer(benchmark::State& state) {
  raiseFileLimit();
  RedisProcess redis;
  if (!redis.ok()) return state.SkipWithError("redis-server did not start (scripts/setup installs it)");
  std::vector<std::unique_ptr<ServerProcess>> nodes;
  for (int n = 0; n < 3; n++) nodes.push_back(std::make_unique<ServerProcess>(clusterNode(redis, n)));
  for (auto& n : nodes) {
    if (!n->ok()) return state.SkipWithError("node did not start");
  }
  if (!nodesPresent(nodes)) return state.SkipWithError("nodes not present in redis");
  BalancerProcess balancer(nodes);
  if (!balancer.ok()) return state.SkipWithError("haproxy did not start (scripts/setup installs it)");
  const std::string url = "ws://127.0.0.1:" + std::to_string(balancer.port());
  IoThread io;
  const int clients = static_cast<int>(state.range(0));
  std::vector<Host> hosts;
  for (int i = 0; i < clients; i++) {
    auto host = RunSync(io.executor(), registerHost(url, i));
    if (!host.has_value()) return state.SkipWithError(host.error().text().c_str());
    hosts.push_back(std::move(*host));
  }
  double cpu0 = balancer.cpuSeconds();
  uint64_t n = 0;
  for (auto _ : state) {
    std::vector<std::future<std::string>> runs;
    for (int i = 0; i < clients; i++) {
      runs.push_back(std::async(std::launch::async, [&, i] { return setupOn(io, balancer.port(), balancer.port(), hosts[i]); }));
    }
    for (auto& r : runs) {
      auto why = r.get();
      if (!why.empty()) return state.SkipWithError(why.c_str());
    }
    n += static_cast<uint64_t>(clients);
  }
  state.counters["setups_per_s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
  state.counters["haproxy_cpu_s"] = balancer.cpuSeconds() - cpu0;
  for (int i = 0; i < 3; i++) {
    state.counters["node" + std::to_string(i) + "_cpu_s"] = nodes[static_cast<size_t>(i)]->cpuSeconds();
  }
  RunSync(io.executor(), [](std::vector<Host>* hosts) -> Task<void> {
    for (auto& h : *hosts) h.conn->Close();
    co_return;
  }(&hosts));
}
BENCHMARK(BM_SetupsThroughBalancer)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
  // --hosts=N changes the number of idle hosts; everything else goes to Google Benchmark.
  std::vector<char*> rest;
  for (int i = 0; i < argc; i++) {
    if (std::strncmp(argv[i], "--hosts=", 8) == 0) corvane::gHosts = std::atoi(argv[i] + 8);
    else rest.push_back(argv[i]);
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
