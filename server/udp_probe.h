// The UDP address probe: a client sends 12 bytes beginning 00 48 56 53 ("\0HVS" and 8 random bytes)
// and gets back those 12 bytes followed by its own address as the server saw it, "ip:port".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/async.h"
#include "core/encoding.h"

namespace corvane::rendezvous {

inline constexpr size_t kProbeBytes = 12;

// The reply to one datagram, or nullopt when it is not a probe (wrong length or leading bytes).
std::optional<Bytes> ProbeReply(const uint8_t* data, size_t n, const std::string& senderText);

// "ip:port" for IPv4 (IPv4-mapped IPv6 is written as IPv4), "[ip]:port" for IPv6.
std::string EndpointText(const std::string& ip, uint16_t port);

// The probe responder: one UDP socket, served by a task on the given executor until Close().
class UdpProbeServer {
 public:
  // Binds host:port (port 0 picks one). Errors name the address.
  static Result<std::unique_ptr<UdpProbeServer>> Open(Executor ex, const std::string& host, uint16_t port);
  ~UdpProbeServer();
  uint16_t port() const;
  std::string address() const;
  // Answers probes until Close(); returns when the socket is closed.
  Task<void> Serve();
  void Close();

 private:
  struct Impl;
  explicit UdpProbeServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::rendezvous
