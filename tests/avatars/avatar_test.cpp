// Avatar retrieval: file names and placeholders, the description parser, downloads from the
// simulated avatar service with their limits, and the two actions against a simulated host.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include "avatars/avatar_manager.h"
#include "avatars/description.h"
#include "avatars/options.h"
#include "avatars/retrieval.h"
#include "host/columns.h"
#include "host/host.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "protocol/debug.h"
#include "sim/host/sim_host.h"
#include "sim/network/http_service.h"

using namespace plover::avatars;
using plover::sim::AvatarService;
using plover::sim::SimHost;

namespace {

// --- Names and descriptions -------------------------------------------------------------

TEST(AvatarNames, FileNameKeepsOnlyAPlainExtension) {
    // The account number is 7 throughout, so the extension alone varies. The rows fit one rule:
    // what follows the last dot is kept, with its case unchanged, when it is one to five letters
    // or digits, as in "JPEG" or "Zz0". A longer or otherwise unfit ending is dropped whole, not
    // shortened, so "abcdef" leaves plain gg_7_big. Slashes and backslashes make an ending unfit
    // too, which keeps path parts out of the file name.
    struct Case {
        const char* address;
        const char* name;
    } cases[] = {
        {"http://h/avatars/5/big.png", "gg_7_big.png"},
        {"http://h/a.JPEG", "gg_7_big.JPEG"},
        {"http://h/a.x1", "gg_7_big.x1"},
        {"http://h/avatar", "gg_7_big"},  // no dot in the path, one in the host
        {"avatar", "gg_7_big"},
        {"http://h/x.jpg/../../evil", "gg_7_big"},
        {"http://h/..\\..\\evil.exe\\x", "gg_7_big"},
        {"http://h/x.jpg?size=1", "gg_7_big"},
        {"http://h/x.abcde", "gg_7_big.abcde"},  // six characters with the dot: the longest
        {"http://h/x.abcdef", "gg_7_big"},       // seven
        {"http://h/x.z", "gg_7_big.z"},
        {"http://h/x.Zz0", "gg_7_big.Zz0"},
        {"http://h/x.", "gg_7_big"},
        {"http://h/x.j-g", "gg_7_big"},
    };
    for (const auto& c : cases) EXPECT_EQ(avatarFileName(7, c.address), c.name) << c.address;
}

// The match includes the slash before the name: "/xa1.gif" ends in "a1.gif" but not in "/a1.gif",
// so it is an ordinary image. The name must also end the address; a further "/x" or ".png" makes
// it ordinary again.
TEST(AvatarNames, PlaceholdersAreTheLastPathPart) {
    struct Case {
        const char* address;
        bool placeholder;
    } cases[] = {
        {"http://avatars.example/avatar-empty.gif", true},
        {"http://h/x/a1.gif", true},
        {"/a1.gif", true},
        {"http://h/xa1.gif", false},
        {"http://h/a1.gif/x", false},
        {"http://h/avatar-empty.gif.png", false},
        {"a1.gif", false},  // no "/" at all
    };
    for (const auto& c : cases)
        EXPECT_EQ(isPlaceholderImage(c.address), c.placeholder) << c.address;
}

TEST(AvatarNames, DescriptionAddress) {
    EXPECT_EQ(avatarDescriptionUrl("api.example", 123456), "http://api.example/avatars/123456.xml");
    EXPECT_EQ(avatarDescriptionUrl("127.0.0.1:8080", 4294967295u),
              "http://127.0.0.1:8080/avatars/4294967295.xml");
    // A host that brings its own scheme is used as it stands; the http scheme is put in front of
    // the other two, which have none.
    EXPECT_EQ(avatarDescriptionUrl("https://api.example", 1), "https://api.example/avatars/1.xml");
}

// The API host a module copy takes from its environment: a copy pointed at another hub
// (another network, a test network) never asks the live network's service for its
// contacts' numbers unless it is given a service of its own.
TEST(AvatarOptionsFromEnvironment, ApiHostFollowsTheHub) {
    namespace p = plover::platform;
    // The environment belongs to the whole process, so what was set before must come back at the
    // end, or later tests in the same run would read this test's last case.
    const std::string savedHub = p::environmentValue("PLOVER_HUB");
    const std::string savedApi = p::environmentValue("PLOVER_AVATAR_API");
    // A service named on its own wins whether or not a hub is set. Without one, the default host
    // is used while the hub is unset, and a set hub gives an empty host, which means no service.
    struct Case {
        const char* hub;
        const char* api;
        const char* apiHost;
    } cases[] = {
        {"", "", kDefaultApiHost},
        {"", "127.0.0.1:8080", "127.0.0.1:8080"},
        {"127.0.0.1:1", "", ""},
        {"127.0.0.1:1", "https://api.example", "https://api.example"},
    };
    for (const auto& c : cases) {
        for (const auto& [name, value] :
             {std::pair{"PLOVER_HUB", c.hub}, {"PLOVER_AVATAR_API", c.api}}) {
            // An empty text in the table stands for an unset variable, so the variable is removed
            // rather than set to "".
            if (*value) {
                ASSERT_TRUE(p::setEnvironment(name, value));
            } else {
                ASSERT_TRUE(p::unsetEnvironment(name));
            }
        }
        EXPECT_EQ(avatarOptionsFromEnvironment().apiHost, c.apiHost) << c.hub << " " << c.api;
    }
    for (const auto& [name, value] :
         {std::pair{"PLOVER_HUB", savedHub}, {"PLOVER_AVATAR_API", savedApi}}) {
        if (value.empty()) {
            p::unsetEnvironment(name);
        } else {
            p::setEnvironment(name, value);
        }
    }

    // Without a service nothing is asked and nothing is stored.
    AvatarOptions none;
    none.apiHost.clear();
    const std::string folder = p::makeTempDirectory("plover-avatars");
    EXPECT_EQ(gg_get_avatar(105, folder, none), std::nullopt);
    EXPECT_TRUE(std::filesystem::is_empty(folder));
    p::removeTree(folder);
}

// The two results are checked apart: a missing address is not an error, as the well-formed 404
// page shows, while an unfinished document is an error and loses even an address that was read
// whole. Of several bigAvatar elements the first gives the address.
TEST(AvatarDescriptionParse, Cases) {
    struct Case {
        const char* xml;
        const char* address;  // null: none
        bool error;
    } cases[] = {
        {"<r><bigAvatar>http://h/a.png</bigAvatar></r>", "http://h/a.png", false},
        {"<r><u><bigAvatar>http://h/1</bigAvatar></u><u><bigAvatar>http://h/2</bigAvatar></u></r>",
         "http://h/1", false},
        // Only the first run counts: a character reference cuts the address.
        {"<r><bigAvatar>http://h/a?x=1&amp;y=2</bigAvatar></r>", "http://h/a?x=1", false},
        {"<r><smallAvatar>http://h/s.png</smallAvatar></r>", nullptr, false},
        {"<r><bigAvatar></bigAvatar></r>", nullptr, false},
        // An element inside bigAvatar ends it; the text after it is not the address.
        {"<r><bigAvatar><b/>http://h/after</bigAvatar></r>", nullptr, false},
        {"<r><bigAvatar>http://h/a.png</bigAvatar>", nullptr, true},
        {"", nullptr, true},
        {"<html><body>404 Not Found</body></html>", nullptr, false},
    };
    for (const auto& c : cases) {
        const AvatarDescription d = parseAvatarDescription(c.xml);
        EXPECT_EQ(d.error, c.error) << c.xml;
        if (c.address) {
            EXPECT_EQ(d.bigAvatar.value_or("<none>"), c.address) << c.xml;
        } else {
            EXPECT_FALSE(d.bigAvatar) << c.xml;
        }
    }
    const AvatarDescription broken = parseAvatarDescription("<r>\n<a>\n</r>");
    EXPECT_TRUE(broken.error);
    EXPECT_EQ(broken.errorLine, 3);
    EXPECT_FALSE(broken.errorText.empty());
}

// --- Downloads from the simulated service ------------------------------------------------

std::string readFile(const std::string& hostPath) {
    // Binary mode matters because the test image holds a carriage return and a line feed, which a
    // text stream may translate on Windows. nativePath lets the callers pass paths joined with a
    // backslash.
    std::ifstream in(plover::platform::nativePath(hostPath), std::ios::binary);
    // A file that cannot be opened gives a marker text, so a comparison tells it from a file that
    // exists but is empty.
    if (!in) return "<missing>";
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The folder's file names.
std::vector<std::string> filesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Gives each test a running service and a new folder, and drops both afterwards. Tests set up
// answers on service_, adjust options_ if they need other limits, then call get(). They judge by
// the returned path, the files in folder_ and the requests the service counted.
class AvatarDownload : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(service_.start());
        folder_ = plover::platform::makeTempDirectory("avatars");
        ASSERT_FALSE(folder_.empty());
        options_.apiHost = service_.apiHost();
        // One second of low speed ends a stalled transfer, so the stall tests stay short. The
        // cancel test, which must not be ended by this limit, raises it to 60.
        options_.lowSpeedSeconds = 1;
        options_.connectTimeoutMs = 2000;
    }
    void TearDown() override {
        service_.stop();
        plover::platform::removeTree(folder_);
    }
    std::optional<std::string> get(uint32_t number) {
        return gg_get_avatar(number, folder_, options_);
    }

    AvatarService service_;
    std::string folder_;
    AvatarOptions options_;
    // Eight signature bytes, their length given explicitly, then 3000 filler bytes: 3008 in all.
    // The tests compare bytes, so it need not be a complete image.
    const std::string png_ = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(3000, '\x01');
};

TEST_F(AvatarDownload, ImageIsStoredUnderItsName) {
    service_.setImage("/img/5.png", png_);
    service_.setAvatar(5, service_.url("/img/5.png"));
    const auto path = get(5);
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, folder_ + "\\gg_5_big.png");
    EXPECT_EQ(readFile(*path), png_);
    // The listing is compared whole, so a temporary file left beside the picture would fail the
    // test too.
    EXPECT_EQ(filesIn(folder_), std::vector<std::string>{"gg_5_big.png"});
    for (const auto& r : service_.requests()) EXPECT_EQ(r.userAgent, "Mozilla/4.0") << r.path;
    EXPECT_EQ(service_.requestsFor("/avatars/5.xml"), 1u);

    // An address without a dot in its path gives a name without extension.
    service_.setImage("/img/noext", "abc");
    service_.setAvatar(6, service_.url("/img/noext"));
    ASSERT_TRUE(get(6));
    EXPECT_EQ(readFile(folder_ + "\\gg_6_big"), "abc");

    // A description that arrives in chunks of a few bytes is read whole.
    service_.setDescription(7,
                            "<result><avatars><bigAvatar>" + service_.url("/img/5.png") +
                                "</bigAvatar></avatars></result>",
                            AvatarService::Delivery::Chunked);
    ASSERT_TRUE(get(7));
    EXPECT_EQ(readFile(folder_ + "\\gg_7_big.png"), png_);
}

// The accounts fail at different stages: 1 and 2 name placeholders, 3 has no bigAvatar, 4 and 8
// have an unusable description, 5 and 6 get an error status for the image, and 7 has no
// description at all.
TEST_F(AvatarDownload, NothingIsStoredWithoutAnAvatar) {
    service_.setAvatar(1, service_.url("/avatar-empty.gif"));
    service_.setAvatar(2, service_.url("/some/a1.gif"));
    service_.setDescription(3, "<result><users><user uin=\"3\"/></users></result>");
    service_.setImage("/img/4.png", png_);
    // Broken XML after a whole bigAvatar; and a whole document on a cut answer.
    service_.setDescription(4, "<r><bigAvatar>" + service_.url("/img/4.png") + "</bigAvatar></r><");
    // This document is whole and well-formed, so the parser alone would accept it. The refusal
    // must come from the transfer, which ended early.
    service_.setDescription(8, "<r><bigAvatar>" + service_.url("/img/4.png") + "</bigAvatar></r>",
                            AvatarService::Delivery::Cut);
    service_.setAvatar(5, service_.url("/img/missing.png"));  // 404
    // The error answer carries a body, so it is the status 500, not a missing body, that must
    // prevent storing.
    service_.setImage("/img/6.png", "server error page", 500);
    service_.setAvatar(6, service_.url("/img/6.png"));
    for (uint32_t number : {1u, 2u, 3u, 4u, 5u, 6u, 7u /* no description: 404 */, 8u}) {
        EXPECT_FALSE(get(number)) << number;
    }
    // The counts tell a skipped download from one that was tried and failed; the return value is
    // the same for both.
    EXPECT_EQ(service_.requestsFor("/avatar-empty.gif"), 0u);  // placeholders are not fetched
    EXPECT_EQ(service_.requestsFor("/some/a1.gif"), 0u);
    EXPECT_EQ(service_.requestsFor("/avatars/8.xml"), 1u);
    EXPECT_EQ(service_.requestsFor("/img/4.png"),
              0u);  // a broken or cut description counts for nothing
    EXPECT_EQ(service_.requestsFor("/img/missing.png"), 1u);
    EXPECT_TRUE(filesIn(folder_).empty());  // no avatar, no partial file
}

// Accounts 1 and 2 are followed to the image, by a single redirect and by /redirect/3; /redirect/6
// is refused, so the limit lies between. Accounts 4 and 5 leave the web schemes in a redirect,
// account 6 in the description itself.
TEST_F(AvatarDownload, RedirectsOnlyToWebAddressesAndOnlyAFew) {
    service_.setImage("/img/r.jpg", png_);
    service_.setAvatar(1, service_.url("/redirect?to=/img/r.jpg"));
    service_.setAvatar(2, service_.url("/redirect/3?to=/img/r.jpg"));
    service_.setAvatar(3, service_.url("/redirect/6?to=/img/r.jpg"));
    service_.setAvatar(4, service_.url("/redirect?to=file:///etc/passwd"));
    service_.setAvatar(5, service_.url("/redirect?to=ftp://127.0.0.1/x.jpg"));
    service_.setAvatar(6, "file:///etc/passwd");
    ASSERT_TRUE(get(1));
    EXPECT_EQ(readFile(folder_ + "\\gg_1_big.jpg"), png_);
    EXPECT_TRUE(get(2));
    for (uint32_t number : {3u, 4u, 5u, 6u}) EXPECT_FALSE(get(number)) << number;
    EXPECT_EQ(filesIn(folder_), (std::vector<std::string>{"gg_1_big.jpg", "gg_2_big.jpg"}));

    // A local file is never read, neither named nor redirected to.
    const std::string secret = folder_ + "/secret.txt";
    std::ofstream(plover::platform::nativePath(secret)) << "secret";
    // The client is used directly here because gg_get_avatar gives back no more than a path; the
    // callback shows whether bytes were delivered before the failure.
    HttpClient http(options_);
    for (const std::string& url :
         {"file://" + secret, service_.url("/redirect?to=file://" + secret)}) {
        std::string body;
        const HttpResult result = http.get(
            url,
            [&body](const char* data, size_t length) {
                body.append(data, length);
                return true;
            },
            1000);
        EXPECT_EQ(result.outcome, HttpOutcome::Failed) << url;
        EXPECT_EQ(body.find("secret"), std::string::npos) << url;
    }
}

TEST_F(AvatarDownload, StalledAndEndlessAnswersEnd) {
    options_.imageLimit = 1 << 20;
    service_.setAvatar(1, service_.url("/stall-body"));
    service_.setAvatar(2, service_.url("/stall"));
    service_.setAvatar(3, service_.url("/endless"));
    // bigAvatar is complete before 71680 blanks push the document past its cap. If the part up to
    // the cap were used, /img/4.png would be requested, so the count of 0 below shows that the
    // description is dropped whole.
    service_.setDescription(4, "<r><bigAvatar>" + service_.url("/img/4.png") + "</bigAvatar>" +
                                   std::string(70 * 1024, ' ') + "</r>");
    service_.setImage("/img/4.png", png_);
    // Two bytes a second pass the low-speed limit: the request's own bound ends it.
    service_.setAvatar(5, service_.url("/trickle.png"));
    options_.requestTimeoutMs = 1500;
    for (uint32_t number : {1u, 2u, 3u, 4u, 5u}) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(get(number)) << number;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << number;
    }
    EXPECT_EQ(service_.requestsFor("/img/4.png"), 0u);  // the description passed its cap
    EXPECT_TRUE(filesIn(folder_).empty());
}

TEST_F(AvatarDownload, AFailedDownloadKeepsThePreviousAvatar) {
    service_.setImage("/img/9.png", png_);
    service_.setAvatar(9, service_.url("/img/9.png"));
    ASSERT_TRUE(get(9));
    // A 404, a stalled body and a body past its cap, each under the same file name.
    options_.imageLimit = 100000;
    // 204 and 304 are answers without a body. Taking one for a success would replace the picture
    // with an empty file.
    service_.setImage("/img/204.png", "", 204);
    service_.setImage("/img/304.png", "", 304);
    // The redirect addresses all end in .png, so every attempt aims at gg_9_big.png, the file
    // already in place.
    for (const auto& failing :
         {"/img/gone.png", "/stall-body.png", "/endless.png", "/img/204.png", "/img/304.png"}) {
        service_.setAvatar(9, service_.url(std::string("/redirect?to=") + failing));
        EXPECT_FALSE(get(9)) << failing;
        EXPECT_EQ(readFile(folder_ + "\\gg_9_big.png"), png_) << failing;
    }
    EXPECT_EQ(service_.requestsFor("/stall-body.png"), 1u);
    EXPECT_EQ(service_.requestsFor("/endless.png"), 1u);
    EXPECT_EQ(filesIn(folder_), std::vector<std::string>{"gg_9_big.png"});
    // A new picture replaces the old one.
    service_.setImage("/img/9.png", "new picture");
    // The loop left account 9 at its last failing address, so the good address has to be set
    // again.
    service_.setAvatar(9, service_.url("/img/9.png"));
    ASSERT_TRUE(get(9));
    // The new text has 11 bytes and the old picture 3008, so equality also shows that no tail of
    // the old file remains.
    EXPECT_EQ(readFile(folder_ + "\\gg_9_big.png"), "new picture");
}

TEST_F(AvatarDownload, CancelStopsARunningTransfer) {
    std::atomic<bool> cancel{false};
    // The options hold a pointer to the flag, not a copy. That is how a later change reaches a
    // running transfer, and why the flag must outlive the transfers.
    options_.cancel = &cancel;
    // With 60 seconds of low speed and no effective size limit, those two bounds cannot end the
    // transfer within the three seconds checked below; the flag has to.
    options_.lowSpeedSeconds = 60;
    options_.imageLimit = SIZE_MAX;
    service_.setAvatar(1, service_.url("/endless"));
    // Filled beforehand, so that an empty result at the end proves that the thread stored one.
    std::optional<std::string> result = std::string("not yet");
    std::thread t([&] { result = get(1); });
    // The flag is raised once the service has seen the image request. Raised sooner, it could stop
    // the description request instead of a running image transfer.
    while (service_.requestsFor("/endless") == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto start = std::chrono::steady_clock::now();
    cancel = true;
    t.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_FALSE(result);
    EXPECT_TRUE(filesIn(folder_).empty());
    EXPECT_FALSE(get(1));  // a raised flag stops every later transfer at once
}

// Lines of the debug log written while a test runs.
std::vector<std::string> debugLines;
// The debug handler takes no context argument, so the lines go to a vector at namespace scope.
// vsnprintf cuts a message to 511 characters plus the terminating zero.
void keepDebugLine(int, const char* format, va_list ap) {
    char line[512];
    std::vsnprintf(line, sizeof line, format, ap);
    debugLines.push_back(line);
}

TEST_F(AvatarDownload, AFolderThatCannotBeWrittenStoresNothingAndSaysSo) {
    service_.setImage("/img/5.png", png_);
    service_.setAvatar(5, service_.url("/img/5.png"));
    // The folder's place is taken by a file: nothing can be created in it.
    const std::string blocked = folder_ + "\\blocked";
    std::ofstream(plover::platform::nativePath(blocked)) << "a file";
    debugLines.clear();
    // The handler is global, so it is installed just around the one call and taken out before the
    // checks.
    gg_debug_handler = keepDebugLine;
    const auto path = gg_get_avatar(5, blocked, options_);
    gg_debug_handler = nullptr;
    EXPECT_FALSE(path);
    EXPECT_EQ(filesIn(folder_), std::vector<std::string>{"blocked"});
    EXPECT_EQ(readFile(blocked), "a file");
    EXPECT_TRUE(std::any_of(debugLines.begin(), debugLines.end(), [](const std::string& l) {
        return l.find("cannot write") != std::string::npos &&
               l.find("gg_5_big.png") != std::string::npos;
    }));
}

// Two downloads of one account at once each write a file of their own: both store the
// whole picture.
TEST_F(AvatarDownload, DownloadsOfOneAccountAtOnceKeepApart) {
    const std::string big(1 << 20, '\x05');
    service_.setImage("/img/5.png", big);
    service_.setAvatar(5, service_.url("/img/5.png"));
    service_.setDelayMs(200);  // both are in their image download at once
    std::optional<std::string> first;
    std::thread other([&] { first = get(5); });
    const auto second = get(5);
    other.join();
    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
    // Both calls end at the same path, so the one that finishes last replaces the other's file
    // with equal bytes. A working file shared by the two could have ended up with a different
    // length.
    EXPECT_EQ(readFile(folder_ + "\\gg_5_big.png"), big);
    EXPECT_EQ(filesIn(folder_), std::vector<std::string>{"gg_5_big.png"});
}

#ifndef _WIN32
// A file that cannot be written whole (here: past the process's file size limit) is a
// failed download; the previous avatar stays.
TEST_F(AvatarDownload, AFailedWriteOrCloseFailsTheDownload) {
    service_.setImage("/img/9.png", "old picture");
    service_.setAvatar(9, service_.url("/img/9.png"));
    ASSERT_TRUE(get(9));
    // Both sizes exceed the limit of 1000 bytes set below. 2000 bytes fit the stream's buffer and
    // reach the disk at the close; 200000 overflow it and fail during a write.
    struct Case {
        const char* what;
        size_t size;
    } cases[] = {
        {"fails in the close (all of it buffered)", 2000},
        {"fails in a write", 200000},
    };
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the
    // write return an error, which is what the download has to handle.
    const auto savedSignal = std::signal(SIGXFSZ, SIG_IGN);
    for (const auto& c : cases) {
        service_.setImage("/img/9.png", std::string(c.size, 'n'));
        // Just the soft limit is lowered. The hard limit stays, so an unprivileged process can
        // raise the soft one back to its saved value.
        rlimit small = saved;
        small.rlim_cur = 1000;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        const auto path = get(9);
        // The limit covers files written by the whole process, so it is lifted before the checks,
        // whose output may itself go to a file.
        setrlimit(RLIMIT_FSIZE, &saved);
        EXPECT_FALSE(path) << c.what;
        EXPECT_EQ(readFile(folder_ + "\\gg_9_big.png"), "old picture") << c.what;
        EXPECT_EQ(filesIn(folder_), std::vector<std::string>{"gg_9_big.png"}) << c.what;
    }
    std::signal(SIGXFSZ, savedSignal);
}
#endif

// --- The two actions against a simulated host -------------------------------------------

struct TestHost {
    SimHost sim;
    Host host;

    TestHost() {
        host.setControl(sim.startInertCopy());
        sim.defineColumn(TABLE_CONTACTS, contactcol::AVATAR, kAvatarColumnName, true);
        // The log is emptied after the setup so that shown() reports what the actions did and
        // nothing earlier.
        sim.clearLog();
    }
    // A missing row gives a marker text, while a missing cell and an empty one both read as "". A
    // wrong row number therefore cannot pass for a contact without an avatar.
    std::string avatar(int32_t row) const {
        const auto c = sim.contact(row);
        if (!c) return "<no row>";
        const auto cell = c->cells.find(contactcol::AVATAR);
        return cell != c->cells.end() ? cell->second.text : "";
    }
    std::vector<std::string> shown() const {
        std::vector<std::string> out;
        for (const auto& e : sim.log()) {
            if (e.name == "HM_SHOW_INFO") out.push_back(e.text("text"));
        }
        return out;
    }
    // The avatars folder as the avatar column writes it: forward slashes throughout.
    std::string folder() const {
        std::string folder = sim.rootFolder() + "/avatars";
        std::replace(folder.begin(), folder.end(), '\\', '/');
        return folder;
    }
};

class AvatarActions : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(service_.start());
        options_.apiHost = service_.apiHost();
        options_.lowSpeedSeconds = 1;
        service_.setImage("/img/a.png", "png bytes");
        service_.setImage("/img/b.jpg", "jpg bytes");
    }

    AvatarService service_;
    AvatarOptions options_;
    const std::atomic<bool> running_{false};
    const std::string all_ = "Avatary zostały pobrane do katalogu Tessera/avatars/.";
    // The wording leaves open whether the contact has an avatar, since this text is also shown
    // after a download that stored nothing.
    const std::string one_ =
        "Avatar (jeśli kontakt go posiada) został pobrany do katalogu Tessera/avatars/.";
};

TEST_F(AvatarActions, AllContactsOfTheNetwork) {
    TestHost t;
    const int32_t a = t.sim.addContact("100");
    const int32_t none = t.sim.addContact("101");  // description without bigAvatar
    const int32_t empty = t.sim.addContact("102");
    const int32_t conference = t.sim.addContact("103", 10, "", contactcol::FLAG_CONFERENCE);
    const int32_t foreign = t.sim.addContact("104", 3);
    const int32_t b = t.sim.addContact("105");
    // A path is already in the column, so the check can tell "left as it was" from "cleared".
    t.sim.setContactText(empty, contactcol::AVATAR, "old/path.gif");
    service_.setAvatar(100, service_.url("/img/a.png"));
    service_.setDescription(101, "<result><users/></result>");
    service_.setAvatar(102, service_.url("/avatar-empty.gif"));
    // Accounts 103 and 104 would have an avatar at the service. They stay without one because of
    // the conference flag and the network number 3, and the counts of 0 below show that the
    // service is not even asked about them.
    service_.setAvatar(103, service_.url("/img/a.png"));
    service_.setAvatar(104, service_.url("/img/a.png"));
    service_.setAvatar(105, service_.url("/img/b.jpg"));

    AvatarDownloads downloads(t.host, options_);
    downloads.downloadAllAvatars(running_);
    EXPECT_EQ(t.avatar(a), t.folder() + "/gg_100_big.png");
    EXPECT_EQ(t.avatar(b), t.folder() + "/gg_105_big.jpg");
    EXPECT_EQ(t.avatar(b).find('\\'), std::string::npos);
    EXPECT_EQ(readFile(t.avatar(b)), "jpg bytes");
    EXPECT_EQ(t.avatar(none), "");
    EXPECT_EQ(t.avatar(empty), "old/path.gif");  // a placeholder changes nothing
    EXPECT_EQ(t.avatar(conference), "");
    EXPECT_EQ(t.avatar(foreign), "");
    EXPECT_EQ(service_.requestsFor("/avatars/103.xml"), 0u);
    EXPECT_EQ(service_.requestsFor("/avatars/104.xml"), 0u);
    EXPECT_EQ(t.shown(), std::vector<std::string>{all_});
}

TEST_F(AvatarActions, MessagesWithoutContactsOrAvatar) {
    TestHost t;
    // The one contact is on network 3, so the run has nobody to ask about. It still creates the
    // folder and shows its message.
    t.sim.addContact("200", 3);
    AvatarDownloads downloads(t.host, options_);
    downloads.downloadAllAvatars(running_);
    EXPECT_TRUE(plover::platform::isDirectory(t.folder()));  // created when missing
    downloads.downloadOneAvatar(300, running_);              // the service knows no such account
    EXPECT_EQ(t.shown(), (std::vector<std::string>{all_, one_}));
}

TEST_F(AvatarActions, OneContact) {
    TestHost t;
    t.sim.addContact("100");
    const int32_t row = t.sim.addContact("105");
    service_.setAvatar(105, service_.url("/img/b.jpg"));
    AvatarDownloads downloads(t.host, options_);
    downloads.downloadOneAvatar(105, running_);
    EXPECT_EQ(t.avatar(row), t.folder() + "/gg_105_big.jpg");
    // Row 1 is account 100, added first. A wrong row number would read "<no row>" here and fail.
    EXPECT_EQ(t.avatar(1), "");
    EXPECT_EQ(service_.requestsFor("/avatars/100.xml"), 0u);
    EXPECT_EQ(t.shown(), std::vector<std::string>{one_});
}

TEST_F(AvatarActions, StopEndsADownloadOfAllWithoutItsMessage) {
    TestHost t;
    options_.lowSpeedSeconds = 60;
    options_.imageLimit = SIZE_MAX;
    t.sim.addContact("100");
    t.sim.addContact("101");
    service_.setAvatar(100, service_.url("/endless"));
    service_.setAvatar(101, service_.url("/img/a.png"));
    AvatarDownloads downloads(t.host, options_);
    std::atomic<bool> stop{false};
    std::thread worker([&] { downloads.downloadAllAvatars(stop); });
    while (service_.requestsFor("/endless") == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto start = std::chrono::steady_clock::now();
    stop = true;
    worker.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    // The message says that the avatars were downloaded, so a stopped run must not show it.
    EXPECT_TRUE(t.shown().empty());
    // The other contact's avatar ran beside the endless one and may be stored; nothing
    // half written stays.
    for (const auto& name : filesIn(t.folder())) EXPECT_EQ(name, "gg_101_big.png");
}

// A download of all contacts runs several requests at once over a few connections kept
// open for the whole download.
TEST_F(AvatarActions, AllContactsShareAFewConnections) {
    TestHost t;
    std::vector<int32_t> rows;
    // Thirty accounts with one description and one image each make the 60 requests counted below;
    // a repeated request would raise the number.
    for (uint32_t number = 1000; number < 1030; ++number) {
        rows.push_back(t.sim.addContact(std::to_string(number)));
        service_.setAvatar(number, service_.url("/img/a.png"));
    }
    // The delay keeps requests open long enough to overlap; otherwise the count of at least two at
    // once might not be reached.
    service_.setDelayMs(20);
    // Eight requests may run, but over three connections, so three is the bound on what the
    // service sees at once.
    options_.parallelRequests = 8;
    options_.connectionsPerHost = 3;
    AvatarDownloads downloads(t.host, options_);
    downloads.downloadAllAvatars(running_);
    for (size_t i = 0; i < rows.size(); ++i) {
        // Row i must name account 1000 + i, so a result that arrives out of order and lands in
        // another contact's row is found.
        EXPECT_EQ(t.avatar(rows[i]), t.folder() + "/gg_" + std::to_string(1000 + i) + "_big.png");
    }
    EXPECT_EQ(service_.requests().size(), 60u);
    EXPECT_LE(service_.connections(), 3u);
    EXPECT_GE(service_.mostAtOnce(), 2u);
    EXPECT_LE(service_.mostAtOnce(), 3u);
    EXPECT_EQ(t.shown(), std::vector<std::string>{all_});
}

}  // namespace
