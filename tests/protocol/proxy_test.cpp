// Logging in through a real HTTP proxy (tinyproxy, started here with a configuration of
// its own: Basic authentication, CONNECT allowed to the simulated server's port only).
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "sim_fixture.h"

extern char** environ;

namespace plover::test {
namespace {

std::string findProgram(const char* name) {
    const char* path = std::getenv("PATH");
    std::string dirs = std::string(path ? path : "") + ":/usr/sbin:/usr/bin:/sbin:/bin";
    size_t from = 0;
    while (from <= dirs.size()) {
        const size_t to = dirs.find(':', from);
        const std::string dir =
            dirs.substr(from, to == std::string::npos ? std::string::npos : to - from);
        const std::string candidate = dir + "/" + name;
        if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (to == std::string::npos) break;
        from = to + 1;
    }
    return "";
}

constexpr char kProxyUser[] = "plover";
constexpr char kProxySecret[] = "s3cret-proxy";

class ProxyLogin : public SimNetwork {
  protected:
    void SetUp() override {
        SimNetwork::SetUp();
        const std::string program = findProgram("tinyproxy");
        if (program.empty()) GTEST_SKIP() << "tinyproxy is not installed: proxy tests skipped";

        char dirTemplate[] = "/tmp/plover-proxy-XXXXXX";
        ASSERT_TRUE(::mkdtemp(dirTemplate));
        dir_ = dirTemplate;
        // The port is free when chosen, but a connection of a test running beside this one
        // may take it before tinyproxy binds it; tinyproxy then ends at once and gets
        // another port.
        bool up = false;
        for (int attempt = 0; attempt < 5 && !up; ++attempt) {
            proxyPort_ = freePort();
            const std::string conf = dir_ + "/tinyproxy.conf";
            std::ofstream(conf) << "Port " << proxyPort_ << "\n"
                                << "Listen 127.0.0.1\n"
                                << "Timeout 30\n"
                                << "LogFile \"" << dir_ << "/tinyproxy.log\"\n"
                                << "LogLevel Info\n"
                                << "PidFile \"" << dir_ << "/tinyproxy.pid\"\n"
                                << "MaxClients 20\n"
                                << "Allow 127.0.0.1\n"
                                << "BasicAuth " << kProxyUser << " " << kProxySecret << "\n"
                                << "ConnectPort " << login_.port() << "\n"
                                << "DisableViaHeader Yes\n";
            const char* argv[] = {program.c_str(), "-d", "-c", conf.c_str(), nullptr};
            ASSERT_EQ(::posix_spawn(&pid_, program.c_str(), nullptr, nullptr,
                                    const_cast<char**>(argv), environ),
                      0);
            // Wait (bounded) until it accepts connections or has ended.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!up && std::chrono::steady_clock::now() < deadline) {
                const int s = net::tcpSocket();
                up = net::connectTo(s, net::kLoopback, proxyPort_) == 0;
                net::closeSocket(s);
                if (up) break;
                int status;
                if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                    pid_ = -1;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (!up && pid_ > 0) {  // still not listening: ended before the next attempt
                ::kill(pid_, SIGTERM);
                int status;
                ::waitpid(pid_, &status, 0);
                pid_ = -1;
            }
        }
        ASSERT_TRUE(up) << "tinyproxy did not start; see " << dir_;

        gg_proxy_enabled = 1;
        gg_proxy_host = "127.0.0.1";
        gg_proxy_port = proxyPort_;
        gg_proxy_username = kProxyUser;
        gg_proxy_password = kProxySecret;
        // With a proxy the server is reached on the https port: the simulated server's.
        gg_https_port = login_.port();
    }

    void TearDown() override {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status;
            ::waitpid(pid_, &status, 0);
        }
        if (!dir_.empty() && !HasFailure()) std::system(("rm -rf " + dir_).c_str());
        SimNetwork::TearDown();
    }

    pid_t pid_ = -1;
    std::string dir_;
    uint16_t proxyPort_ = 0;
};

// Captures everything the debug log would write.
std::string* gCaptured = nullptr;
void capture(gg_session*, int, const char* format, va_list ap) {
    char line[4096];
    std::vsnprintf(line, sizeof line, format, ap);
    *gCaptured += line;
}

TEST_F(ProxyLogin, FullTunnel) {
    std::string log;
    gCaptured = &log;
    gg_debug_handler_session = capture;
    LoginRun r;
    run(params(), &r);
    gg_debug_handler_session = nullptr;
    ASSERT_TRUE(r.session);
    EXPECT_EQ(r.session->proxy_port, 0) << "the tunnel is open";
    EXPECT_EQ(r.session->port, login_.port());
    // The hub was asked through the proxy: the request reached it relative, with our
    // query string intact.
    ASSERT_EQ(hub_.requests().size(), 1u);
    EXPECT_NE(hub_.requests()[0].find("/appsvc/appmsg4.asp?fmnumber=123456&"), std::string::npos);
    EXPECT_TRUE(login_.loginProblems().empty());
    // Neither the proxy credential nor the password ever reaches the debug log.
    EXPECT_NE(log.find("CONNECT 127.0.0.1:"), std::string::npos) << "the request line is noted";
    EXPECT_EQ(log.find("Proxy-Authorization"), std::string::npos);
    EXPECT_EQ(log.find("cGxvdmVy"), std::string::npos);  // base64 of "plover"
    EXPECT_EQ(log.find(kProxySecret), std::string::npos);
    EXPECT_EQ(log.find(kPassword), std::string::npos);
}

TEST_F(ProxyLogin, HubOnlyMode) {
    gg_proxy_http_only = 1;
    gg_https_port = closedPort();  // the server is reached directly, on the hub's port
    LoginRun r;
    run(params(), &r);
    ASSERT_TRUE(r.session);
    EXPECT_EQ(r.session->port, login_.port());
    EXPECT_EQ(hub_.requests().size(), 1u);
}

TEST_F(ProxyLogin, DirectServerIsReachedThroughTheTunnel) {
    gg_login_params p = params();
    p.server_addr = net::kLoopback;
    p.server_port = login_.port();
    LoginRun r;
    run(p, &r);
    ASSERT_TRUE(r.session);
    EXPECT_EQ(r.session->proxy_addr, net::kLoopback);
    EXPECT_EQ(r.session->hub_addr, net::kLoopback);
    EXPECT_EQ(hub_.requests().size(), 0u);
}

TEST_F(ProxyLogin, WrongProxyCredentialFails) {
    gg_proxy_password = "not-the-secret";
    LoginRun hubPath;
    run(params(), &hubPath);
    EXPECT_EQ(hubPath.failure, GG_FAILURE_PROXY_AUTH) << "the proxy asks for other credentials";

    // A tunnel refused by the proxy for its credentials: the seed is never waited for.
    gg_login_params p = params();
    p.server_addr = net::kLoopback;
    p.server_port = login_.port();
    LoginRun direct;
    run(p, &direct);
    EXPECT_EQ(direct.failure, GG_FAILURE_PROXY_AUTH);
    EXPECT_EQ(login_.tcp().connectionsAccepted(), 0);
}

}  // namespace
}  // namespace plover::test
