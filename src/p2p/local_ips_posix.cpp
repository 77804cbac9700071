#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <boost/asio/ip/address_v4.hpp>
#include <algorithm>
#include <cstring>

#include "p2p/endpoint.h"

namespace corvane::p2p {

std::vector<std::string> localIPs() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || !(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK)) continue;
    uint32_t v4 = 0;
    if (a->ifa_addr->sa_family == AF_INET) {
      v4 = ntohl(reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      auto* in6 = &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr;
      if (!IN6_IS_ADDR_V4MAPPED(in6)) continue;
      std::memcpy(&v4, in6->s6_addr + 12, 4);
      v4 = ntohl(v4);
    } else {
      continue;
    }
    if ((v4 >> 16) == 0xa9fe) continue;  // 169.254.0.0/16
    std::string s = asio::ip::address_v4(v4).to_string();
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  }
  freeifaddrs(list);
  return out;
}

}  // namespace corvane::p2p
