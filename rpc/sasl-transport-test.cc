// Copyright (c) the Orvex developers.
//
// The SASL transport against a scripted peer over a socket pair: raw bytes
// in, the exception and the bytes sent back out. Real negotiations use the
// library's PLAIN mechanism with a password check of the test's own.

#include "rpc/sasl-transport.h"

#include <string.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <glog/logging.h>
#include <gtest/gtest.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

#include "rpc/allocation-probe.h"
#include "rpc/bounded-protocol.h"
#include "rpc/rpc-test-util.h"
#include "rpc/thrift-util.h"

using apache::thrift::transport::TSaslClientTransport;
using apache::thrift::transport::TSaslServerTransport;
using apache::thrift::transport::TSaslTransport;
using apache::thrift::transport::TSocket;
using apache::thrift::transport::TTransport;
using apache::thrift::transport::TTransportException;

namespace orvex {
namespace {

// Our end of a socket pair as a Thrift socket, the peer's end as a raw fd.
struct Pair {
  // The TSocket takes over fds[0] and closes it; fds[1] stays a plain descriptor that this struct
  // owns until a test hands it on.
  Pair() {
    int fds[2];
    CHECK_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    ours.reset(new TSocket(fds[0], ThriftConfiguration()));
    peer = fds[1];
  }
  // Tests that wrap 'peer' in a TSocket of their own set it to -1 first, so that the descriptor is
  // not closed twice.
  ~Pair() {
    if (peer >= 0) close(peer);
  }
  // One blocking write. Most callers send before anything reads the other end, on the same thread,
  // so the bytes must fit in the socket's buffer or the test hangs. A failed ASSERT returns from
  // Send alone; the calling test goes on.
  void Send(const std::string& bytes) {
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), write(peer, bytes.data(), bytes.size()));
  }
  // Everything the transport sent, once our side is closed.
  std::string Received() {
    // The close is what ends the loop below: once the queued bytes are read, read() returns 0.
    // With our end still open it would block. The transport under test has no usable socket
    // afterwards.
    ours->close();
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(peer, buf, sizeof(buf))) > 0) out.append(buf, n);
    return out;
  }
  // Shared with the transport under test, so Received can close the socket while that transport
  // still holds it.
  std::shared_ptr<TSocket> ours;
  int peer = -1;
};

// A negotiation message: one status byte, the payload's length as four big-endian bytes, the
// payload. Message(2, "r0") is 02 00 00 00 02 'r' '0'.
std::string Message(int status, const std::string& payload) {
  std::string m(1, static_cast<char>(status));
  uint32_t n = htonl(payload.size());
  m.append(reinterpret_cast<const char*>(&n), 4);
  return m + payload;
}

// A data frame is a negotiation message without its status byte: Frame("abcd") is 00 00 00 04 and
// then the four letters.
std::string Frame(const std::string& payload) { return Message(0, payload).substr(1); }

// A frame header with nothing behind it, to announce bytes that do not follow. A reader that waits
// for them blocks, so a case built on this passes only if the header alone is refused.
std::string Length(uint32_t length) {
  uint32_t n = htonl(length);
  return std::string(reinterpret_cast<const char*>(&n), 4);
}

// A client mechanism that needs 'steps' challenges after its initial
// response before it completes; with 0 it completes at once.
class ScriptedSasl : public sasl::TSasl {
 public:
  // With 0 steps the client counts as complete even before its initial response is asked for.
  explicit ScriptedSasl(int steps) : steps_(steps) { complete_ = steps == 0; }
  // The first call yields the initial response and records nothing. Each later non-empty challenge
  // is kept in seen_ and uses up a step. With 2 steps: the first call gives "r0", "c1" gives "r1",
  // and "c2" gives "r2" and completes. The pointer returned leads into reply_, so it holds until
  // the next call.
  uint8_t* evaluateChallengeOrResponse(const uint8_t* challenge, uint32_t len,
                                       uint32_t* res_len) override {
    // As the library's client: an empty challenge is not a step.
    if (started_ && len > 0) {
      seen_.emplace_back(reinterpret_cast<const char*>(challenge), len);
      if (--steps_ == 0) complete_ = true;
    }
    started_ = true;
    // The number is the count of challenges seen so far, so the bytes on the wire show which call
    // produced a reply.
    reply_ = "r" + std::to_string(seen_.size());
    *res_len = reply_.size();
    return reinterpret_cast<uint8_t*>(&reply_[0]);
  }
  std::string getMechanismName() override { return "X-TEST"; }
  bool hasInitialResponse() override { return true; }
  std::vector<std::string> seen_;

 private:
  int steps_;
  std::string reply_;
};

// Runs 'f' and returns the text of the transport exception it throws, or a marker that no
// exception uses here. Other exception types pass through. 'type' is left as it was when nothing
// is thrown, which is why callers start it at -1, or any value that is no type they expect.
std::string ExceptionText(const std::function<void()>& f, int* type = nullptr) {
  try {
    f();
  } catch (const TTransportException& e) {
    if (type != nullptr) *type = e.getType();
    return e.what();
  }
  return "<no exception>";
}

// The library walks a callback list up to its end entry, so even an empty list needs this one.
const std::vector<sasl_callback_t> kNoCallbacks = {{SASL_CB_LIST_END, nullptr, nullptr}};

// Each case queues the peer's bytes, runs the server's open() and checks two things: 'error' must
// occur within the exception's text, and 'reply' must equal all the bytes sent back. An empty
// 'reply' means that the server answers nothing, as when the peer itself reported a failure.
TEST(SaslServerTransportTest, ScriptedPeer) {
  struct Case {
    const char* name;
    std::string in;
    std::string error;
    std::string reply;
  };
  // Status 1 (START) and a length of 2^32 - 1, with no payload.
  std::string long_header = std::string("\x01\xff\xff\xff\xff", 5);
  // The two long names straddle the cut: 64 bytes are quoted whole, while of 1 + 99999 = 100000
  // bytes the first 64 ('M' and 63 'x') are quoted, followed by the full length. The last case
  // announces 1048577 bytes, one more than the limit of 2^20.
  std::vector<Case> cases = {
      {"status 0", Message(0, ""), "invalid sasl status", ""},
      {"status 6", Message(6, ""), "invalid sasl status", ""},
      {"BAD with payload", Message(3, "go away"), "sasl Peer indicated failure: ", ""},
      {"ERROR", Message(4, "x"), "sasl Peer indicated failure: ", ""},
      {"OK first", Message(2, "PLAIN"), "Expecting START status, received 2",
       Message(4, "Expecting START status, received 2")},
      {"unknown mechanism", Message(1, "FOO"), "Unsupported mechanism type FOO",
       Message(3, "Unsupported mechanism type FOO")},
      // A long name is not sent back whole (100 kB: what the socket pair
      // holds unread).
      {"100 kB mechanism name", Message(1, "M" + std::string(99999, 'x')),
       "Unsupported mechanism type Mxxx",
       Message(3, "Unsupported mechanism type M" + std::string(63, 'x') + "... (100000 bytes)")},
      {"64-byte mechanism name", Message(1, std::string(64, 'y')),
       "Unsupported mechanism type yyy",
       Message(3, "Unsupported mechanism type " + std::string(64, 'y'))},
      // Only the header arrives: the refusal must not wait for 4 GiB.
      {"announced 0xFFFFFFFF", long_header, "exceeds the limit of 1048576",
       Message(3, "SASL negotiation message of 4294967295 bytes exceeds the limit of 1048576")},
      {"announced 1 MiB + 1", Message(1, "").substr(0, 1) + Length((1 << 20) + 1),
       "exceeds the limit", Message(3,
           "SASL negotiation message of 1048577 bytes exceeds the limit of 1048576")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    TSaslServerTransport t("PLAIN", "", "", 0, {}, kNoCallbacks, p.ours);
    // Sent before open(), so that one thread can play both sides: the server finds its input
    // waiting.
    p.Send(c.in);
    int type = -1;
    std::string error = ExceptionText([&] { t.open(); }, &type);
    EXPECT_NE(std::string::npos, error.find(c.error)) << error;
    // The case's name selects this check: the three cases with "mechanism" in their name must also
    // report BAD_ARGS. Keep the word when renaming one.
    if (std::string(c.name).find("mechanism") != std::string::npos) {
      EXPECT_EQ(TTransportException::BAD_ARGS, type);
    }
    // Received closes the socket, so the second open() below has no peer to talk to and can give
    // its text only from the remembered failure.
    EXPECT_EQ(c.reply, p.Received());
    // A failed negotiation stays failed without reading more.
    EXPECT_EQ("SASL negotiation failed", ExceptionText([&] { t.open(); }));
  }
}

// A client transport negotiated with a one-step mechanism, the peer having
// already queued COMPLETE and then 'data'.
struct NegotiatedClient {
  // ScriptedSasl(0) is complete from the start, so a single COMPLETE ends the negotiation. 'data'
  // lies directly behind it in the same stream: open() must take exactly its own message and leave
  // the rest for the first read.
  explicit NegotiatedClient(const std::string& data)
    : t(std::make_shared<ScriptedSasl>(0), p.ours) {
    p.Send(Message(5, "") + data);
    t.open();
  }
  // Must stay declared before 't', whose initialiser uses p.ours; members are initialised in the
  // order of declaration.
  Pair p;
  TSaslClientTransport t;
};

// Each block uses a fresh connection whose input is already queued, so a read that asked for more
// than was sent would hang instead of failing.
TEST(SaslTransportTest, DataFrames) {
  {
    SCOPED_TRACE("frame length 2^31");
    // As a signed 32-bit number this length is -2147483648, and 0xFFFFFFFF in the next block is
    // -1.
    NegotiatedClient c(Length(0x80000000u));
    uint8_t buf[4];
    EXPECT_EQ("Frame size has negative value", ExceptionText([&] { c.t.read(buf, 4); }));
  }
  {
    SCOPED_TRACE("frame length 0xFFFFFFFF");
    NegotiatedClient c(Length(0xFFFFFFFFu));
    uint8_t buf[4];
    EXPECT_EQ("Frame size has negative value", ExceptionText([&] { c.t.read(buf, 4); }));
  }
  {
    SCOPED_TRACE("frame above the configured maximum");
    NegotiatedClient c(Length(1000));
    // Set after the negotiation, so it applies to the data frames that follow. The frame announces
    // 1000 bytes, one above the limit.
    c.t.setMaxFrameBytes(999);
    uint8_t buf[4];
    EXPECT_EQ("Frame size 1000 exceeds the limit of 999",
              ExceptionText([&] { c.t.read(buf, 4); }));
  }
  {
    SCOPED_TRACE("600-byte frame read in 512-byte requests");
    std::string a(600, 'a'), b(100, 'b');
    // A period of 251 does not divide the request size, so bytes returned from the wrong place
    // show: byte 0 is 0, but byte 512 is 512 - 2 * 251 = 10.
    for (int i = 0; i < 600; ++i) a[i] = static_cast<char>(i % 251);
    NegotiatedClient c(Frame(a) + Frame(b));
    std::vector<uint8_t> buf(512);
    ASSERT_EQ(512u, c.t.read(buf.data(), 512));
    EXPECT_EQ(a.substr(0, 512), std::string(buf.begin(), buf.end()));
    // The first read leaves 600 - 512 = 88 bytes. The second returns these and the 100 of the next
    // frame, which has already arrived, and does not wait to fill the 512 asked for.
    ASSERT_EQ(188u, c.t.read(buf.data(), 512));
    EXPECT_EQ(a.substr(512) + b, std::string(buf.begin(), buf.begin() + 188));
  }
  {
    SCOPED_TRACE("zero-length frames are skipped, not end of file");
    NegotiatedClient c(Frame("") + Frame("") + Frame("xyz"));
    uint8_t buf[8];
    ASSERT_EQ(3u, c.t.read(buf, 8));
    EXPECT_EQ("xyz", std::string(reinterpret_cast<char*>(buf), 3));
  }
  {
    SCOPED_TRACE("exact-size frame and one write per frame");
    NegotiatedClient c(Frame("abcd"));
    uint8_t buf[4];
    ASSERT_EQ(4u, c.t.readAll(buf, 4));
    EXPECT_EQ("abcd", std::string(reinterpret_cast<char*>(buf), 4));
    c.t.write(reinterpret_cast<const uint8_t*>("hello"), 5);
    c.t.write(reinterpret_cast<const uint8_t*>(""), 0);
    c.t.flush();
    // All that the client sent, from its first byte: START with the mechanism's name, the initial
    // response with status 2, then a frame for the five bytes and an empty one.
    EXPECT_EQ(Message(1, "X-TEST") + Message(2, "r0") + Frame("hello") + Frame(""),
              c.p.Received());
  }
}

// The server's messages are all queued before open(), and the statuses of the client's answers
// show what state it thought it was in: 2 while it still needs a challenge, 5 once it has
// completed.
TEST(SaslClientTransportTest, Negotiation) {
  {
    SCOPED_TRACE("one-step mechanism needs the server's COMPLETE");
    Pair p;
    TSaslClientTransport t(std::make_shared<ScriptedSasl>(0), p.ours);
    // The client has no steps left, so a further challenge is an error; it must see status 5
    // before it sends data.
    p.Send(Message(2, ""));
    EXPECT_EQ("Expected COMPLETE or OK, got 2", ExceptionText([&] { t.open(); }));
  }
  {
    SCOPED_TRACE("COMPLETE right after START, before the client completed");
    Pair p;
    auto s = std::make_shared<ScriptedSasl>(1);
    TSaslClientTransport t(s, p.ours);
    // An empty payload is no step for ScriptedSasl, so the one step stays open. Accepting COMPLETE
    // here would let a server skip the client's part of the mechanism.
    p.Send(Message(5, ""));
    EXPECT_EQ("SASL negotiation ended by the server before the client completed it",
              ExceptionText([&] { t.open(); }));
    EXPECT_FALSE(s->isComplete());
  }
  {
    SCOPED_TRACE("COMPLETE whose payload completes the client");
    Pair p;
    auto s = std::make_shared<ScriptedSasl>(2);
    TSaslClientTransport t(s, p.ours);
    // "c1" takes the steps from 2 to 1 and is answered with "r1". "c2" comes with the COMPLETE and
    // takes them to 0; the "r2" it produces is not sent, as the server has already finished.
    p.Send(Message(2, "c1") + Message(5, "c2"));
    t.open();
    EXPECT_EQ((std::vector<std::string>{"c1", "c2"}), s->seen_);
    EXPECT_EQ(Message(1, "X-TEST") + Message(2, "r0") + Message(2, "r1"), p.Received());
  }
  {
    SCOPED_TRACE("client completes on an OK and then requires COMPLETE");
    Pair p;
    auto s = std::make_shared<ScriptedSasl>(1);
    TSaslClientTransport t(s, p.ours);
    // Here "c1" takes the steps from 1 to 0, so "r1" goes out with status 5 instead of 2. The
    // client then still reads the server's own COMPLETE before open() returns.
    p.Send(Message(2, "c1") + Message(5, ""));
    t.open();
    EXPECT_EQ(Message(1, "X-TEST") + Message(2, "r0") + Message(5, "r1"), p.Received());
  }
}

// PLAIN through the SASL library on both sides, with a password check of
// our own.
const char* const kUser = kSaslTestUser;
const char* const kPassword = kSaslTestPassword;

// Registered at the end of the file. gtest runs SetUp before the first test, so the library is
// ready before any test makes a factory or a client.
class SaslEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    TSaslServerTransportInit();
  }
  static void TSaslServerTransportInit() {
    InitPlainSasl("sasl-transport-test");
  }
};

// Makes a client that has not negotiated yet. Its callback list belongs to the calling thread and
// the next call may change the entries, so use one client per thread at a time, and finish its
// negotiation before making another.
std::shared_ptr<TSaslClientTransport> PlainClient(std::shared_ptr<TTransport> socket,
                                                  sasl_secret_t* secret = nullptr) {
  auto client = std::make_shared<sasl::TSaslClient>("PLAIN", "", "orvex", "localhost",
                                                    std::map<std::string, std::string>(),
                                                    PlainClientCallbacks(secret));
  return std::make_shared<TSaslClientTransport>(client, socket);
}

TEST(SaslTransportTest, PlainRoundTrips) {
  TSaslServerTransport::Factory factory("PLAIN", "orvex", "", 0, {}, PlainServerCallbacks());
  for (uint32_t size : {1u, 1000u, 65536u, 16u << 20}) {
    SCOPED_TRACE(size);
    Pair p;
    // The new socket owns the peer's descriptor from here on, so the Pair must forget it.
    auto client_socket = std::make_shared<TSocket>(p.peer, ThriftConfiguration());
    p.peer = -1;
    // Asked twice, as a Thrift server does for its input and its output. Both must be the same
    // transport, since a connection negotiates once, and after the second request the factory must
    // keep no entry for it.
    std::shared_ptr<TTransport> in = factory.getTransport(p.ours);
    std::shared_ptr<TTransport> out = factory.getTransport(p.ours);
    ASSERT_EQ(in, out);
    EXPECT_EQ(0u, factory.PendingForTesting());
    auto server = std::dynamic_pointer_cast<TSaslServerTransport>(in);
    std::string payload(size, 0);
    // 7 is odd, so any 256 bytes in a row hold each byte value once, NUL and those above 127
    // included.
    for (uint32_t i = 0; i < size; ++i) payload[i] = static_cast<char>(i * 7 + 3);
    // The server negotiates on its own thread at its first read, then echoes.
    std::thread serving([&] {
      // Reads the whole message before echoing any of it. Echoing piecemeal could leave both sides
      // blocked in write, since the client reads nothing until it has sent all 16 MiB.
      std::string got(size, 0);
      server->readAll(reinterpret_cast<uint8_t*>(&got[0]), size);
      server->write(reinterpret_cast<const uint8_t*>(got.data()), size);
      server->flush();
    });
    auto client = PlainClient(client_socket);
    client->open();
    client->write(reinterpret_cast<const uint8_t*>(payload.data()), size);
    client->flush();
    std::string echoed(size, 0);
    client->readAll(reinterpret_cast<uint8_t*>(&echoed[0]), size);
    // Joined before the server's user name is read below, so no other thread is using the
    // transport then.
    serving.join();
    // Compared as a bool, so that a failure does not print megabytes of payload.
    EXPECT_TRUE(echoed == payload);
    EXPECT_EQ(kUser, server->getUsername());
  }
}

TEST(SaslTransportTest, WrongPasswordRefused) {
  TSaslServerTransport::Factory factory("PLAIN", "orvex", "", 0, {}, PlainServerCallbacks());
  Pair p;
  auto client_socket = std::make_shared<TSocket>(p.peer, ThriftConfiguration());
  p.peer = -1;
  auto server = factory.getTransport(p.ours);
  factory.getTransport(p.ours);
  std::string server_error;
  std::thread serving([&] { server_error = ExceptionText([&] { server->open(); }); });
  // Static and not freed, because the library works with the pointer rather than a copy made here.
  // sasl_secret_t already ends in one data byte, so 5 more make room for "wrong" and its NUL;
  // 'len' leaves the NUL out.
  static sasl_secret_t* wrong = [] {
    auto* s = static_cast<sasl_secret_t*>(malloc(sizeof(sasl_secret_t) + 5));
    s->len = 5;
    memcpy(s->data, "wrong", 6);
    return s;
  }();
  auto client = PlainClient(client_socket, wrong);
  // The client runs here and the server on its own thread, as each waits for the other's messages.
  // server_error may be read only after the join.
  std::string client_error = ExceptionText([&] { client->open(); });
  serving.join();
  EXPECT_NE("<no exception>", server_error);
  // The server says so instead of leaving the client waiting.
  EXPECT_EQ("sasl Peer indicated failure: ", client_error);
}

// CheckClientMessage returns an empty string for a message that may go on to the library,
// otherwise the reason for refusing it. PLAIN carries two names and a password separated by NULs,
// CRAM-MD5 a name, a space and a digest. The cases put an overlong name in either PLAIN position,
// or with no NUL at all, and test the user name limit itself and one byte more.
TEST(SaslServerTransportTest, ClientMessagesThatMustNotReachTheLibrary) {
  const std::string big_name(64 * 1024, 'u');
  const std::string at_limit(TSaslServerTransport::kMaxUserNameBytes, 'u');
  const std::string over_limit(TSaslServerTransport::kMaxUserNameBytes + 1, 'u');
  // The literals with NULs need their explicit lengths: "\0alice\0pw" is 1 + 5 + 1 + 2 = 9 bytes,
  // and without the 9 the string would be empty.
  struct Case {
    std::string mechanism;
    std::string message;
    bool refused;
  } cases[] = {
      {"PLAIN", std::string("\0alice\0pw", 9), false},
      {"PLAIN", std::string("\0", 1) + at_limit + std::string("\0pw", 3), false},
      {"PLAIN", std::string("\0", 1) + over_limit + std::string("\0pw", 3), true},
      {"PLAIN", over_limit + std::string("\0alice\0pw", 9), true},
      {"PLAIN", std::string("\0", 1) + big_name + std::string("\0pw", 3), true},
      {"PLAIN", over_limit, true},
      {"PLAIN", std::string("\0alice\0", 7) + std::string(3000, 'p'), false},
      {"PLAIN", std::string("\0alice\0", 7) + std::string(5000, 'p'), true},
      {"CRAM-MD5", "alice " + std::string(32, 'f'), false},
      {"CRAM-MD5", big_name + " " + std::string(32, 'f'), true},
      {"GSSAPI", std::string(20000, 't'), false},
      {"GSSAPI", std::string(TSaslServerTransport::kMaxGssapiMessageBytes + 1, 't'), true},
  };
  for (const Case& c : cases) {
    std::string refusal = TSaslServerTransport::CheckClientMessage(
        c.mechanism, reinterpret_cast<const uint8_t*>(c.message.data()), c.message.size());
    EXPECT_EQ(c.refused, !refusal.empty()) << c.mechanism << " " << c.message.size();
  }
}

// The SASL library keeps a copy of a refused user name; one too long is
// refused before it gets there, so repeated attempts hold nothing (a leak
// would show at exit).
TEST(SaslServerTransportTest, HugeUserNameIsRefusedBeforeTheLibrary) {
  TSaslServerTransport::Factory factory("PLAIN", "orvex", "", 0, {}, PlainServerCallbacks());
  // 1 + 65536 + 3 = 65540 bytes, far below the 1048576 allowed for a negotiation message, so it is
  // the check of the name that refuses it.
  const std::string response =
      std::string("\0", 1) + std::string(64 * 1024, 'u') + std::string("\0pw", 3);
  // 200 names of 64 KiB would come to 12.5 MiB if each attempt left its copy behind.
  for (int i = 0; i < 200; ++i) {
    Pair p;
    auto server = factory.getTransport(p.ours);
    factory.getTransport(p.ours);
    p.Send(Message(1, "PLAIN") + Message(2, response));
    int type = -1;
    std::string error = ExceptionText([&] { server->open(); }, &type);
    ASSERT_NE(std::string::npos, error.find("exceeds the limit")) << error;
    std::string reply = p.Received();
    // The first byte the server sent, so nothing went out ahead of the refusal. An empty reply
    // would read as 0 here and fail too.
    ASSERT_EQ(3, reply[0]) << "BAD";
  }
}

// After a successful login, a message that announces 2^31 - 1 bytes or
// elements is refused without allocating them.
TEST(SaslTransportTest, HostileMessagesAfterLoginAllocateLittle) {
  auto be32 = [](uint32_t v) {
    uint32_t n = htonl(v);
    return std::string(reinterpret_cast<const char*>(&n), 4);
  };
  // The head of a binary-protocol call: version and message type (1, a call) in one word, the
  // name's length and the name, then sequence number 1. The arguments would follow.
  const std::string call = be32(0x80010001) + be32(4) + "Echo" + be32(1);
  // The huge number stands in turn as the length of the method's name, of a string (type 0x0b,
  // field 1) and as the count of a list (type 0x0f) of 64-bit integers (0x0a). The field id starts
  // with a NUL, hence the explicit length 2.
  const std::string cases[] = {
      be32(0x80010001) + be32(0x7fffffff) + "Echo",
      call + "\x0b" + std::string("\0\1", 2) + be32(0x7fffffff) + "abcd",
      call + "\x0f" + std::string("\0\1", 2) + "\x0a" + be32(0x7fffffff) + be32(0),
  };
  TSaslServerTransport::Factory factory("PLAIN", "orvex", "", 0, {}, PlainServerCallbacks());
  for (const std::string& bytes : cases) {
    Pair p;
    auto client_socket = std::make_shared<TSocket>(p.peer, ThriftConfiguration());
    p.peer = -1;
    std::shared_ptr<TTransport> server = factory.getTransport(p.ours);
    factory.getTransport(p.ours);
    std::string server_error;
    std::thread serving([&] {
      server->open();
      // Reset after the negotiation, so that what the login allocated does not count.
      ResetLargestAllocation();
      BoundedBinaryProtocol protocol(server);
      try {
        std::string name;
        apache::thrift::protocol::TMessageType type;
        int32_t seqid;
        protocol.readMessageBegin(name, type, seqid);
        // Walks the arguments without a generated struct. The first case has already thrown in
        // readMessageBegin; the other two throw here.
        protocol.skip(apache::thrift::protocol::T_STRUCT);
        server_error = "<no exception>";
      } catch (const apache::thrift::TException& e) {
        server_error = e.what();
      }
    });
    auto client = PlainClient(client_socket);
    client->open();
    client->write(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    client->flush();
    // The client is still connected at this point, so a server that waited for the announced bytes
    // would hang here. The exception must come from the length, not from the end of the stream.
    serving.join();
    EXPECT_NE("<no exception>", server_error);
    EXPECT_LT(LargestAllocation(), 4u << 20) << server_error;
  }
}

// A peer that connects and sends nothing holds only its own connection, and
// only until the negotiation time-out; the factory hands out transports
// without waiting, so other connections negotiate meanwhile.
TEST(SaslTransportTest, SilentPeerTimesOutWhileOthersConnect) {
  TSaslServerTransport::Factory factory("PLAIN", "orvex", "", 0, {}, PlainServerCallbacks());
  // Also the time the second connection below has to finish; too short a value would fail the test
  // on a slow machine.
  factory.setNegotiationTimeoutMs(3000);
  Pair silent;
  auto silent_transport = factory.getTransport(silent.ours);
  factory.getTransport(silent.ours);
  // A client whose server says nothing is cut off the same way, through the
  // buffered transport a client stack puts over its socket.
  Pair silent_server;
  TSaslClientTransport client(std::make_shared<ScriptedSasl>(0),
                              std::make_shared<apache::thrift::transport::TBufferedTransport>(
                                  silent_server.ours, ThriftConfiguration()));
  client.setNegotiationTimeoutMs(100);
  int client_type = -1;
  // The text does not matter, just the type. This wait of about 100 ms is over before the silent
  // server connection starts its own.
  ExceptionText([&] { client.open(); }, &client_type);
  EXPECT_EQ(TTransportException::TIMED_OUT, client_type);
  std::atomic<bool> second_done(false);
  std::atomic<bool> second_done_before_timeout(false);
  int type = -1;
  std::thread serving_silent([&] {
    ExceptionText([&] { silent_transport->open(); }, &type);
    // Read as soon as the silent connection has given up: true means that the other one finished
    // within its 3000 ms, not merely that both finished in the end.
    second_done_before_timeout = second_done.load();
  });

  Pair p;
  auto client_socket = std::make_shared<TSocket>(p.peer, ThriftConfiguration());
  p.peer = -1;
  auto server = factory.getTransport(p.ours);
  factory.getTransport(p.ours);
  std::thread serving([&] { server->open(); });
  PlainClient(client_socket)->open();
  serving.join();
  // Set after the join, when both the client and the server of the second connection have returned
  // from open().
  second_done = true;
  serving_silent.join();
  EXPECT_TRUE(second_done_before_timeout);
  EXPECT_EQ(TTransportException::TIMED_OUT, type);
  EXPECT_EQ(0u, factory.PendingForTesting());
}

// The Thrift library's Java transports as the peer (rpc/java/SaslPeer.java):
// framing that two copies of our own code would agree on wrongly shows here.
std::string JavaPeer(const std::string& args) {
  // Standard error is merged in, so a Java stack trace ends up in the output that the tests
  // compare and is printed when they fail. The command goes through a shell, so 'args' must not
  // need quoting.
  return std::string("java -cp ") + SASL_PEER_CLASSPATH + " SaslPeer " + args + " 2>&1";
}

// Passed to the Java peer as arguments and used for our own loops, so both sides agree on how many
// bytes each message has.
const std::vector<uint32_t> kInteropSizes = {1, 1000, 16u << 20};

TEST(SaslJavaInteropTest, JavaClientOurServer) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is 0 here, so the kernel picks a free one; getsockname below writes it into 'addr'
  // for the Java command line. Listening starts before Java does, so its connection cannot come
  // too early.
  ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
  ASSERT_EQ(0, listen(listener, 1));
  socklen_t len = sizeof(addr);
  ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len));
  std::string sizes;
  for (uint32_t size : kInteropSizes) sizes += " " + std::to_string(size);
  std::string java_output;
  // Runs on its own thread because the test blocks in accept and then serves. It reads the output
  // until the child closes it; pclose then waits for the child to exit.
  std::thread java([&] {
    FILE* f = popen(JavaPeer("client " + std::to_string(ntohs(addr.sin_port)) + " " + kUser +
                             " " + kPassword + sizes).c_str(), "r");
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) java_output.append(buf, n);
    pclose(f);
  });
  int fd = accept(listener, nullptr, nullptr);
  close(listener);
  ASSERT_GE(fd, 0);
  auto socket = std::make_shared<TSocket>(fd, ThriftConfiguration());
  TSaslServerTransport::Factory factory("PLAIN", "orvex", "", 0, {}, PlainServerCallbacks());
  std::shared_ptr<TTransport> server = factory.getTransport(socket);
  factory.getTransport(socket);
  // The first readAll also negotiates. An exception is kept as text so that the Java thread is
  // still joined and its output can be reported along with it.
  std::string error = ExceptionText([&] {
    for (uint32_t size : kInteropSizes) {
      std::string got(size, 0);
      server->readAll(reinterpret_cast<uint8_t*>(&got[0]), size);
      server->write(reinterpret_cast<const uint8_t*>(got.data()), size);
      server->flush();
    }
  });
  java.join();
  EXPECT_EQ("<no exception>", error);
  EXPECT_EQ("ok\n", java_output);
  EXPECT_EQ(kUser, std::dynamic_pointer_cast<TSaslServerTransport>(server)->getUsername());
}

TEST(SaslJavaInteropTest, OurClientJavaServer) {
  std::string sizes;
  for (uint32_t size : kInteropSizes) sizes += " " + std::to_string(size);
  FILE* f = popen(JavaPeer(std::string("server ") + kUser + " " + kPassword + sizes).c_str(),
                  "r");
  ASSERT_TRUE(f != nullptr);
  char line[256] = {};
  // The peer prints "port <n>" first, so this waits until there is a port to connect to. Later
  // reads must go on using 'f', whose buffer may already hold more output.
  ASSERT_TRUE(fgets(line, sizeof(line), f) != nullptr);
  int port = 0;
  ASSERT_EQ(1, sscanf(line, "port %d", &port)) << line;
  auto socket = std::make_shared<TSocket>("127.0.0.1", port, ThriftConfiguration());
  // In CRAM-MD5 the server speaks first with a challenge, so unlike PLAIN the client has no
  // initial response to send. The same callbacks serve, as both mechanisms ask for a user name and
  // a password.
  auto sasl_client = std::make_shared<sasl::TSaslClient>(
      "CRAM-MD5", "", "orvex", "localhost", std::map<std::string, std::string>(),
      PlainClientCallbacks(nullptr));
  TSaslClientTransport client(sasl_client, socket);
  std::string error = ExceptionText([&] {
    client.open();
    for (uint32_t size : kInteropSizes) {
      std::string payload(size, 0);
      for (uint32_t i = 0; i < size; ++i) payload[i] = static_cast<char>(i * 31 + 7);
      client.write(reinterpret_cast<const uint8_t*>(payload.data()), size);
      client.flush();
      std::string echoed(size, 0);
      client.readAll(reinterpret_cast<uint8_t*>(&echoed[0]), size);
      EXPECT_TRUE(echoed == payload) << size;
    }
  });
  std::string rest;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) rest.append(buf, n);
  pclose(f);
  EXPECT_EQ("<no exception>", error);
  // The peer names the user it authenticated, so this checks the login as well as the echoed data.
  EXPECT_EQ(std::string("ok ") + kUser + "\n", rest);
}

::testing::Environment* const sasl_env =
    ::testing::AddGlobalTestEnvironment(new SaslEnvironment);

}  // namespace
}  // namespace orvex
