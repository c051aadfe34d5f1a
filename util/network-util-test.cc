// Copyright (c) the Orvex developers.

#include "util/network-util.h"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <sstream>

#include <gtest/gtest.h>

namespace orvex {
namespace {

// Checks the host name and address helpers: parsing and printing of "host:port" text, the choice
// of a non-local address, name resolution and the local host name. The parsing and selection tests
// use fixed inputs, while the others compare with what the running system reports. The last test
// changes the host name, so it works in a forked child and passes its result back as an exit code.
TEST(NetworkUtilTest, MakeNetworkAddressFromText) {
  struct Case {
    const char* text;
    const char* hostname;
    int port;
  };
  // Text without a usable port keeps its host and gets port 0; 99999999999 does not fit an int, so
  // it counts as unusable. More than one colon leaves both fields empty, as for "::1".
  const Case kCases[] = {
      {"h:21000", "h", 21000},
      {"h", "h", 0},
      {"h:abc", "h", 0},
      {"h:", "h", 0},
      {"h: 25000 ", "h", 25000},
      {"h:99999999999", "h", 0},
      {":5", "", 5},
      {"a:b:c", "", 0},
      {"::1", "", 0},
      {"", "", 0},
  };
  for (const Case& c : kCases) {
    TNetworkAddress address = MakeNetworkAddress(c.text);
    EXPECT_EQ(c.hostname, address.hostname) << "'" << c.text << "'";
    EXPECT_EQ(c.port, address.port) << "'" << c.text << "'";
  }
  TNetworkAddress address = MakeNetworkAddress("h1", 25000);
  EXPECT_EQ("h1:25000", TNetworkAddressToString(address));
  std::ostringstream out;
  // In hex the port would print as 61a8. The operator switches the stream to decimal and leaves it
  // so, which is why the 10 after it is not printed as "a".
  out << std::hex << address << " " << 10;
  EXPECT_EQ("h1:25000 10", out.str());
}

TEST(NetworkUtilTest, LocalAddresses) {
  std::string address = "unchanged";
  EXPECT_TRUE(FindFirstNonLocalhost({"127.0.0.1", "10.1.2.3", "10.1.2.4"}, &address));
  EXPECT_EQ("10.1.2.3", address);
  EXPECT_TRUE(FindFirstNonLocalhost({"127.0.0.1", "127.0.1.1"}, &address));
  EXPECT_EQ("127.0.1.1", address);
  address = "unchanged";
  EXPECT_FALSE(FindFirstNonLocalhost({"127.0.0.1"}, &address));
  EXPECT_FALSE(FindFirstNonLocalhost({}, &address));
  EXPECT_EQ("unchanged", address);

  EXPECT_TRUE(IsWildcardAddress("0.0.0.0"));
  EXPECT_FALSE(IsWildcardAddress("0.0.0.0 "));
  EXPECT_FALSE(IsWildcardAddress("127.0.0.1"));
}

TEST(NetworkUtilTest, HostnameToIpAddrs) {
  std::vector<std::string> addresses = {"kept"};
  ASSERT_TRUE(HostnameToIpAddrs("localhost", &addresses).ok());
  // The entry already present plus at least one resolved address: results are appended, not
  // assigned.
  ASSERT_GE(addresses.size(), 2);
  EXPECT_EQ("kept", addresses[0]);
  EXPECT_NE(addresses.end(), std::find(addresses.begin(), addresses.end(), "127.0.0.1"));

  addresses.clear();
  ASSERT_TRUE(HostnameToIpAddrs("10.1.2.3", &addresses).ok());
  EXPECT_EQ(std::vector<std::string>{"10.1.2.3"}, addresses);

  // A label over 63 bytes is refused without asking a name server.
  std::string bad(70, 'a');
  bad += ".invalid";
  Status status = HostnameToIpAddrs(bad, &addresses);
  EXPECT_FALSE(status.ok());
  EXPECT_EQ("Could not find IPv4 address for: " + bad, status.GetErrorMsg());
  EXPECT_EQ(1, addresses.size());
}

TEST(NetworkUtilTest, GetHostnameMatchesTheKernel) {
  std::string hostname;
  ASSERT_TRUE(GetHostname(&hostname).ok());
  char expected[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(0, gethostname(expected, sizeof(expected)));
  EXPECT_EQ(expected, hostname);
  EXPECT_FALSE(hostname.empty());
}

// A host name of the longest length Linux allows must come back whole. The
// name is set in a private UTS namespace of a child process, which needs
// privileges that not every test machine grants.
TEST(NetworkUtilTest, GetHostnameOfMaximalLength) {
  const std::string kLongName(HOST_NAME_MAX, 'h');
  pid_t pid = fork();
  ASSERT_NE(-1, pid);
  if (pid == 0) {
    // Exit code 2 means the name could not be set up, 3 that GetHostname failed and 4 that it
    // returned another name. _exit keeps the child from running the exit handlers and flushing the
    // buffers it inherited from the test process.
    if (unshare(CLONE_NEWUTS) != 0) _exit(2);
    if (sethostname(kLongName.data(), kLongName.size()) != 0) _exit(2);
    std::string hostname;
    if (!GetHostname(&hostname).ok()) _exit(3);
    _exit(hostname == kLongName ? 0 : 4);
  }
  int status;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  // Must come before the check for 0, or a machine without the privileges would fail the test
  // instead of skipping it.
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no private UTS namespace here";
  EXPECT_EQ(0, WEXITSTATUS(status));
}

}  // namespace
}  // namespace orvex
