// The local HTTP/HTTPS peers: routing, the request log, the misbehaviour switches, prompt stops
// and the certificates they make.
#include <gtest/gtest.h>
#include <openssl/x509v3.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include "tools/peers/http_peer.h"
#include "tools/peers/peer_tls.h"

namespace wexo::peers {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

httplib::Client MakeClient(const HttpPeer& peer, int readTimeoutMs = 2000) {
    httplib::Client client("127.0.0.1", peer.Port());
    client.set_read_timeout(readTimeoutMs / 1000, (readTimeoutMs % 1000) * 1000);
    client.set_connection_timeout(2, 0);
    return client;
}

std::string Gunzip(const std::string& data) {
    z_stream stream{};
    EXPECT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
    std::string out(64 * 1024, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = inflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    inflateEnd(&stream);
    EXPECT_EQ(result, Z_STREAM_END);
    return out;
}

// ---- Routing and the request log.

TEST(HttpPeerTest, ServesHandlersOnAPortChosenAtStart) {
    HttpPeer peer;
    peer.Reply("GET", "/ping", 200, "pong");
    ASSERT_TRUE(peer.Start());
    EXPECT_GT(peer.Port(), 0);
    EXPECT_EQ(peer.HostPort(), "127.0.0.1:" + std::to_string(peer.Port()));
    EXPECT_EQ(peer.BaseUrl(), "http://" + peer.HostPort());
    EXPECT_FALSE(peer.Start()) << "already running";

    auto client = MakeClient(peer);
    auto reply = client.Get("/ping");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "pong");
    EXPECT_EQ(reply->get_header_value("Content-Type"), "text/plain");

    auto missing = client.Get("/other");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
}

TEST(HttpPeerTest, LogsMethodPathQueryHeadersAndBody) {
    HttpPeer peer;
    peer.Reply("POST", "/form", 201, "made");
    ASSERT_TRUE(peer.Start());
    auto client = MakeClient(peer);
    auto reply = client.Post("/form?a=x%20y&b=1/2", {{"X-Test", "one"}}, "a=1&b=2",
                             "application/x-www-form-urlencoded");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 201);

    ASSERT_EQ(peer.RequestCount(), 1u);
    const PeerRequest request = peer.LastRequest();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/form");
    EXPECT_EQ(request.query, "a=x%20y&b=1/2");
    EXPECT_EQ(request.target, "/form?a=x%20y&b=1/2");
    EXPECT_EQ(request.Header("x-test"), "one") << "header names compare without case";
    EXPECT_EQ(request.Header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(request.body, "a=1&b=2");
    EXPECT_FALSE(request.tls);
    EXPECT_FALSE(request.HasHeader("REMOTE_ADDR")) << "cpp-httplib's own entries are not logged";
    EXPECT_EQ(peer.RequestCount("POST", "/form"), 1u);
    EXPECT_EQ(peer.RequestCount("GET", "/form"), 0u);

    peer.ClearRequests();
    EXPECT_EQ(peer.RequestCount(), 0u);
    EXPECT_TRUE(peer.LastRequest().method.empty());
}

TEST(HttpPeerTest, HeadFallsBackToGetWithoutBodyAndHandlersCanBeReplaced) {
    HttpPeer peer;
    peer.Reply("GET", "/page", 200, "first");
    ASSERT_TRUE(peer.Start());
    auto client = MakeClient(peer);
    auto head = client.Head("/page");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_TRUE(head->body.empty());
    EXPECT_EQ(head->get_header_value("Content-Length"), "5");
    EXPECT_EQ(peer.LastRequest().method, "HEAD");

    peer.Reply("GET", "/page", 200, "second");
    EXPECT_EQ(client.Get("/page")->body, "second");

    peer.HandleOthers([](const httplib::Request& request, httplib::Response& response) {
        response.set_content("fallback " + request.path, "text/plain");
    });
    EXPECT_EQ(client.Get("/any")->body, "fallback /any");
    peer.ClearHandlers();
    EXPECT_EQ(client.Get("/page")->status, 404);
}

TEST(HttpPeerTest, WaitForRequestsTimesOutWhenNothingArrives) {
    HttpPeer peer;
    ASSERT_TRUE(peer.Start());
    EXPECT_FALSE(peer.WaitForRequests(1, milliseconds(20)));
    MakeClient(peer).Get("/x");
    EXPECT_TRUE(peer.WaitForRequests(1, milliseconds(20)));
}

// ---- Redirect and gzip answers.

TEST(HttpPeerTest, RedirectAnswersStatusAndLocation) {
    HttpPeer peer;
    peer.Redirect("GET", "/old", 302, "http://example.invalid/new");
    ASSERT_TRUE(peer.Start());
    auto reply = MakeClient(peer).Get("/old");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 302);
    EXPECT_EQ(reply->get_header_value("Location"), "http://example.invalid/new");
}

TEST(HttpPeerTest, BodiesAreSentAsSetUnlessGzipIsOn) {
    HttpPeer peer;
    const std::string text(2000, 'a');
    peer.Reply("GET", "/text", 200, text, "text/html");
    ASSERT_TRUE(peer.Start());
    auto client = MakeClient(peer);
    client.set_decompress(false);
    const httplib::Headers acceptGzip = {{"Accept-Encoding", "gzip, deflate"}};

    auto plain = client.Get("/text", acceptGzip);
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->has_header("Content-Encoding"));
    EXPECT_EQ(plain->body, text);
    EXPECT_EQ(plain->get_header_value("Content-Type"), "text/html");

    peer.SetGzip(true);
    auto encoded = client.Get("/text", acceptGzip);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(encoded->get_header_value("Content-Encoding"), "gzip");
    ASSERT_GE(encoded->body.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(encoded->body[0]), 0x1F);
    EXPECT_EQ(static_cast<unsigned char>(encoded->body[1]), 0x8B);
    EXPECT_LT(encoded->body.size(), text.size());
    EXPECT_EQ(Gunzip(encoded->body), text);
}

// ---- Failure switches.

TEST(HttpPeerTest, RefuseClosesTheListenerAndListensAgainOnTheSamePort) {
    HttpPeer peer;
    peer.Reply("GET", "/ping", 200, "pong");
    ASSERT_TRUE(peer.Start());
    const int port = peer.Port();

    ASSERT_TRUE(peer.SetRefuse(true));
    auto refused = MakeClient(peer).Get("/ping");
    EXPECT_FALSE(refused);
    EXPECT_EQ(refused.error(), httplib::Error::Connection);
    EXPECT_EQ(peer.RequestCount(), 0u);

    ASSERT_TRUE(peer.SetRefuse(false));
    EXPECT_EQ(peer.Port(), port);
    auto served = MakeClient(peer).Get("/ping");
    ASSERT_TRUE(served);
    EXPECT_EQ(served->body, "pong");
}

TEST(HttpPeerTest, ResetDropsTheConnectionAfterLoggingTheRequest) {
    HttpPeer peer;
    peer.Reply("GET", "/ping", 200, "pong");
    peer.SetReset(true);
    ASSERT_TRUE(peer.Start());
    auto reply = MakeClient(peer).Get("/ping");
    EXPECT_FALSE(reply);
    EXPECT_EQ(reply.error(), httplib::Error::Read);
    EXPECT_EQ(peer.RequestCount("GET", "/ping"), 1u);

    peer.SetReset(false);
    EXPECT_TRUE(MakeClient(peer).Get("/ping"));
}

TEST(HttpPeerTest, HangHoldsRequestsUntilReleased) {
    HttpPeer peer;
    peer.Reply("GET", "/ping", 200, "pong");
    peer.SetHang(true);
    ASSERT_TRUE(peer.Start());
    auto pending = std::async(std::launch::async, [&] {
        auto reply = MakeClient(peer, 5000).Get("/ping");
        return reply ? reply->status : -1;
    });
    ASSERT_TRUE(peer.WaitForRequests(1));
    const auto heldBy = Clock::now() + milliseconds(2000);
    while (peer.HeldCount() == 0 && Clock::now() < heldBy) {
        std::this_thread::sleep_for(milliseconds(1));
    }
    EXPECT_EQ(peer.HeldCount(), 1u);
    EXPECT_EQ(pending.wait_for(milliseconds(50)), std::future_status::timeout) << "not answered";

    peer.SetHang(false);
    EXPECT_EQ(pending.get(), 200);
    EXPECT_EQ(peer.HeldCount(), 0u);
}

TEST(HttpPeerTest, StopIsPromptWithAHeldRequestAndResetsIt) {
    HttpPeer peer;
    peer.SetHang(true);
    ASSERT_TRUE(peer.Start());
    auto pending = std::async(std::launch::async, [&] {
        auto reply = MakeClient(peer, 5000).Get("/ping");
        return reply ? reply->status : -1;
    });
    ASSERT_TRUE(peer.WaitForRequests(1));

    const auto start = Clock::now();
    peer.Stop();
    EXPECT_LT(Clock::now() - start, milliseconds(500));
    EXPECT_FALSE(peer.IsRunning());
    EXPECT_EQ(pending.get(), -1) << "a held request is never answered";
    peer.Stop();  // again: nothing to do
}

TEST(HttpPeerTest, StopIsPromptWithAnIdleKeptAliveConnection) {
    HttpPeer peer;
    peer.Reply("GET", "/ping", 200, "pong");
    ASSERT_TRUE(peer.Start());
    auto client = MakeClient(peer);
    client.set_keep_alive(true);
    ASSERT_TRUE(client.Get("/ping"));

    const auto start = Clock::now();
    peer.Stop();
    EXPECT_LT(Clock::now() - start, milliseconds(500));
}

TEST(HttpPeerTest, DelayAnswersLaterAndStopCutsItShort) {
    HttpPeer peer;
    peer.Reply("GET", "/ping", 200, "pong");
    peer.SetDelay(milliseconds(150));
    ASSERT_TRUE(peer.Start());
    auto start = Clock::now();
    auto reply = MakeClient(peer).Get("/ping");
    ASSERT_TRUE(reply);
    EXPECT_GE(Clock::now() - start, milliseconds(150));

    peer.SetDelay(milliseconds(10000));
    auto pending =
        std::async(std::launch::async, [&] { return bool(MakeClient(peer, 5000).Get("/ping")); });
    ASSERT_TRUE(peer.WaitForRequests(2));
    start = Clock::now();
    peer.Stop();
    EXPECT_LT(Clock::now() - start, milliseconds(500));
    EXPECT_FALSE(pending.get());
}

// ---- HTTPS peers and their certificates.

TEST(HttpsPeerTest, ServesOverTlsWithASelfSignedCertificate) {
    HttpPeer peer(HttpsPeer());
    peer.Reply("GET", "/ping", 200, "pong");
    ASSERT_TRUE(peer.Start());
    EXPECT_EQ(peer.BaseUrl(), "https://" + peer.HostPort());

    httplib::SSLClient client("127.0.0.1", peer.Port());
    client.enable_server_certificate_verification(false);
    auto reply = client.Get("/ping");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "pong");
    EXPECT_TRUE(peer.LastRequest().tls);

    httplib::SSLClient verifying("127.0.0.1", peer.Port());
    verifying.enable_server_certificate_verification(true);
    EXPECT_FALSE(verifying.Get("/ping")) << "nobody trusts a self-signed certificate";
}

int Verify(const TlsIdentity& leaf, const TlsIdentity* root, const char* address) {
    X509_STORE* store = X509_STORE_new();
    if (root != nullptr) {
        X509_STORE_add_cert(store, root->certificate.get());
    }
    X509_STORE_CTX* context = X509_STORE_CTX_new();
    X509_STORE_CTX_init(context, store, leaf.certificate.get(), nullptr);
    X509_VERIFY_PARAM_set1_ip_asc(X509_STORE_CTX_get0_param(context), address);
    const int ok = X509_verify_cert(context);
    const int error = ok == 1 ? X509_V_OK : X509_STORE_CTX_get_error(context);
    X509_STORE_CTX_free(context);
    X509_STORE_free(store);
    return error;
}

TEST(PeerTlsTest, IssuedCertificatesVerifyAgainstTheirAuthorityOnly) {
    TestCertificateAuthority authority;
    const TlsIdentity leaf = authority.Issue();
    EXPECT_EQ(leaf.CommonName(), "127.0.0.1");
    EXPECT_EQ(Verify(leaf, &authority.Root(), "127.0.0.1"), X509_V_OK);
    EXPECT_EQ(Verify(leaf, &authority.Root(), "127.0.0.2"), X509_V_ERR_IP_ADDRESS_MISMATCH);
    EXPECT_EQ(Verify(leaf, nullptr, "127.0.0.1"), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);

    TestCertificateAuthority other("Other Root");
    EXPECT_NE(Verify(leaf, &other.Root(), "127.0.0.1"), X509_V_OK);

    CertificateOptions expired;
    expired.expired = true;
    EXPECT_EQ(Verify(authority.Issue(expired), &authority.Root(), "127.0.0.1"),
              X509_V_ERR_CERT_HAS_EXPIRED);
}

TEST(PeerTlsTest, SelfSignedCarriesTheChosenNamesAndWritesPem) {
    CertificateOptions options;
    options.commonName = "policy.test";
    options.altNames = {"policy.test", "127.0.0.1"};
    const TlsIdentity identity = MakeSelfSignedIdentity(options);
    EXPECT_EQ(identity.CommonName(), "policy.test");
    EXPECT_EQ(X509_check_host(identity.certificate.get(), "policy.test", 0, 0, nullptr), 1);
    EXPECT_EQ(X509_check_ip_asc(identity.certificate.get(), "127.0.0.1", 0), 1);
    EXPECT_EQ(X509_check_host(identity.certificate.get(), "other.test", 0, 0, nullptr), 0);
    EXPECT_EQ(Verify(identity, &identity, "127.0.0.1"), X509_V_OK) << "trusted as its own root";
    EXPECT_EQ(identity.CertificatePem().rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
    EXPECT_EQ(identity.KeyPem().rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);

    TestCertificateAuthority authority;
    const std::string path =
        testing::TempDir() + "peers_test_root_" + std::to_string(getpid()) + ".pem";
    ASSERT_TRUE(authority.WriteCertificateFile(path));
    FILE* file = std::fopen(path.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    char head[28] = {};
    EXPECT_EQ(std::fread(head, 1, 27, file), 27u);
    std::fclose(file);
    std::remove(path.c_str());
    EXPECT_STREQ(head, "-----BEGIN CERTIFICATE-----");
}

}  // namespace
}  // namespace wexo::peers
