// The launcher's own loaders of libcurl and libcrypto (src/shell/on_demand/): this binary
// links them as the launcher does. Neither library is mapped until its first use, and a
// request with a body, headers and a redirect, a URL join and a digest all reach the real
// libraries with their arguments intact.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/url.hpp"
#include "net/http.hpp"
#include "net/sha256.hpp"

namespace {

bool mapped(const char* soname) {
    std::ifstream maps("/proc/self/maps");
    std::stringstream all;
    all << maps.rdbuf();
    return all.str().find(soname) != std::string::npos;
}

// Taken before main: what the loader mapped at start.
const bool curl_at_start = mapped("libcurl.so.4");
const bool crypto_at_start = mapped("libcrypto.so.3");

// Answers `count` connections, one request each: /redirect with a 307 to /echo, /echo with
// the request's body and its x-test header.
class TinyServer {
public:
    explicit TinyServer(int count) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        listen(fd_, 4);
        socklen_t len = sizeof addr;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this, count] {
            for (int i = 0; i < count; ++i) serve_one();
        });
    }
    ~TinyServer() {
        thread_.join();
        close(fd_);
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

private:
    void serve_one() {
        const int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::string in;
        char buf[4096];
        size_t need = std::string::npos;
        while (need == std::string::npos || in.size() < need) {
            const ssize_t n = read(c, buf, sizeof buf);
            if (n <= 0) break;
            in.append(buf, static_cast<size_t>(n));
            const auto end = in.find("\r\n\r\n");
            if (need == std::string::npos && end != std::string::npos)
                need = end + 4 + static_cast<size_t>(std::stoul("0" + header(in, "content-length")));
        }
        const std::string body = need == std::string::npos ? "" : in.substr(in.find("\r\n\r\n") + 4);
        std::string out;
        if (in.starts_with("POST /redirect ")) {
            out = "HTTP/1.1 307 Temporary Redirect\r\nLocation: /echo\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        } else {
            out = "HTTP/1.1 200 OK\r\nx-got: " + header(in, "x-test") + "\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        }
        (void)!write(c, out.data(), out.size());
        close(c);
    }
    static std::string header(const std::string& request, const std::string& name) {
        std::string lower = request;
        for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        const auto at = lower.find("\r\n" + name + ":");
        if (at == std::string::npos) return "";
        auto from = at + name.size() + 3;
        while (from < request.size() && request[from] == ' ') ++from;
        return request.substr(from, request.find("\r\n", from) - from);
    }

    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

TEST(OnDemandNetLibs, NeitherLibraryIsMappedAtStart) {
    EXPECT_FALSE(curl_at_start);
    EXPECT_FALSE(crypto_at_start);
}

TEST(OnDemandNetLibs, RequestsUrlsAndDigestsReachTheLibraries) {
    // Building the client starts nothing: libcurl comes with its first request.
    auto client = qh::HttpClient::build();
    ASSERT_TRUE(client);
    EXPECT_FALSE(mapped("libcurl.so.4"));

    qh::Sha256 sha;
    sha.update("abc");
    EXPECT_EQ(sha.finish_hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_TRUE(mapped("libcrypto.so.3"));

    TinyServer server(2);
    qh::http::Request request;
    request.method = "POST";
    request.url = server.url("/redirect");
    request.headers = {{"x-test", "yes"}};
    request.body = "payload";
    auto response = (*client)->send(request);
    ASSERT_TRUE(response) << response.error().display();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "payload");
    EXPECT_EQ(response->header("x-got"), "yes");
    EXPECT_EQ(response->url, server.url("/echo"));
    EXPECT_TRUE(mapped("libcurl.so.4"));

    auto base = qh::Url::parse("http://example.test/a/b");
    ASSERT_TRUE(base) << base.error().display();
    auto joined = base->join("c?x=1");
    ASSERT_TRUE(joined) << joined.error().display();
    EXPECT_EQ(joined->str(), "http://example.test/a/c?x=1");
    EXPECT_FALSE(qh::Url::parse("not a url"));
}

}  // namespace
