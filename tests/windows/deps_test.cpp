// The cross-built libraries, linked statically into a Windows program and run under Wine: each one's
// known answers or a round trip through it, so a broken cross build (a wrong crypto backend, a missing
// SIMD or compression path, a codec DLL that does not load) fails here rather than deep inside Corvane.
#include <winsock2.h>
#include <ws2tcpip.h>
// after winsock2.h
#include <argon2.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gtest/gtest.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <turbojpeg.h>
#include <windows.h>
#include <wels/codec_api.h>
#include <zip.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Reads two digits at a time, so "9d61" gives the bytes 0x9d and 0x61. The test i + 1 < size drops
// an unpaired last digit, and an empty string gives an empty vector. std::stoi throws if a pair
// does not start with a hex digit.
std::vector<unsigned char> FromHex(const std::string& hex) {
  std::vector<unsigned char> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Writes the high four bits first and uses lower-case digits, so 0xba becomes "ba". The expected
// strings in the tests must be lower case too, as they are compared as text.
std::string ToHex(const unsigned char* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

TEST(OpenSsl, Sha256AndEd25519KnownAnswers) {
  unsigned char md[32];
  unsigned int len = 0;
  // EVP_Digest stores the digest's length in len, so the comparison below checks the length as
  // well as the bytes.
  ASSERT_EQ(EVP_Digest("abc", 3, md, &len, EVP_sha256(), nullptr), 1);
  EXPECT_EQ(ToHex(md, len), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // Ed25519, the first vector of its RFC: the empty message.
  auto seed = FromHex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  // The raw private key of Ed25519 is its 32-byte seed, here 64 hex digits. OpenSSL derives the
  // public key from it, which the next check reads back.
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  ASSERT_NE(key, nullptr);
  unsigned char pub[32];
  // The length goes in as the buffer's capacity and comes back as the bytes written; siglen below
  // works the same way.
  size_t publen = sizeof pub;
  ASSERT_EQ(EVP_PKEY_get_raw_public_key(key, pub, &publen), 1);
  EXPECT_EQ(ToHex(pub, publen), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char sig[64];
  size_t siglen = sizeof sig;
  // The digest argument is null because Ed25519 does its own hashing, and the signing has to be
  // the one-shot EVP_DigestSign. The scheme is deterministic, so the signature can be compared
  // with a fixed answer.
  ASSERT_EQ(EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key), 1);
  ASSERT_EQ(EVP_DigestSign(ctx, sig, &siglen, reinterpret_cast<const unsigned char*>(""), 0), 1);
  EXPECT_EQ(ToHex(sig, siglen),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
}

TEST(OpenSsl, RandomBytesComeFromTheSystem) {
  unsigned char a[32] = {}, b[32] = {};
  ASSERT_EQ(RAND_bytes(a, sizeof a), 1);
  ASSERT_EQ(RAND_bytes(b, sizeof b), 1);
  // Two honest 32-byte draws practically never match. Both buffers start as zeros, so a generator
  // that reports success without writing anything fails here too.
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
}

TEST(Argon2, Argon2idKnownAnswer) {
  // The Argon2id vector of RFC 9106 (with secret and associated data).
  unsigned char pwd[32], salt[16], secret[8], ad[12], out[32];
  std::memset(pwd, 1, sizeof pwd);
  std::memset(salt, 2, sizeof salt);
  std::memset(secret, 3, sizeof secret);
  std::memset(ad, 4, sizeof ad);
  // Zeroing the context leaves the allocator callbacks null, so the library uses its own
  // allocation, and leaves the flags at their default.
  argon2_context c{};
  c.out = out;
  c.outlen = sizeof out;
  c.pwd = pwd;
  c.pwdlen = sizeof pwd;
  c.salt = salt;
  c.saltlen = sizeof salt;
  c.secret = secret;
  c.secretlen = sizeof secret;
  c.ad = ad;
  c.adlen = sizeof ad;
  c.t_cost = 3;
  // Memory is counted in KiB, and Argon2 needs at least 8 per lane: 8 * 4 = 32, so this is the
  // smallest value that four lanes accept.
  c.m_cost = 32;
  // The lane count is an input of the hash and changes the answer; the thread count only sets how
  // many lanes are computed at once.
  c.lanes = 4;
  c.threads = 4;  // the library's Windows threads
  c.version = ARGON2_VERSION_13;
  ASSERT_EQ(argon2_ctx(&c, Argon2_id), ARGON2_OK);
  EXPECT_EQ(ToHex(out, sizeof out), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

TEST(TurboJpeg, CompressAndDecompressAGradient) {
  const int w = 96, h = 64;
  std::vector<unsigned char> rgb(w * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      unsigned char* p = &rgb[(y * w + x) * 3];
      // Red rises from left to right and green from top to bottom: x = 95 gives 95 * 255 / 96 =
      // 252, and y = 63 gives 251. Such smooth colour loses little when 4:2:0 halves the chroma
      // resolution.
      p[0] = static_cast<unsigned char>(x * 255 / w);
      p[1] = static_cast<unsigned char>(y * 255 / h);
      p[2] = 128;
    }
  tjhandle c = tjInitCompress();
  ASSERT_NE(c, nullptr);
  // A null buffer with size 0 makes TurboJPEG allocate the output itself, which is why it is
  // released with tjFree. The pitch of 0 passed below means tightly packed rows, 96 * 3 = 288
  // bytes.
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  ASSERT_EQ(tjCompress2(c, rgb.data(), w, 0, h, TJPF_RGB, &jpeg, &size, TJSAMP_420, 95, TJFLAG_FASTDCT), 0) << tjGetErrorStr2(c);
  ASSERT_GT(size, 100u);
  tjhandle d = tjInitDecompress();
  int dw = 0, dh = 0, sub = 0, cs = 0;
  ASSERT_EQ(tjDecompressHeader3(d, jpeg, size, &dw, &dh, &sub, &cs), 0);
  EXPECT_EQ(dw, w);
  EXPECT_EQ(dh, h);
  EXPECT_EQ(sub, TJSAMP_420);
  std::vector<unsigned char> back(w * h * 3);
  ASSERT_EQ(tjDecompress2(d, jpeg, size, back.data(), w, 0, h, TJPF_RGB, 0), 0) << tjGetErrorStr2(d);
  int worst = 0;
  // JPEG is lossy, so the test bounds the largest error of any single channel instead of asking
  // for equal bytes.
  for (size_t i = 0; i < back.size(); ++i) worst = std::max(worst, std::abs(int(back[i]) - int(rgb[i])));
  EXPECT_LE(worst, 12);
  tjFree(jpeg);
  tjDestroy(c);
  tjDestroy(d);
}

// An archive written to memory and read back: deflate with AES-256 (Windows' crypto provider) and bzip2.
TEST(LibZip, EncryptedAndBzip2EntriesRoundTrip) {
  const std::string secret(5000, 'x'), plain = "hello from the archive";
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* mem = zip_source_buffer_create(nullptr, 0, 0, &err);
  ASSERT_NE(mem, nullptr);
  zip_source_keep(mem);  // the archive written below takes a reference; ours outlives it
  zip_t* za = zip_open_from_source(mem, ZIP_TRUNCATE, &err);
  ASSERT_NE(za, nullptr) << zip_error_strerror(&err);
  // The last argument of zip_source_buffer, 0, leaves the bytes owned by the string. They are read
  // only when the archive is written, so secret and plain must live until zip_close returns.
  zip_int64_t a = zip_file_add(za, "secret.txt", zip_source_buffer(za, secret.data(), secret.size(), 0), 0);
  zip_int64_t b = zip_file_add(za, "plain.txt", zip_source_buffer(za, plain.data(), plain.size(), 0), 0);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  ASSERT_EQ(zip_file_set_encryption(za, a, ZIP_EM_AES_256, "pass word"), 0) << zip_strerror(za);
  ASSERT_EQ(zip_set_file_compression(za, b, ZIP_CM_BZIP2, 9), 0) << zip_strerror(za);
  // Compression, encryption and writing into mem happen here; the calls before it only record what
  // to do.
  ASSERT_EQ(zip_close(za), 0);

  zip_source_keep(mem);  // each archive opened on the source takes a reference
  za = zip_open_from_source(mem, ZIP_RDONLY, &err);
  ASSERT_NE(za, nullptr) << zip_error_strerror(&err);
  // Returns an entry's whole content, or the error text in angle brackets when it cannot be
  // opened, so a failure shows up in the caller's comparison. The 5000-byte entry needs at least
  // five passes through the 1024-byte buffer.
  auto read = [&](const char* name, const char* password) -> std::string {
    zip_file_t* f = zip_fopen_encrypted(za, name, 0, password);
    if (f == nullptr) return "<" + std::string(zip_strerror(za)) + ">";
    std::string out;
    char buf[1024];
    zip_int64_t n;
    while ((n = zip_fread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    zip_fclose(f);
    return out;
  };
  EXPECT_EQ(read("secret.txt", "pass word"), secret);
  EXPECT_EQ(read("plain.txt", nullptr), plain);
  EXPECT_NE(read("secret.txt", "wrong"), secret);
  zip_stat_t st;
  ASSERT_EQ(zip_stat(za, "plain.txt", 0, &st), 0);
  // Equal content would not show which method was used, so the stored method is checked
  // separately.
  EXPECT_EQ(st.comp_method, ZIP_CM_BZIP2);
  zip_discard(za);
  // Drops the last reference: one from creation and two from zip_source_keep, less the one given
  // up by zip_close and the one by zip_discard.
  zip_source_free(mem);
}

// The QUIC stack: a client connection's first packet carries a GnuTLS ClientHello under the Initial
// keys; a listener's parse of it finds an Initial packet with the client's connection ID.
struct QuicClient {
  // The TLS session points at this member, and its user_data points back at the struct, so a
  // QuicClient must stay at one address while the session is in use.
  ngtcp2_crypto_conn_ref ref{};
  ngtcp2_conn* conn = nullptr;
};

// Turns GnuTLS's result into what an ngtcp2 callback returns: 0, or the callback failure code.
int FillRandom(uint8_t* p, size_t n) {
  return gnutls_rnd(GNUTLS_RND_RANDOM, p, n) == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
}

TEST(Ngtcp2GnuTls, ClientInitialPacketIsWellFormed) {
  ngtcp2_callbacks cb{};
  cb.client_initial = ngtcp2_crypto_client_initial_cb;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = [](uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { FillRandom(dest, len); };
  // ngtcp2 says how long an ID it wants through cidlen; the callback must set datalen itself and
  // also fill the stateless reset token that goes with the ID.
  cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void*) {
    cid->datalen = cidlen;
    if (FillRandom(cid->data, cidlen) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    return FillRandom(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  };

  ngtcp2_cid dcid, scid;
  // A client makes up the first destination ID itself, and QUIC requires at least 8 bytes. The
  // Initial keys are derived from it.
  dcid.datalen = scid.datalen = 16;
  ASSERT_EQ(FillRandom(dcid.data, 16), 0);
  ASSERT_EQ(FillRandom(scid.data, 16), 0);
  sockaddr_in local{}, remote{};
  local.sin_family = remote.sin_family = AF_INET;
  local.sin_port = htons(40000);
  remote.sin_port = htons(40001);
  local.sin_addr.s_addr = remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The addresses only describe the path to ngtcp2. No socket is opened; the packet stays in pkt.
  ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local), sizeof local}, {reinterpret_cast<sockaddr*>(&remote), sizeof remote}, nullptr};
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  // Timestamps are in nanoseconds and must not run backwards, so the write below passes 2.
  settings.initial_ts = 1;
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);

  QuicClient qc;
  qc.ref.user_data = &qc;
  // Reads conn at the time of the call, so the reference can be set up before
  // ngtcp2_conn_client_new fills it in.
  qc.ref.get_conn = [](ngtcp2_crypto_conn_ref* r) { return static_cast<QuicClient*>(r->user_data)->conn; };
  ASSERT_EQ(ngtcp2_conn_client_new(&qc.conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr, &qc), 0);

  gnutls_certificate_credentials_t cred;
  ASSERT_EQ(gnutls_certificate_allocate_credentials(&cred), 0);
  gnutls_session_t tls;
  ASSERT_EQ(gnutls_init(&tls, GNUTLS_CLIENT), 0);
  // QUIC runs on TLS 1.3 only and does without its middlebox compatibility mode, so both are fixed
  // here.
  ASSERT_EQ(gnutls_priority_set_direct(tls, "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE", nullptr), 0);
  ASSERT_EQ(ngtcp2_crypto_gnutls_configure_client_session(tls), 0);
  // The ngtcp2 callbacks for GnuTLS take the session pointer to be an ngtcp2_crypto_conn_ref, so
  // it must be &qc.ref and not &qc or the connection.
  gnutls_session_set_ptr(tls, &qc.ref);
  ASSERT_EQ(gnutls_credentials_set(tls, GNUTLS_CRD_CERTIFICATE, cred), 0);
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>("check")), 5};
  ASSERT_EQ(gnutls_alpn_set_protocols(tls, &alpn, 1, 0), 0);
  // Must come before the first write, which starts the handshake through this handle.
  ngtcp2_conn_set_tls_native_handle(qc.conn, tls);

  uint8_t pkt[1500];
  // The first write runs client_initial, which sets up the Initial keys and has GnuTLS produce the
  // ClientHello. The result is the packet's length, or a negative error code.
  ngtcp2_ssize n = ngtcp2_conn_write_pkt(qc.conn, nullptr, nullptr, pkt, sizeof pkt, 2);
  ASSERT_GE(n, 1200) << ngtcp2_strerror(static_cast<int>(n));  // a client's Initial fills a full datagram

  ngtcp2_pkt_hd hd;
  ASSERT_EQ(ngtcp2_accept(&hd, pkt, static_cast<size_t>(n)), 0);
  EXPECT_EQ(hd.type, NGTCP2_PKT_INITIAL);
  EXPECT_EQ(hd.version, NGTCP2_PROTO_VER_V1);
  ASSERT_EQ(hd.dcid.datalen, 16u);
  EXPECT_EQ(std::memcmp(hd.dcid.data, dcid.data, 16), 0);

  // The connection goes first because it holds the session's handle, and the credentials last
  // because the session refers to them.
  ngtcp2_conn_del(qc.conn);
  gnutls_deinit(tls);
  gnutls_certificate_free_credentials(cred);
}

// OpenH264 is a DLL beside the program, loaded at run time as Corvane loads it.
TEST(OpenH264, DllLoadsAndMakesAnEncoder) {
  // The flag limits the search to the program's own directory, so a copy elsewhere on the system
  // cannot satisfy the test.
  HMODULE dll = LoadLibraryExW(L"libopenh264.dll", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR);
  ASSERT_NE(dll, nullptr) << "LoadLibraryExW failed: " << GetLastError();
  using VersionFn = OpenH264Version (*)();
  using CreateFn = int (*)(ISVCEncoder**);
  using DestroyFn = void (*)(ISVCEncoder*);
  auto version = reinterpret_cast<VersionFn>(reinterpret_cast<void*>(GetProcAddress(dll, "WelsGetCodecVersion")));
  auto create = reinterpret_cast<CreateFn>(reinterpret_cast<void*>(GetProcAddress(dll, "WelsCreateSVCEncoder")));
  auto destroy = reinterpret_cast<DestroyFn>(reinterpret_cast<void*>(GetProcAddress(dll, "WelsDestroySVCEncoder")));
  ASSERT_TRUE(version && create && destroy);
  OpenH264Version v = version();
  EXPECT_EQ(v.uMajor, 2u);
  EXPECT_EQ(v.uMinor, 3u);
  ISVCEncoder* enc = nullptr;
  ASSERT_EQ(create(&enc), 0);
  ASSERT_NE(enc, nullptr);
  SEncParamBase p{};
  p.iUsageType = SCREEN_CONTENT_REAL_TIME;
  p.iPicWidth = 64;
  p.iPicHeight = 48;
  p.iTargetBitrate = 500000;
  p.fMaxFrameRate = 30;
  ASSERT_EQ(enc->Initialize(&p), 0);
  // I420 has a full-size luma plane and two quarter-size chroma planes: 3072 + 768 + 768 = 4608
  // bytes, all 100, a flat picture.
  std::vector<unsigned char> yuv(64 * 48 * 3 / 2, 100);
  SSourcePicture pic{};
  pic.iColorFormat = videoFormatI420;
  pic.iPicWidth = 64;
  pic.iPicHeight = 48;
  pic.iStride[0] = 64;
  pic.iStride[1] = pic.iStride[2] = 32;
  pic.pData[0] = yuv.data();
  pic.pData[1] = yuv.data() + 64 * 48;
  // The third plane follows luma and the first chroma plane: 3072 * 5 / 4 = 3840 = 3072 + 768.
  pic.pData[2] = yuv.data() + 64 * 48 * 5 / 4;
  SFrameBSInfo info{};
  ASSERT_EQ(enc->EncodeFrame(&pic, &info), 0);
  // The first frame has nothing earlier to refer to, so it must be an IDR frame.
  EXPECT_EQ(info.eFrameType, videoFrameTypeIDR);
  // The encoder's code lives in the DLL, so it is shut down and destroyed before the library is
  // unloaded.
  enc->Uninitialize();
  destroy(enc);
  FreeLibrary(dll);
}

}  // namespace
