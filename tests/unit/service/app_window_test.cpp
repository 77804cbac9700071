// How a window process finds its user's agent: ui.url counts only when its address answers; the
// service is asked once to start the agent; the wait ends with the agreed error.
#include "service/app_window.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace corvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A loopback HTTP server that answers every request with 404 (any answer means "alive").
class TinyHttp {
 public:
  // The address leaves the port at 0, so the system picks a free one and getsockname reads it
  // back. The socket is already listening when the constructor returns, so a client may connect
  // before the thread reaches accept; it waits in the queue.
  TinyHttp() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 8);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The wait is cut into 50 ms pieces so that the loop looks at stop_ even when nobody
        // connects. A blocking accept would leave the destructor stuck in join.
        if (::poll(&p, 1, 50) != 1) continue;
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        char buf[1024];
        (void)::recv(c, buf, sizeof buf, 0);
        // Content-Length 0 and the close tell the client that the answer is complete after the
        // headers.
        const char* reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        (void)::send(c, reply, strlen(reply), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~TinyHttp() {
    // The order matters: the thread uses fd_ until it has ended, so the socket is closed only
    // after join.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  // Started last in the constructor, when the other fields have their values, so port_ needs no
  // lock.
  std::thread thread_;
};

// A loopback port with nobody listening.
int deadPort() {
  // Binding makes the system choose a port; closing the socket without ever listening leaves it
  // unanswered.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

class AgentLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/corvane-win-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The spaces in front and the newline at the end are there on purpose: the reader has to trim
  // them, and the test for a running agent compares with the bare URL.
  void writeURL(int port) {
    std::ofstream(dir_ + "/ui.url") << "  http://127.0.0.1:" << port << "/?t=0123456789abcdef0123456789abcdef\n";
  }
  std::string dir_;
};

TEST(AppWindowArgsTest, TheWindowResolvesNoNameAndKeepsItsOwnProfile) {
  auto a = AppWindowArgs("/usr/bin/chromium", "http://127.0.0.1:4000/launch?l=x", "/data");
  auto has = [&a](const std::string& arg) { return std::find(a.begin(), a.end(), arg) != a.end(); };
  EXPECT_EQ(a.front(), "/usr/bin/chromium");
  EXPECT_TRUE(has("--app=http://127.0.0.1:4000/launch?l=x"));
  EXPECT_TRUE(has("--user-data-dir=/data/webview"));
  // Only the program's own loopback address resolves: no lookup of any outside name.
  EXPECT_TRUE(has("--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1"));
  EXPECT_TRUE(has("--disable-background-networking"));
}

TEST_F(AgentLookup, AddressAnswersOnlyForALoopbackServerThatAnswers) {
  TinyHttp http;
  EXPECT_TRUE(AddressAnswers("http://127.0.0.1:" + std::to_string(http.port()) + "/?t=x", 2s));
  EXPECT_FALSE(AddressAnswers("http://127.0.0.1:" + std::to_string(deadPort()) + "/", 2s));
  // None of these may count as an agent: no address, ports outside the range, a host that isn't
  // loopback and a scheme other than http.
  for (const char* bad :
       {"", "http://127.0.0.1:0/", "http://127.0.0.1:99999/", "http://example.org:80/", "ftp://127.0.0.1:21/"}) {
    EXPECT_FALSE(AddressAnswers(bad, 2s)) << bad;
  }
}

TEST_F(AgentLookup, ARunningAgentIsFoundAtOnceWithoutAStartRequest) {
  TinyHttp http;
  writeURL(http.port());
  int asked = 0;
  auto t0 = std::chrono::steady_clock::now();
  // The callback is the request to start an agent, 5s is the whole wait and 1s is how long to look
  // before asking. A live address must end the search before either time matters.
  Result<std::string> url = ConnectToAgent(
      dir_, [&] { ++asked; }, 5s, 1s);
  ASSERT_TRUE(url.has_value()) << url.error().text();
  EXPECT_EQ(*url, "http://127.0.0.1:" + std::to_string(http.port()) + "/?t=0123456789abcdef0123456789abcdef");
  EXPECT_EQ(asked, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

TEST_F(AgentLookup, AStaleAddressIsNotTrustedTheServiceIsAskedOnceAndTheNewAgentFound) {
  writeURL(deadPort());  // left behind by an agent that is gone
  // Declared outside the callback so that the server started there keeps running after it returns,
  // while its address is being checked.
  std::unique_ptr<TinyHttp> agent;
  int asked = 0;
  auto t0 = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration askedAt{};
  // The service answers the request by starting an agent, which writes its address.
  Result<std::string> url = ConnectToAgent(
      dir_,
      [&] {
        ++asked;
        askedAt = std::chrono::steady_clock::now() - t0;
        agent = std::make_unique<TinyHttp>();
        writeURL(agent->port());
      },
      10s, 1s);
  ASSERT_TRUE(url.has_value()) << url.error().text();
  EXPECT_EQ(asked, 1);
  // The request came only after the full second of looking, which leaves an agent that is just
  // starting the time to write its address.
  EXPECT_GE(askedAt, 1s);
  EXPECT_NE(url->find(":" + std::to_string(agent->port()) + "/"), std::string::npos);
}

TEST_F(AgentLookup, NoAgentEndsWithTheServiceDidNotRespond) {
  int asked = 0;
  // The request goes out after 500 ms and nothing comes of it. The second that remains must pass
  // without another request before the error is returned.
  Result<std::string> url = ConnectToAgent(
      dir_, [&] { ++asked; }, 1500ms, 500ms);
  ASSERT_FALSE(url.has_value());
  EXPECT_EQ(url.error().text(), "the Corvane service did not respond");
  EXPECT_EQ(asked, 1);
}

}  // namespace
}  // namespace corvane
