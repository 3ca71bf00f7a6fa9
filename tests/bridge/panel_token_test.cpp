// The panel's port is open to every local user; only who was shown its URL,
// with the token, may open the WebSocket that drives the terminal.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "bridge_fixture.h"

namespace {

using bridge_test::Bridge;

// The status line the panel answers a request with.
std::string status_of(int port, const std::string &request) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string got;
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size()))
        bridge_test::read_more(fd, got, bridge_test::Clock::now() + std::chrono::seconds(5));
    close(fd);
    return got.substr(0, got.find("\r\n"));
}

std::string upgrade(int port, const std::string &target, const std::string &extra = "") {
    const std::string host = "127.0.0.1:" + std::to_string(port);
    return "GET " + target + " HTTP/1.1\r\nHost: " + host +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: http://" +
           host + "\r\n" + extra + "\r\n";
}

TEST(PanelToken, OnlyTheURLsTokenOpensTheSocket) {
    Bridge b("--panel 0");
    if (b.error.find("built without the panel") != std::string::npos) GTEST_SKIP() << b.error;
    START_BRIDGE(b);
    const std::string url = "panel on http://127.0.0.1:";
    // The node may be there a moment before the bridge's line is written.
    bridge_test::wait_for([&] { return b.timeline().find(url) != std::string::npos; },
                          std::chrono::seconds(10));
    const std::string timeline = b.timeline();
    const std::size_t at = timeline.find(url);
    ASSERT_NE(at, std::string::npos) << timeline;
    const int port = std::stoi(timeline.substr(at + url.size()));
    const std::size_t t = timeline.find("/?token=", at);
    ASSERT_NE(t, std::string::npos) << timeline;
    const std::string token = timeline.substr(t + 8, 32);
    ASSERT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << timeline;
    std::string wrong = token;
    wrong[31] = wrong[31] == '0' ? '1' : '0';

    EXPECT_THAT(status_of(port, upgrade(port, "/ws")), testing::HasSubstr(" 403 "));
    EXPECT_THAT(status_of(port, upgrade(port, "/ws?token=" + wrong)), testing::HasSubstr(" 403 "));
    EXPECT_THAT(status_of(port, upgrade(port, "/ws?token=" + token.substr(0, 16))),
                testing::HasSubstr(" 403 "));
    EXPECT_THAT(status_of(port, upgrade(port, "/ws?token=" + token)), testing::HasSubstr(" 101 "));
    // Two Host headers name two servers: refused, token or not.
    EXPECT_THAT(status_of(port, upgrade(port, "/ws?token=" + token, "Host: evil.example\r\n")),
                testing::HasSubstr(" 400 "));

    // Another local user, who reaches the port but was not shown the URL.
    if (geteuid() != 0) GTEST_SKIP() << "the second user's part needs root to change uid";
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
            setresuid(65534, 65534, 65534) != 0)
            _exit(2);
        const std::string s = status_of(port, upgrade(port, "/ws"));
        (void)!write(fds[1], s.data(), s.size());
        _exit(0);
    }
    close(fds[1]);
    std::string seen;
    while (bridge_test::read_more(fds[0], seen, bridge_test::Clock::now() + std::chrono::seconds(10))) {
    }
    close(fds[0]);
    int st = 0;
    waitpid(child, &st, 0);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    EXPECT_THAT(seen, testing::HasSubstr(" 403 "));
}

}  // namespace
