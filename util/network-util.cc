// Copyright (c) the Orvex developers.

#include "util/network-util.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <memory>

#include "runtime/string-parser.h"
#include "util/error-util.h"

namespace orvex {

// Wraps the system's host name and IPv4 lookups and converts between "host:port" text and
// TNetworkAddress. The system calls report failure through Status, whereas parsing has no error
// result and falls back to an empty host or port 0. The functions keep no state between calls; the
// two constants are compared as exact text, not as parsed addresses.
const std::string LOCALHOST("127.0.0.1");
const std::string WILDCARD("0.0.0.0");

Status GetHostname(std::string* hostname) {
  // Linux allows HOST_NAME_MAX bytes; one more for the terminator.
  char name[HOST_NAME_MAX + 1];
  if (gethostname(name, sizeof(name)) != 0) {
    return Status(std::string("Could not get hostname: ") + GetStrErrMsg());
  }
  // POSIX does not say whether a truncated name is terminated, so the last byte is set before the
  // buffer is read as a string.
  name[HOST_NAME_MAX] = '\0';
  *hostname = name;
  return Status::OK;
}

Status HostnameToIpAddrs(const std::string& name, std::vector<std::string>* addresses) {
  struct addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_INET;
  // Without a socket type getaddrinfo returns each address once per type, and the caller would get
  // duplicates.
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* result = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &result) != 0) {
    return Status("Could not find IPv4 address for: " + name);
  }
  // Frees the list on every path from here on, including the early return inside the loop.
  std::unique_ptr<struct addrinfo, void (*)(struct addrinfo*)> free_result(
      result, freeaddrinfo);
  for (struct addrinfo* it = result; it != nullptr; it = it->ai_next) {
    char text[64];
    const struct in_addr* addr = &reinterpret_cast<struct sockaddr_in*>(it->ai_addr)->sin_addr;
    if (inet_ntop(AF_INET, addr, text, sizeof(text)) == nullptr) {
      return Status("Could not convert IPv4 address for: " + name);
    }
    addresses->push_back(text);
  }
  return Status::OK;
}

// Takes the first match in the given order; when there is none, or the list is empty, '*address'
// keeps its old value.
bool FindFirstNonLocalhost(const std::vector<std::string>& addresses, std::string* address) {
  for (const std::string& candidate : addresses) {
    if (candidate != LOCALHOST) {
      *address = candidate;
      return true;
    }
  }
  return false;
}

bool IsWildcardAddress(const std::string& address) {
  return address == WILDCARD;
}

TNetworkAddress MakeNetworkAddress(const std::string& hostname, int port) {
  TNetworkAddress address;
  address.hostname = hostname;
  address.port = port;
  return address;
}

TNetworkAddress MakeNetworkAddress(const std::string& address) {
  TNetworkAddress result;
  size_t colon = address.find(':');
  if (colon == std::string::npos) {
    result.hostname = address;
    result.port = 0;
    return result;
  }
  // A second colon, as in "a:b:c" or an IPv6 address, makes the split ambiguous, so the result is
  // returned with neither field set.
  if (address.find(':', colon + 1) != std::string::npos) return result;
  result.hostname = address.substr(0, colon);
  StringParser::ParseResult parse_result;
  // Parses only what follows the colon: "h:21000" has it at index 1, leaving 5 characters. For
  // "h:" the length is 0, the parse fails and the port becomes 0.
  int port = StringParser::StringToInt<int>(address.data() + colon + 1,
      static_cast<int>(address.size() - colon - 1), &parse_result);
  result.port = parse_result == StringParser::PARSE_SUCCESS ? port : 0;
  return result;
}

std::string TNetworkAddressToString(const TNetworkAddress& address) {
  return address.hostname + ":" + std::to_string(address.port);
}

std::ostream& operator<<(std::ostream& os, const TNetworkAddress& address) {
  // std::dec keeps a stream left in hex from changing the port, and it stays in effect for the
  // caller afterwards.
  return os << address.hostname << ":" << std::dec << address.port;
}

}  // namespace orvex
