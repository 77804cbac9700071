// The non-QUIC packets, the demultiplexing rule, the probe address, and the frame reader.
#include <gtest/gtest.h>

#include "core/rand.h"
#include "p2p/packets.h"

namespace corvane::p2p {
namespace {

// Feeds hand-built bytes to the packet functions and to FrameReader and compares the results, with
// no socket or event loop. Datagrams are sorted by their first byte, probe replies and server URLs
// are turned into addresses, and stream bytes are assembled into messages. A FrameReader is driven
// by calling Feed, then checking HasMessage or error, then Take. Feed returns how many bytes it
// used, and the caller has to offer the rest again.
Bytes bytes(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<uint8_t>(x));
  return b;
}

TEST(Classify, FirstByteDecides) {
  struct Case {
    Bytes d;
    DatagramClass want;
  } cases[] = {
      {{}, DatagramClass::kDrop},
      {bytes({0x00, 0x48, 0x56, 0x50}), DatagramClass::kOwn},      // punch
      {bytes({0x00}), DatagramClass::kOwn},                        // our prefix, too short to mean anything
      {bytes({0xc3, 0, 0, 0, 1}), DatagramClass::kQuic},           // long header, fixed bit set
      {bytes({0x41, 1, 2, 3}), DatagramClass::kQuic},              // short header
      {bytes({0x80, 0, 0, 0, 0}), DatagramClass::kDrop},           // long header without the fixed bit
      {bytes({0x3f, 1, 2}), DatagramClass::kDrop},                 // greased short header: never ours
      {bytes({0x01}), DatagramClass::kDrop},
  };
  // A zero first byte is ours, and otherwise the fixed bit 0x40 decides: 0xc3 and 0x41 have it and
  // go to QUIC, while 0x80, 0x3f and 0x01 lack it and are dropped.
  for (const auto& c : cases) EXPECT_EQ(Classify(c.d), c.want) << HexEncode(c.d);
}

TEST(Probe, LayoutAndFreshRandom) {
  Bytes a = MakeProbe(), b = MakeProbe();
  ASSERT_EQ(a.size(), kProbeLen);
  EXPECT_EQ(Bytes(a.begin(), a.begin() + 4), bytes({0x00, 0x48, 0x56, 0x53}));
  // The first four bytes are the same in both, so only the random part can differ.
  EXPECT_NE(a, b);
  // A reply begins with the probe's own bytes, so it is classified the same way and reaches the
  // probe reader.
  EXPECT_EQ(Classify(a), DatagramClass::kOwn);
}

TEST(Probe, ReplyParsing) {
  Bytes head = bytes({0x00, 0x48, 0x56, 0x53, 1, 2, 3, 4, 5, 6, 7, 8});
  auto with = [&](std::string tail) {
    Bytes b = head;
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  EXPECT_FALSE(ParseProbeReply(head).has_value());  // exactly 12 bytes: no address
  EXPECT_EQ(ParseProbeReply(with("x")), std::optional<std::string>("x"));
  EXPECT_EQ(ParseProbeReply(with("203.0.113.9:40001")), std::optional<std::string>("203.0.113.9:40001"));
  // Long enough for a one-character address and different from a reply only in the fourth byte, so
  // the prefix alone must reject it.
  Bytes punch = bytes({0x00, 0x48, 0x56, 0x50, 1, 2, 3, 4, 5, 6, 7, 8, '1'});
  EXPECT_FALSE(ParseProbeReply(punch).has_value());
  EXPECT_FALSE(ParseProbeReply(bytes({0x00, 0x48, 0x56})).has_value());  // truncated
  // Oversized: only the first 1500 bytes are read.
  auto big = ParseProbeReply(with(std::string(4000, 'a')));
  ASSERT_TRUE(big.has_value());
  // 1500 - 12 leaves 1488 characters of the 4000 sent.
  EXPECT_EQ(big->size(), kMaxNonQuicRead - kProbeLen);
}

TEST(StunAddr, FromServerUrl) {
  struct Case {
    const char* url;
    int port;
    const char* want;
  } cases[] = {
      {"ws://203.0.113.5:21118", 21118, "203.0.113.5:21118"},
      {"wss://relay.example.org/x?y", 3478, "relay.example.org:3478"},
      {"wss://relay.example.org", 3478, "relay.example.org:3478"},
      {"ws://[2001:db8::1]:21118", 9, "[2001:db8::1]:9"},
      {"ws://127.0.0.1:21118", 0, ""},
      {"not a url", 21118, ""},
      {"ws://:21118", 21118, ""},
      {"ws://[::1", 21118, ""},
  };
  // The port in the URL is replaced by the one passed in, and the path and query are dropped: port
  // 21118 with 9 passed in gives "[2001:db8::1]:9", where the IPv6 brackets stay.
  for (const auto& c : cases) EXPECT_EQ(stunAddr(c.url, c.port), c.want) << c.url;
}

// ---------------------------------------------------------------------------------------------------

Bytes frame(uint8_t type, const Bytes& payload) {
  // The type is a plain number cast to MsgType; the tests below pass 1 for text and 2 for binary.
  auto h = EncodeFrameHeader(static_cast<MsgType>(type), static_cast<uint32_t>(payload.size()));
  Bytes b(h.begin(), h.end());
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

TEST(FrameReader, HeaderLayout) {
  // Four different length bytes show that the length is written most significant byte first, after
  // the type.
  auto h = EncodeFrameHeader(MsgType::kBinary, 0x01020304);
  EXPECT_EQ(Bytes(h.begin(), h.end()), bytes({2, 1, 2, 3, 4}));
}

TEST(FrameReader, SplitAcrossManyReadsAndStopsAtMessageEnd) {
  Bytes stream = frame(1, ToBytes("hello"));
  Bytes empty = frame(2, {});
  Bytes third = frame(2, RandomBytes(3000));
  stream.insert(stream.end(), empty.begin(), empty.end());
  stream.insert(stream.end(), third.begin(), third.end());
  FrameReader r;
  std::vector<Message> got;
  size_t pos = 0;
  while (pos < stream.size()) {
    // One byte at a time: every header and payload is split.
    size_t n = r.Feed(std::span<const uint8_t>(stream.data() + pos, 1));
    ASSERT_EQ(n, 1u);
    pos += n;
    // Take has to come before the next Feed so that each message is collected once. The empty one
    // is complete with its fifth header byte.
    if (r.HasMessage()) got.push_back(r.Take());
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].type, MsgType::kText);
  EXPECT_EQ(AsText(got[0].data), "hello");
  EXPECT_EQ(got[1].type, MsgType::kBinary);
  EXPECT_TRUE(got[1].data.empty());
  // The first five bytes of the encoded frame are its header.
  EXPECT_EQ(got[2].data, Bytes(third.begin() + 5, third.end()));
  EXPECT_TRUE(r.AtBoundary());

  // Fed all at once, the reader stops after each message so credit can be returned exactly.
  FrameReader r2;
  size_t n = r2.Feed(stream);
  // 5 header bytes and the 5 of "hello" are used, although all 3020 bytes were offered.
  EXPECT_EQ(n, 10u);
  EXPECT_TRUE(r2.HasMessage());
}

TEST(FrameReader, SizeLimit) {
  // Exactly 64 MiB is read; one byte more is refused before any payload is taken.
  Bytes payload(kMaxFramePayload, 0x5a);
  // A different last byte shows that the final chunk landed in its place.
  payload.back() = 0x7e;
  auto h = EncodeFrameHeader(MsgType::kBinary, static_cast<uint32_t>(payload.size()));
  FrameReader r;
  ASSERT_EQ(r.Feed(h), 5u);
  size_t pos = 0;
  while (pos < payload.size()) {
    // Chunks of 1 MiB make 64 rounds, so the payload builds up over many calls.
    size_t take = std::min<size_t>(1 << 20, payload.size() - pos);
    pos += r.Feed(std::span<const uint8_t>(payload.data() + pos, take));
  }
  ASSERT_TRUE(r.HasMessage());
  EXPECT_FALSE(r.error().has_value());
  Message m = r.Take();
  EXPECT_EQ(m.data.size(), kMaxFramePayload);
  EXPECT_EQ(m.data.back(), 0x7e);

  FrameReader big;
  auto h2 = EncodeFrameHeader(MsgType::kBinary, static_cast<uint32_t>(kMaxFramePayload + 1));
  Bytes in(h2.begin(), h2.end());
  in.push_back(1);
  // Only the header is used; the payload byte behind it is left with the caller.
  EXPECT_EQ(big.Feed(in), 5u);
  ASSERT_TRUE(big.error().has_value());
  EXPECT_EQ(big.error()->text(), "message too large (67108865)");
  EXPECT_EQ(big.Feed(in), 0u);  // takes nothing after an error
  EXPECT_FALSE(big.HasMessage());

  FrameReader huge;
  (void)huge.Feed(bytes({1, 0xff, 0xff, 0xff, 0xff}));
  ASSERT_TRUE(huge.error().has_value());
  // The largest 32-bit length must be treated as unsigned, not as -1, which would slip under the
  // limit.
  EXPECT_EQ(huge.error()->text(), "message too large (4294967295)");
}

TEST(FrameReader, UnknownTypeIsAnError) {
  // 0 and 3 lie on either side of the known types 1 and 2, and 255 is the largest value a byte
  // holds.
  for (int t : {0, 3, 255}) {
    FrameReader r;
    (void)r.Feed(bytes({t, 0, 0, 0, 1, 'x'}));
    EXPECT_TRUE(r.error().has_value()) << t;
    // The frame is otherwise complete, with length 1 and one payload byte, so only its type can
    // keep a message from appearing.
    EXPECT_FALSE(r.HasMessage());
  }
}

}  // namespace
}  // namespace corvane::p2p
