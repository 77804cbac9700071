// The handshake: both halves against each other, against scripted peers and against a relay that
// edits messages; failure texts, bad input, deadlines, and the key derivation off the I/O thread.
#include "proto/handshake.h"

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "core/strings.h"
#include "proto/internal/hs_msg.h"
#include "proto/internal/key_schedule.h"
#include "proto_test_util.h"

namespace corvane::testing {
namespace {

using proto::HsMsg;
using SecureResult = Result<std::shared_ptr<Secure>>;

// What each side's handshake returned. Mind the two layers: out.host->has_value() asks whether the
// handshake succeeded, not whether the optional is filled, and **out.host is the channel itself.
// runBoth fills both members.
struct Outcome {
  std::optional<SecureResult> host, viewer;
};

// Runs the two halves at the same time and waits for both. One after the other would stall, as
// each half waits for messages from its peer. A refused handshake comes back as a value and not as
// an exception, so one side's failure does not cancel the other and both outcomes can be checked.
Task<Outcome> runBoth(std::shared_ptr<MsgConn> h, std::shared_ptr<MsgConn> v, std::string hostCode,
                      std::string viewerCode, HandshakeAdmit admit = {}, HandshakeReport report = {},
                      HandshakeOptions opts = {}) {
  auto [hr, vr] = co_await (HostHandshake(h, hostCode, admit, report, opts) && ViewerHandshake(v, viewerCode, opts));
  co_return Outcome{std::move(hr), std::move(vr)};
}

// Both directions carry a sealed message after the handshake.
Task<bool> exchange(std::shared_ptr<Secure> host, std::shared_ptr<Secure> viewer) {
  // The host sends JSON and the viewer sends binary, so both directions and both ways of sending
  // are used. If the two sides disagreed about which key belongs to which direction, the first
  // Recv would already fail.
  const nlohmann::json info = {{"t", "info"}};
  const Bytes chunk = {1, 2, 3};
  if (!(co_await host->SendJSON(info)).has_value()) co_return false;
  auto a = co_await viewer->Recv();
  if (!a.has_value() || AsText(a->payload) != R"({"t":"info"})") co_return false;
  if (!(co_await viewer->Send(kKindFileData, chunk)).has_value()) co_return false;
  auto b = co_await host->Recv();
  co_return b.has_value() && b->kind == kKindFileData && b->payload == chunk;
}

std::string textOf(const Message& m) { return std::string(AsText(m.data)); }

// True when nothing arrives on c within a short wait.
Task<bool> silent(std::shared_ptr<MsgConn> c) {
  auto r = co_await ReadWithin(*c, 50ms);
  // Only a timeout counts as silence. A message makes this false, and so does a closed connection,
  // because that read ends with a different error.
  co_return !r.has_value() && r.error().code() == ErrCode::kDeadlineExceeded;
}

// A host that follows the protocol step by step but sends a nonce of nonceLen bytes.
Task<SecureResult> scriptedHost(std::shared_ptr<MsgConn> c, std::string code, size_t nonceLen) {
  auto ex = co_await asio::this_coro::executor;
  auto kp = *crypto::X25519Generate();
  Bytes nonce(nonceLen, 0x42);
  HsMsg hs1;
  hs1.t = "hs1";
  hs1.v = 3;
  hs1.pub.assign(kp.pub.begin(), kp.pub.end());
  hs1.nonce = nonce;
  co_await c->WriteText(proto::EncodeHsMsg(hs1));
  CO_ASSIGN_OR_RETURN(Message raw, co_await c->ReadMessage());
  CO_ASSIGN_OR_RETURN(HsMsg hs2, proto::DecodeHsMsg(AsText(raw.data)));
  CO_ASSIGN_OR_RETURN(auto shared, crypto::X25519(kp.priv, hs2.pub));
  // Both sides must build the transcript in the same order, host key and nonce first, then viewer
  // key and nonce, whichever side is doing it. Here the local values come first; in scriptedViewer
  // they come last.
  CO_ASSIGN_OR_RETURN(Bytes t, proto::BuildTranscript(kp.pub, nonce, hs2.pub, hs2.nonce));
  CO_ASSIGN_OR_RETURN(auto keys, proto::DeriveSessionKeys(shared, code, t));
  // The viewer has to prove itself first: the host sends its own proof only once this comparison
  // has passed.
  if (!crypto::ConstantTimeEqual(hs2.proof, *proto::ViewerProof(keys))) co_return Error("viewer proof mismatch");
  auto proof = *proto::HostProof(keys);
  HsMsg hs3;
  hs3.t = "hs3";
  hs3.proof.assign(proof.begin(), proof.end());
  hs3.ok = true;
  co_await c->WriteText(proto::EncodeHsMsg(hs3));
  // The host passes h2v before v2h and the viewer passes them the other way round, so that the key
  // one side sends with is the key the other receives with.
  co_return Secure::Create(ex, c, keys.h2v, keys.v2h);
}

// A viewer that follows the protocol step by step but sends a nonce of nonceLen bytes.
Task<SecureResult> scriptedViewer(std::shared_ptr<MsgConn> c, std::string code, size_t nonceLen) {
  auto ex = co_await asio::this_coro::executor;
  // The viewer cannot start on its own, because the host's key and nonce go into its transcript
  // and therefore into the proof it sends.
  CO_ASSIGN_OR_RETURN(Message raw, co_await c->ReadMessage());
  CO_ASSIGN_OR_RETURN(HsMsg hs1, proto::DecodeHsMsg(AsText(raw.data)));
  auto kp = *crypto::X25519Generate();
  Bytes nonce(nonceLen, 0x24);
  CO_ASSIGN_OR_RETURN(auto shared, crypto::X25519(kp.priv, hs1.pub));
  CO_ASSIGN_OR_RETURN(Bytes t, proto::BuildTranscript(hs1.pub, hs1.nonce, kp.pub, nonce));
  CO_ASSIGN_OR_RETURN(auto keys, proto::DeriveSessionKeys(shared, code, t));
  auto proof = *proto::ViewerProof(keys);
  HsMsg hs2;
  hs2.t = "hs2";
  hs2.pub.assign(kp.pub.begin(), kp.pub.end());
  hs2.nonce = nonce;
  // The proof travels in the same message as the viewer's key and nonce. The host can check it
  // only after using those values to derive the same keys.
  hs2.proof.assign(proof.begin(), proof.end());
  co_await c->WriteText(proto::EncodeHsMsg(hs2));
  CO_ASSIGN_OR_RETURN(Message raw3, co_await c->ReadMessage());
  CO_ASSIGN_OR_RETURN(HsMsg hs3, proto::DecodeHsMsg(AsText(raw3.data)));
  // Both conditions are needed: ok alone would accept a host that never showed it knows the code.
  if (!hs3.ok || !crypto::ConstantTimeEqual(hs3.proof, *proto::HostProof(keys))) co_return Error("host refused");
  co_return Secure::Create(ex, c, keys.v2h, keys.h2v);
}

// A valid-looking hs1 with a fresh public key.
std::string hs1Text(int v = 3) {
  auto kp = *crypto::X25519Generate();
  HsMsg m;
  m.t = "hs1";
  m.v = v;
  m.pub.assign(kp.pub.begin(), kp.pub.end());
  m.nonce = Bytes(16, 1);
  return proto::EncodeHsMsg(m);
}

using HandshakeTest = ProtoTest;

TEST_F(HandshakeTest, BothHalvesAgreeAndTheChannelWorks) {
  auto [h, v] = NewMemConnPair(ex());
  int admits = 0;
  std::vector<bool> reports;
  // The lambda is kept in a named variable because its captures live in the closure object and not
  // in the coroutine frame. A temporary closure could be gone when the coroutine resumes and uses
  // admits or reports.
  auto body = [&](std::shared_ptr<MsgConn> h, std::shared_ptr<MsgConn> v) -> Task<bool> {
    auto out = co_await runBoth(
        h, v, "123456789", "123456789",
        [&]() -> Status {
          admits++;
          return Ok();
        },
        [&](bool ok) { reports.push_back(ok); });
    // The text after << is evaluated only when the check fails, so error() is not called on a
    // successful result.
    EXPECT_TRUE(out.host->has_value()) << out.host->error().text();
    EXPECT_TRUE(out.viewer->has_value()) << out.viewer->error().text();
    if (!out.host->has_value() || !out.viewer->has_value()) co_return false;
    co_return co_await exchange(**out.host, **out.viewer);
  };
  EXPECT_TRUE(Run(body(h, v)));
  EXPECT_EQ(admits, 1);
  // Comparing the whole vector checks two things at once: the callback ran exactly once, and it
  // was given true.
  EXPECT_EQ(reports, std::vector<bool>{true});
}

TEST_F(HandshakeTest, WrongCodeFailsBothSidesWithBadCode) {
  auto [h, v] = NewMemConnPair(ex());
  // Records what the viewer's end reads, so that the refusal can be checked as it was sent and not
  // just as the viewer reports it.
  auto tap = std::make_shared<TapConn>(v);
  std::vector<bool> reports;
  auto out = Run(runBoth(h, tap, "123456789", "123456780", {}, [&](bool ok) { reports.push_back(ok); }));
  ASSERT_FALSE(out.host->has_value());
  EXPECT_EQ(out.host->error().text(), "@conn.badCode");
  ASSERT_FALSE(out.viewer->has_value());
  EXPECT_EQ(out.viewer->error().text(), "@conn.badCode");
  EXPECT_EQ(reports, std::vector<bool>{false});
  // The viewer reads two messages, hs1 and then hs3. The refusal in the second carries only the
  // error text, with neither a proof nor an ok field.
  ASSERT_EQ(tap->read.size(), 2u);
  EXPECT_EQ(textOf(tap->read[1]), R"({"t":"hs3","err":"@conn.badCode"})");
}

TEST_F(HandshakeTest, AdmitRefusalReachesTheViewer) {
  auto [h, v] = NewMemConnPair(ex());
  bool reported = false;
  // The codes match, so the admit callback is the only possible reason for a refusal, and its text
  // must come out unchanged at both ends.
  auto out = Run(runBoth(
      h, v, "123456789", "123456789", [] { return Status(Error(ErrCode::kPermissionDenied, "@conn.busy")); },
      [&](bool) { reported = true; }));
  ASSERT_FALSE(out.host->has_value());
  EXPECT_EQ(out.host->error().text(), "@conn.busy");
  ASSERT_FALSE(out.viewer->has_value());
  EXPECT_EQ(out.viewer->error().text(), "@conn.busy");
  EXPECT_FALSE(reported) << "no proof was compared";
}

TEST_F(HandshakeTest, ViewerRefusesOtherVersionsWithoutSending) {
  for (int version : {2, 0, 4}) {
    auto [h, v] = NewMemConnPair(ex());
    // This lambda captures nothing and takes its arguments by value, so the coroutine frame keeps
    // them for as long as it runs.
    auto body = [](std::shared_ptr<MsgConn> h, std::shared_ptr<MsgConn> v, int version) -> Task<bool> {
      co_await h->WriteText(hs1Text(version));
      auto r = co_await ViewerHandshake(v, "123456789");
      EXPECT_FALSE(r.has_value());
      if (!r.has_value()) {
        // The peer's version comes first and the viewer's own second, so a version 2 host gives
        // "@conn.version|2|3".
        EXPECT_EQ(r.error().text(), StrFormat("@conn.version|%d|3", version));
      }
      co_return co_await silent(h);
    };
    EXPECT_TRUE(Run(body(h, v, version))) << "the viewer sent something to a version " << version << " host";
  }
}

TEST_F(HandshakeTest, RelayErrorEndsEitherSideWithItsText) {
  auto hostBody = [](std::shared_ptr<MsgConn> h, std::shared_ptr<MsgConn> v) -> Task<SecureResult> {
    auto hostSide = [](std::shared_ptr<MsgConn> h) { return HostHandshake(h, "123456789", {}, {}); };
    auto relay = [](std::shared_ptr<MsgConn> v) -> Task<Status> {
      (void)co_await v->ReadMessage();  // hs1
      co_return co_await v->WriteText(R"({"t":"error","err":"peer went away"})");
    };
    // Both must run together: the relay waits for hs1, and the host, after sending it, waits for
    // an answer. Only the host's result matters here.
    auto [r, ignored] = co_await (hostSide(h) && relay(v));
    co_return r;
  };
  auto [h, v] = NewMemConnPair(ex());
  auto r = Run(hostBody(h, v));
  ASSERT_FALSE(r.has_value());
  // The relay's text is passed on without the "handshake: " prefix that errors found by the
  // handshake itself carry.
  EXPECT_EQ(r.error().text(), "peer went away");

  auto [h2, v2] = NewMemConnPair(ex());
  auto viewerBody = [](std::shared_ptr<MsgConn> h, std::shared_ptr<MsgConn> v) -> Task<SecureResult> {
    // Written before the viewer starts, so it is already waiting when the viewer makes its first
    // read.
    co_await h->WriteText(R"({"t":"error","err":"conn.notFound"})");
    co_return co_await ViewerHandshake(v, "123456789");
  };
  r = Run(viewerBody(h2, v2));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "conn.notFound");

  // An "error" without a text still says where it came from.
  auto [h3, v3] = NewMemConnPair(ex());
  auto silentRelay = [](std::shared_ptr<MsgConn> h, std::shared_ptr<MsgConn> v) -> Task<SecureResult> {
    co_await h->WriteText(R"({"t":"error"})");
    co_return co_await ViewerHandshake(v, "123456789");
  };
  r = Run(silentRelay(h3, v3));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "handshake: error from relay");
}

TEST_F(HandshakeTest, UnexpectedMessagesAreNamed) {
  struct Case {
    bool hostSide;  // the host reads the injected message in place of hs2, else the viewer in place of hs1
    bool binary;
    std::string text;
    std::string err;
  } cases[] = {
      {true, true, "hs2", "handshake: unexpected binary message"},
      {true, false, R"({"t":"hs1"})", "handshake: expected hs2 got hs1"},
      {true, false, R"({"t":"hs3","ok":true})", "handshake: expected hs2 got hs3"},
      {false, true, "hs1", "handshake: unexpected binary message"},
      {false, false, R"({"t":"hs3"})", "handshake: expected hs1 got hs3"},
      {false, false, R"({})", "handshake: expected hs1 got "},
  };
  for (const auto& c : cases) {
    auto [h, v] = NewMemConnPair(ex());
    auto body = [](std::shared_ptr<MsgConn> h, std::shared_ptr<MsgConn> v, Case c) -> Task<SecureResult> {
      auto inject = [](std::shared_ptr<MsgConn> peer, Case c) -> Task<Status> {
        // The host speaks first. Its hs1 is taken off the connection before the false answer goes
        // out, so the injected message stands where hs2 belongs; the viewer needs no such step, as
        // it starts by reading.
        if (c.hostSide) (void)co_await peer->ReadMessage();
        if (c.binary) co_return co_await peer->WriteMessage(MsgType::kBinary, crypto::View(c.text));
        co_return co_await peer->WriteText(c.text);
      };
      if (c.hostSide) {
        auto [r, ignored] = co_await (HostHandshake(h, "123456789", {}, {}) && inject(v, c));
        co_return r;
      }
      auto [r, ignored] = co_await (ViewerHandshake(v, "123456789") && inject(h, c));
      co_return r;
    };
    auto r = Run(body(h, v, c));
    ASSERT_FALSE(r.has_value()) << c.text;
    // The text names the type as it was received. For the message without a type the name is
    // empty, and the expected text therefore ends in a space.
    EXPECT_EQ(r.error().text(), c.err);
  }
}

TEST_F(HandshakeTest, ChangedHostProofFailsWithHostAuth) {
  auto relay = Relay::Start(
      ex(),
      [](Message& m) {
        auto hs = proto::DecodeHsMsg(AsText(m.data));
        if (!hs.has_value() || hs->t != "hs3") return;
        // Flips one bit of the proof and leaves ok as true, so the viewer can refuse only because
        // the proof itself does not match.
        hs->proof[17] ^= 0x04;
        std::string text = proto::EncodeHsMsg(*hs);
        m.data = ToBytes(text);
      },
      {});
  auto out = Run(runBoth(relay.host, relay.viewer, "123456789", "123456789"));
  // hs3 is the last message and gets no answer, so the host finishes with success and does not
  // learn that the viewer refused.
  EXPECT_TRUE(out.host->has_value()) << "the host saw a valid viewer proof";
  ASSERT_FALSE(out.viewer->has_value());
  EXPECT_EQ(out.viewer->error().text(), "@conn.hostAuth");
  relay.Close();
  Drain();
}

TEST_F(HandshakeTest, RelayThatChangesAnyPublicValueIsCaught) {
  // Each value the relay can see is bound into the keys: changing one makes the proofs disagree.
  auto otherPub = [] {
    // A real, freshly generated key. An arbitrary value might be refused as a bad point, and the
    // handshake would then end before any proof is compared.
    auto kp = *crypto::X25519Generate();
    return Bytes(kp.pub.begin(), kp.pub.end());
  };
  struct Case {
    const char* name;
    std::string type;
    std::function<void(HsMsg&)> edit;
  } cases[] = {
      {"host nonce", "hs1", [](HsMsg& m) { m.nonce[0] ^= 1; }},
      {"host key", "hs1", [&](HsMsg& m) { m.pub = otherPub(); }},
      {"viewer nonce", "hs2", [](HsMsg& m) { m.nonce.push_back(0); }},
      {"viewer key", "hs2", [&](HsMsg& m) { m.pub = otherPub(); }},
  };
  for (const auto& c : cases) {
    // The same editor serves both directions; the type check picks out the one message to change
    // and lets the rest through untouched. It holds c by reference, which is valid because the
    // relay is closed within the same round.
    auto editor = [&c](Message& m) {
      auto hs = proto::DecodeHsMsg(AsText(m.data));
      if (!hs.has_value() || hs->t != c.type) return;
      c.edit(*hs);
      m.data = ToBytes(proto::EncodeHsMsg(*hs));
    };
    auto relay = Relay::Start(ex(), editor, editor);
    auto out = Run(runBoth(relay.host, relay.viewer, "123456789", "123456789"));
    ASSERT_FALSE(out.host->has_value()) << c.name;
    // The codes are equal here, yet the text is that of a wrong code. The host sees only that the
    // proofs differ and cannot tell a mistyped code from altered values. Appending a zero byte to
    // the viewer's nonce has the same effect, because its length is part of the transcript.
    EXPECT_EQ(out.host->error().text(), "@conn.badCode") << c.name;
    ASSERT_FALSE(out.viewer->has_value()) << c.name;
    EXPECT_EQ(out.viewer->error().text(), "@conn.badCode") << c.name;
    relay.Close();
    Drain();
  }
}

TEST_F(HandshakeTest, Hs3WithoutOkIsARefusal) {
  struct Case {
    std::string hs3, err;
  } cases[] = {
      {R"({"t":"hs3"})", "@conn.rejected"},
      {R"({"t":"hs3","ok":false})", "@conn.rejected"},
      {R"({"t":"hs3","err":"@conn.declined"})", "@conn.declined"},
  };
  for (const auto& c : cases) {
    auto [h, v] = NewMemConnPair(ex());
    auto body = [](std::shared_ptr<MsgConn> h, std::shared_ptr<MsgConn> v, std::string hs3) -> Task<SecureResult> {
      auto host = [](std::shared_ptr<MsgConn> h, std::string hs3) -> Task<Status> {
        // The scripted host keeps to the order up to hs3, so the viewer has sent its own proof and
        // the last message alone decides the result.
        co_await h->WriteText(hs1Text());
        (void)co_await h->ReadMessage();
        co_return co_await h->WriteText(hs3);
      };
      auto [r, ignored] = co_await (ViewerHandshake(v, "123456789") && host(h, hs3));
      co_return r;
    };
    auto r = Run(body(h, v, c.hs3));
    ASSERT_FALSE(r.has_value()) << c.hs3;
    // A missing ok counts the same as false. A text sent by the host is passed on; without one the
    // viewer falls back to "@conn.rejected".
    EXPECT_EQ(r.error().text(), c.err);
  }
}

TEST_F(HandshakeTest, NoncesOfAnyAllowedLengthAreAcceptedWithTheirRealLength) {
  // The scripted peers frame the nonce with its real length; if either real half assumed 16 bytes the
  // transcripts, and so the proofs, would differ.
  for (size_t len : {size_t(0), size_t(5), size_t(24), proto::kMaxHsField}) {
    auto [h, v] = NewMemConnPair(ex());
    auto viewerSide = [](std::shared_ptr<MsgConn> h, std::shared_ptr<MsgConn> v, size_t len) -> Task<bool> {
      // First the real viewer meets a scripted host, and below the roles are swapped, so each real
      // half has to handle a peer's nonce of every length. The exchange afterwards shows that the
      // session keys match too, not only the proofs.
      auto [hr, vr] = co_await (scriptedHost(h, "555000111", len) && ViewerHandshake(v, "555000111"));
      EXPECT_TRUE(hr.has_value()) << hr.error().text();
      EXPECT_TRUE(vr.has_value()) << vr.error().text();
      if (!hr.has_value() || !vr.has_value()) co_return false;
      co_return co_await exchange(*hr, *vr);
    };
    EXPECT_TRUE(Run(viewerSide(h, v, len))) << "host nonce of " << len << " bytes";

    auto [h2, v2] = NewMemConnPair(ex());
    auto hostSide = [](std::shared_ptr<MsgConn> h, std::shared_ptr<MsgConn> v, size_t len) -> Task<bool> {
      auto [hr, vr] = co_await (HostHandshake(h, "555000111", {}, {}) && scriptedViewer(v, "555000111", len));
      EXPECT_TRUE(hr.has_value()) << hr.error().text();
      EXPECT_TRUE(vr.has_value()) << vr.error().text();
      if (!hr.has_value() || !vr.has_value()) co_return false;
      co_return co_await exchange(*hr, *vr);
    };
    EXPECT_TRUE(Run(hostSide(h2, v2, len))) << "viewer nonce of " << len << " bytes";
  }
}

// Bad input from the peer, on either side: each ends the handshake with an error, and nothing is sent
// in reply.
TEST_F(HandshakeTest, BadPeerInputEndsTheHandshakeCleanly) {
  auto b64 = [](const Bytes& b) { return Base64Encode(b); };
  // Fills the other fields with well-formed values, so that the key or the extra text is the only
  // thing wrong and the error can be traced to it.
  auto msg = [&](const std::string& t, const std::string& pub, const std::string& extra = "") {
    return R"({"t":")" + t + R"(","v":3,"pub":")" + pub + R"(","nonce":"AQEBAQEBAQEBAQEBAQEBAQ==")" + extra +
           R"(,"proof":"AwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwM="})";
  };
  std::string goodPub = b64(Bytes(32, 9));
  struct Case {
    const char* name;
    // Takes the message type because each fault is sent twice, as hs1 to a viewer and as hs2 to a
    // host.
    std::function<std::string(const std::string& t)> text;
    std::string err;
  } cases[] = {
      {"malformed JSON", [](const std::string& t) { return R"({"t":")" + t + R"(","pub":)"; },
       "handshake: bad message: invalid JSON"},
      {"wrong base64", [&](const std::string& t) { return msg(t, "AQEB*QEB"); },
       "handshake: bad message: \"pub\" is not base64"},
      {"31-byte public key", [&](const std::string& t) { return msg(t, b64(Bytes(31, 9))); },
       "handshake: public key must be 32 bytes"},
      {"33-byte public key", [&](const std::string& t) { return msg(t, b64(Bytes(33, 9))); },
       "handshake: public key must be 32 bytes"},
      {"no public key", [&](const std::string& t) { return R"({"t":")" + t + R"(","v":3})"; },
       "handshake: public key must be 32 bytes"},
      {"zero point", [&](const std::string& t) { return msg(t, b64(Bytes(32, 0))); },
       "handshake: x25519: low-order or invalid public key"},
      {"low-order point",
       [&](const std::string& t) {
         return msg(t, b64(Hex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800")));
       },
       "handshake: x25519: low-order or invalid public key"},
      {"oversized nonce",
       [&](const std::string& t) {
         return R"({"t":")" + t + R"(","v":3,"pub":")" + goodPub + R"(","nonce":")" + b64(Bytes(4000, 1)) + R"("})";
       },
       "handshake: bad message: \"nonce\" is too long"},
      {"oversized message", [&](const std::string& t) { return msg(t, goodPub, R"(,"pad":")" + std::string(70000, 'p') + "\""); },
       "handshake: bad message: message too large"},
  };
  for (const auto& c : cases) {
    // The viewer reading a bad hs1.
    {
      auto [h, v] = NewMemConnPair(ex());
      auto body = [](std::shared_ptr<MsgConn> h, std::shared_ptr<MsgConn> v, std::string text) -> Task<bool> {
        co_await h->WriteText(text);
        auto r = co_await ViewerHandshake(v, "123456789");
        EXPECT_FALSE(r.has_value());
        if (r.has_value()) co_return false;
        // This would fail too if the viewer closed the connection, since only a timeout counts as
        // silence. Ending cleanly therefore means leaving the connection open and sending nothing.
        EXPECT_TRUE(co_await silent(h)) << "the viewer answered bad input";
        co_return true;
      };
      auto viewerBody = body;
      // On this side only the failure and the silence are checked; the exact error text is
      // compared in the host half below.
      auto ok = Run(viewerBody(h, v, c.text("hs1")));
      EXPECT_TRUE(ok) << c.name;
    }
    // The host reading a bad hs2.
    {
      auto [h, v] = NewMemConnPair(ex());
      auto body = [](std::shared_ptr<MsgConn> h, std::shared_ptr<MsgConn> v, std::string text) -> Task<SecureResult> {
        auto peer = [](std::shared_ptr<MsgConn> v, std::string text) -> Task<bool> {
          (void)co_await v->ReadMessage();
          co_await v->WriteText(text);
          co_return co_await silent(v);
        };
        // The peer goes on listening after its bad message, and the joint wait ends only when its
        // quiet period is over, so a late answer from the host would still be seen within that
        // time.
        auto [r, quiet] = co_await (HostHandshake(h, "123456789", {}, {}) && peer(v, text));
        EXPECT_TRUE(quiet) << "the host answered bad input";
        co_return r;
      };
      auto r = Run(body(h, v, c.text("hs2")));
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().text(), c.err) << c.name;
    }
  }
}

TEST_F(HandshakeTest, TransportErrorsPassThroughUnchanged) {
  auto [h, v] = NewMemConnPair(ex());
  // Closed before the viewer begins, so its very first read fails. The error must keep its code
  // and text, with no "handshake: " in front, so that callers can still recognise a closed
  // connection.
  h->Close();
  auto r = Run(ViewerHandshake(v, "123456789"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ErrCode::kClosed);
  EXPECT_EQ(r.error().text(), "connection closed by peer");
}

TEST_F(HandshakeTest, SilentPeerHitsTheReadDeadline) {
  // Both ends stay in scope to the end of the test. The viewer therefore meets a peer that is
  // silent and not one that has gone away, which would give kClosed instead.
  auto [h, v] = NewMemConnPair(ex());
  HandshakeOptions opts;
  opts.readTimeout = 80ms;
  auto t0 = Clock::now();
  auto r = Run(ViewerHandshake(v, "123456789", opts));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ErrCode::kDeadlineExceeded);
  // Only a lower bound is checked, since a busy machine may wake up well after the 80 ms.
  EXPECT_GE(Clock::now() - t0, 80ms);

  auto [h2, v2] = NewMemConnPair(ex());
  r = Run(HostHandshake(h2, "123456789", {}, {}, opts));  // hs1 goes out; hs2 never comes
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ErrCode::kDeadlineExceeded);
  (void)h;
  (void)v2;
}

TEST_F(HandshakeTest, EveryReadAndWriteHasItsDeadlineAndClearsIt) {
  auto [h, v] = NewMemConnPair(ex());
  auto th = std::make_shared<TapConn>(h);
  auto tv = std::make_shared<TapConn>(v);
  auto out = Run(runBoth(th, tv, "123456789", "123456789"));
  ASSERT_TRUE(out.host->has_value() && out.viewer->has_value());
  // Host: write hs1, read hs2, write hs3. Viewer: read hs1, write hs2, read hs3. Each as a pair of a
  // deadline (30 s for reads, 15 s for writes) and a clear.
  auto check = [](const TapConn& t, const std::vector<bool>& reads, const char* who) {
    // A failed assertion inside this lambda leaves only the lambda, so the other side is still
    // checked. The sizes must agree before the loop, which reads entries 2i and 2i+1: step 1 of
    // the host, its read of hs2, is entries 2 and 3.
    ASSERT_EQ(t.deadlines.size(), reads.size() * 2) << who;
    for (size_t i = 0; i < reads.size(); i++) {
      const auto& set = t.deadlines[2 * i];
      const auto& clear = t.deadlines[2 * i + 1];
      EXPECT_EQ(set.read, reads[i]) << who << " step " << i;
      EXPECT_EQ(clear.read, reads[i]) << who << " step " << i;
      ASSERT_TRUE(set.at.has_value()) << who << " step " << i;
      // Measured from the moment the deadline was set, so time spent in earlier steps does not
      // count. The limit is worked out slightly before it is set, hence the range: 29 to 30 s for
      // a read, 14 to 15 s for a write.
      auto lead = *set.at - set.when;
      auto want = reads[i] ? Duration(30s) : Duration(15s);
      EXPECT_GE(lead, want - 1s) << who << " step " << i;
      EXPECT_LE(lead, want) << who << " step " << i;
      EXPECT_FALSE(clear.at.has_value()) << who << " step " << i << " left its deadline set";
    }
  };
  check(*th, {false, true, false}, "host");
  check(*tv, {true, false, true}, "viewer");
}

TEST_F(HandshakeTest, KeyDerivationRunsOnTheWorkerPoolWhileOtherConnectionsFlow) {
  // One worker, held by a gate: a handshake that reaches its key derivation has to wait for it, and
  // the I/O thread must meanwhile keep serving another connection.
  WorkerPool pool(1);
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  // Opens the gate when the test leaves early as well; otherwise the worker would wait for ever
  // and the pool could not finish. It is declared after the pool and so destroyed before it. The
  // done flag matters because a second set_value on the same promise throws.
  struct Release {
    std::promise<void>& p;
    bool done = false;
    void operator()() {
      if (!done) p.set_value();
      done = true;
    }
    ~Release() { (*this)(); }
  } release{gate};
  // Takes the only worker before the handshake is started, so a derivation that is posted later
  // has to queue behind it.
  asio::post(pool.pool(), [opened] { opened.wait(); });

  auto [h, v] = NewMemConnPair(ex());
  auto [a, b] = NewMemConnPair(ex());
  HandshakeOptions opts;
  opts.pool = &pool;
  bool handshakeDone = false;
  std::optional<Outcome> outcome;
  auto handshake = [&](std::shared_ptr<MsgConn> h, std::shared_ptr<MsgConn> v) -> Task<void> {
    outcome = co_await runBoth(h, v, "123456789", "123456789", {}, {}, opts);
    handshakeDone = true;
  };
  auto echo = [](std::shared_ptr<MsgConn> b) -> Task<void> {
    for (;;) {
      // Ends with the first failed read, which is what closing the other end at the bottom of the
      // test brings about.
      auto m = co_await b->ReadMessage();
      if (!m.has_value()) co_return;
      if (!(co_await b->WriteMessage(m->type, m->data)).has_value()) co_return;
    }
  };
  Spawn(ex(), handshake(h, v), "handshake");
  Spawn(ex(), echo(b), "echo");

  auto pingPong = [&](std::shared_ptr<MsgConn> a) -> Task<int> {
    // Let the viewer read hs1 and queue its derivation behind the gate.
    co_await SleepFor(20ms);
    int rounds = 0;
    // Each round needs the I/O thread to run both the echo and this coroutine. If key derivation
    // blocked that thread, the rounds could not all complete while the gate is shut.
    for (int i = 0; i < 200; i++) {
      co_await a->WriteText(std::to_string(i));
      auto r = co_await ReadWithin(*a, 5s);
      if (!r.has_value() || AsText(r->data) != std::to_string(i)) break;
      rounds++;
    }
    // Checked after the last round, with the gate still shut. A handshake already finished by now
    // would mean that the derivation did not use the pool, and the rounds would prove nothing.
    EXPECT_FALSE(handshakeDone) << "the handshake finished although the only worker was held";
    co_return rounds;
  };
  EXPECT_EQ(Run(pingPong(a)), 200);

  // Has to come before the wait below, which would otherwise never end because the handshake
  // cannot finish without the worker.
  release();
  auto waitDone = [&]() -> Task<void> {
    while (!handshakeDone) co_await SleepFor(5ms);
  };
  RunVoid(waitDone());
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->host->has_value()) << outcome->host->error().text();
  EXPECT_TRUE(outcome->viewer->has_value()) << outcome->viewer->error().text();
  a->Close();
  Drain();
}

TEST(KeySchedule, TranscriptFramesEachPartWithItsLength) {
  auto t = proto::BuildTranscript(Bytes{0xaa, 0xbb}, Bytes{}, Bytes(3, 0xcc), Bytes{0xdd});
  ASSERT_TRUE(t.has_value());
  // After a fixed three-byte start each part follows its two-byte length, high byte first: {aa,
  // bb} becomes 0002aabb and the empty part 0000. Without the lengths, moving a byte from the end
  // of one part to the start of the next would give the same transcript.
  EXPECT_EQ(HexEncode(*t), "485631" "0002aabb" "0000" "0003cccccc" "0001dd");
  // Two bytes can express at most 65535. A length of 70000 would wrap to 4464, so it must be
  // refused.
  auto tooLong = proto::BuildTranscript(Bytes(32, 1), Bytes(70000, 2), Bytes(32, 3), Bytes(16, 4));
  EXPECT_FALSE(tooLong.has_value());
}

TEST(KeySchedule, KeysComeFromStretchedCodeAndSharedSecretInTheirOrder) {
  // Recomputed from the vector-tested primitives: catches a wrong salt slice, info text or key order.
  crypto::Key32 shared{};
  shared.fill(0x11);
  Bytes transcript = *proto::BuildTranscript(Bytes(32, 1), Bytes(16, 2), Bytes(32, 3), Bytes(16, 4));
  auto keys = proto::DeriveSessionKeys(shared, "123456789", transcript);
  ASSERT_TRUE(keys.has_value()) << keys.error().text();

  // The transcript digest is used twice: its first 16 bytes salt Argon2 and all 32 bytes salt
  // HKDF. Both the stretched code and the final keys thus depend on every public value.
  auto digest = *crypto::Sha256(transcript);
  Bytes stretched = *crypto::Argon2id(crypto::View("123456789"), crypto::ByteView(digest.data(), 16),
                                      crypto::Argon2Params{.passes = 1, .memoryKiB = 32768, .lanes = 2, .outLen = 32,
                                                           .secret = {}, .ad = {}});
  Bytes ikm(shared.begin(), shared.end());
  // The shared secret comes first and the stretched code second; the other order would give
  // entirely different keys.
  ikm.insert(ikm.end(), stretched.begin(), stretched.end());
  // The 96 bytes are three keys of 32 each: the MAC key at offset 0, h2v at 32 and v2h at 64.
  Bytes okm = *crypto::HkdfSha256(ikm, digest, crypto::View("halvern session v1"), 96);
  EXPECT_EQ(HexEncode(keys->mac.data(), 32), HexEncode(okm.data(), 32));
  EXPECT_EQ(HexEncode(keys->h2v.data(), 32), HexEncode(okm.data() + 32, 32));
  EXPECT_EQ(HexEncode(keys->v2h.data(), 32), HexEncode(okm.data() + 64, 32));
  // Each role signs its own word under the same MAC key, so the two proofs differ and one cannot
  // be sent back as the other.
  EXPECT_EQ(*proto::ViewerProof(*keys), *crypto::HmacSha256(keys->mac, crypto::View("viewer")));
  EXPECT_EQ(*proto::HostProof(*keys), *crypto::HmacSha256(keys->mac, crypto::View("host")));
}

}  // namespace
}  // namespace corvane::testing
