// A release server on a temporary folder plus an HTTP client that trusts it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "fixtures/release_server/release_server.hpp"
#include "net/http.hpp"
#include "support/test_dir.hpp"

namespace qh::testing {

namespace fs = std::filesystem;

// Gives each test its own running release server and a client built only after SSL_CERT_FILE names
// that server's CA, an order needed for its certificate to be accepted.
class ReleaseFixture : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir / "release");
        server = std::make_unique<ReleaseServer>(ReleaseServer::Options{dir / "release", dir / "tls"});
        ::setenv("SSL_CERT_FILE", server->tls().ca.c_str(), 1);
        auto built = HttpClient::build();
        ASSERT_TRUE(built);
        client = *built;
    }
    void TearDown() override { server.reset(); }

    // `rel` is appended as it stands, with no slash added; not usable after TearDown, which
    // destroys the server.
    std::string url(const std::string& rel) const { return server->base_url() + rel; }

    TempDir dir;
    std::unique_ptr<ReleaseServer> server;
    std::shared_ptr<HttpClient> client;
};

}  // namespace qh::testing
