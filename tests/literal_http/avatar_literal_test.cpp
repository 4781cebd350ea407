// "Pobierz avatary" and "Aktualizuj avatar" in a simulated host against an avatar service
// served by an HTTP/1.1 server written from HTTP's own rules: every way a conforming server
// may frame its answers brings the description and the image whole, and the hostile answers
// (far too large, a byte now and then, missing) store nothing and still end with the final
// message.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "avatars/avatar_manager.h"
#include "host/columns.h"
#include "host/host.h"
#include "host/ui_ids.h"
#include "literal_http_server.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "plugin/module.h"
#include "sim/host/sim_host.h"

namespace plover::test {
namespace {

using avatars::AvatarDownloads;
using avatars::AvatarOptions;
using Answer = LiteralHttpServer::Answer;
using Framing = LiteralHttpServer::Framing;
using NameCase = LiteralHttpServer::NameCase;
using sim::LogEntry;

const char kAllDone[] = "Avatary zostały pobrane do katalogu Tessera/avatars/.";
const char kOneDone[] =
    "Avatar (jeśli kontakt go posiada) został pobrany do katalogu Tessera/avatars/.";

std::string readFile(const std::string& path) {
    std::ifstream in(platform::nativePath(path), std::ios::binary);
    if (!in) return "<missing>";
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string description(const std::string& image) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<result><users><user uin=\"1\">"
           "<avatars><avatar id=\"0\"><originSmallAvatar>http://127.0.0.1:1/s.png"
           "</originSmallAvatar><bigAvatar>" +
           image + "</bigAvatar></avatar></avatars></user></users></result>\n";
}

// A simulated host with a copy that answers nothing, the avatar column defined, and the
// download actions of a plug-in copy on it.
struct AvatarHost {
    sim::SimHost sim;
    Host host;

    AvatarHost() {
        host.setControl(sim.startInertCopy());
        sim.defineColumn(TABLE_CONTACTS, contactcol::AVATAR, kAvatarColumnName, true);
        sim.clearLog();
    }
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
    // The avatars folder with forward slashes, as the avatar column names it.
    std::string folder() const {
        std::string folder = sim.rootFolder() + "/avatars";
        std::replace(folder.begin(), folder.end(), '\\', '/');
        return folder;
    }
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        if (!platform::isDirectory(folder())) return names;
        for (const auto& e : std::filesystem::directory_iterator(platform::nativePath(folder())))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

// One way of framing an answer, applied to the description and the image alike.
struct Framed {
    const char* name;
    Framing framing;
    bool close;
    NameCase names;
    size_t chunkSize;
    int descriptionByteEveryMs;
    std::vector<int> interim = {};
};
const Framed kFramings[] = {
    {"length, kept alive", Framing::Length, false, NameCase::AsWritten, 0, 0},
    {"length, Connection: close", Framing::Length, true, NameCase::AsWritten, 0, 0},
    {"chunked with extensions and a trailer", Framing::Chunked, false, NameCase::AsWritten, 7, 0},
    {"chunked in one chunk, closed", Framing::Chunked, true, NameCase::AsWritten, 0, 0},
    {"no length, closed at the end", Framing::UntilClose, false, NameCase::AsWritten, 0, 0},
    {"lower-case names", Framing::Length, false, NameCase::Lower, 0, 0},
    {"upper-case names, chunked", Framing::Chunked, false, NameCase::Upper, 100, 0},
    {"mixed-case names, no length", Framing::UntilClose, false, NameCase::Alternating, 0, 0},
    {"description a byte at a time, in time", Framing::Length, false, NameCase::AsWritten, 0, 1},
    {"interim answers first", Framing::Chunked, false, NameCase::AsWritten, 0, 0, {100, 103}},
};
constexpr uint32_t kFirst = 5000;  // the account of the first framing; then one each

Answer framed(const Framed& f, std::string body, const char* type, bool description) {
    Answer a = LiteralHttpServer::ok(std::move(body), f.framing);
    a.fields = {{"Content-Type", type}, {"Cache-Control", "no-cache"}};
    a.close = f.close;
    a.interim = f.interim;
    a.names = f.names;
    a.chunkSize = description ? f.chunkSize : f.chunkSize * 150;
    if (description) a.byteEveryMs = f.descriptionByteEveryMs;
    return a;
}

class LiteralAvatarService : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(server_.start());
        options_.apiHost = server_.authority();
        options_.connectTimeoutMs = 3000;
    }
    void TearDown() override { server_.stop(); }

    // Each framing serves account kFirst + i: its description and a picture of its own,
    // some pictures behind redirects of each kind.
    void serveEveryFraming() {
        for (size_t i = 0; i < std::size(kFramings); ++i) {
            const Framed& f = kFramings[i];
            const uint32_t number = kFirst + uint32_t(i);
            const std::string n = std::to_string(number);
            const std::string image = "/img/" + n + ".png";
            std::string named = server_.url(image);
            if (i % 3 == 1) {  // a permanent redirect to an absolute address
                named = server_.url("/moved/" + n + ".png");
                server_.answer("/moved/" + n + ".png",
                               LiteralHttpServer::redirect(301, server_.url(image)));
            } else if (i % 3 == 2) {  // a temporary one to a relative reference
                named = server_.url("/users/" + n + "/big.png");
                server_.answer("/users/" + n + "/big.png",
                               LiteralHttpServer::redirect(302, "../../img/" + n + ".png"));
            }
            server_.answer("/avatars/" + n + ".xml",
                           framed(f, description(named), "text/xml; charset=utf-8", true));
            server_.answer(image, framed(f, picture(i), "image/png", false));
        }
    }
    static std::string picture(size_t i) {
        return std::string("\x89PNG\r\n\x1a\n", 8) + LiteralHttpServer::pattern(20000 + 37 * i);
    }

    void checkRequests() {
        for (const auto& r : server_.requests()) {
            EXPECT_EQ(r.method, "GET") << r.target;
            EXPECT_EQ(r.version, "HTTP/1.1") << r.target;
            EXPECT_EQ(r.field("Host"), server_.authority()) << r.target;
            EXPECT_EQ(r.field("User-Agent"), "Mozilla/4.0") << r.target;
        }
    }

    LiteralHttpServer server_;
    AvatarOptions options_;
    const std::atomic<bool> running_{false};
};

TEST_F(LiteralAvatarService, EveryFramingBringsTheImageWhole) {
    serveEveryFraming();
    AvatarHost one, all;
    std::vector<int32_t> oneRows, allRows;
    for (size_t i = 0; i < std::size(kFramings); ++i) {
        oneRows.push_back(one.sim.addContact(std::to_string(kFirst + i)));
        allRows.push_back(all.sim.addContact(std::to_string(kFirst + i)));
    }
    // "Aktualizuj avatar", contact by contact.
    AvatarDownloads oneByOne(one.host, options_);
    for (size_t i = 0; i < std::size(kFramings); ++i) {
        SCOPED_TRACE(kFramings[i].name);
        oneByOne.downloadOneAvatar(kFirst + uint32_t(i), running_);
        const std::string file = one.folder() + "/gg_" + std::to_string(kFirst + i) + "_big.png";
        EXPECT_EQ(one.avatar(oneRows[i]), file);
        EXPECT_TRUE(readFile(file) == picture(i)) << "the stored file differs from the picture";
    }
    EXPECT_EQ(one.shown(), std::vector<std::string>(std::size(kFramings), kOneDone));

    // "Pobierz avatary": all at once over kept-open connections.
    AvatarDownloads everyone(all.host, options_);
    everyone.downloadAllAvatars(running_);
    for (size_t i = 0; i < std::size(kFramings); ++i) {
        SCOPED_TRACE(kFramings[i].name);
        const std::string file = all.folder() + "/gg_" + std::to_string(kFirst + i) + "_big.png";
        EXPECT_EQ(all.avatar(allRows[i]), file);
        EXPECT_TRUE(readFile(file) == picture(i)) << "the stored file differs from the picture";
    }
    EXPECT_EQ(all.shown(), std::vector<std::string>{kAllDone});
    EXPECT_EQ(all.files().size(), std::size(kFramings));  // nothing else left in the folder
    checkRequests();
}

// Answers that carry no avatar, and hostile ones: nothing is stored, the column keeps what
// it had, and the final message comes each time, soon.
TEST_F(LiteralAvatarService, NoAvatarStoresNothingAndEnds) {
    options_.requestTimeoutMs = 1500;  // the total limit of one request
    options_.imageLimit = 256 * 1024;
    const std::string image = "/img/ok.png";
    server_.answer(image, LiteralHttpServer::ok("a real picture"));
    Answer huge;
    huge.generatedSize = uint64_t(1) << 30;
    Answer hugeChunked = huge, hugeUntilClose = huge;
    hugeChunked.framing = Framing::Chunked;
    hugeUntilClose.framing = Framing::UntilClose;
    Answer slow = LiteralHttpServer::ok(std::string(400, 'x'));
    slow.byteEveryMs = 100;  // ten bytes a second: quick enough for any low-speed rule
    Answer slowDescription = LiteralHttpServer::ok(description(server_.url(image)));
    slowDescription.byteEveryMs = 100;
    // Answers that end before their framing says: half the announced length, a chunked
    // body without its last chunk.
    Answer cut = LiteralHttpServer::ok(LiteralHttpServer::pattern(30000));
    cut.cutAfter = 15000;
    Answer cutChunked = LiteralHttpServer::ok(LiteralHttpServer::pattern(30000), Framing::Chunked);
    cutChunked.chunkSize = 1000;
    cutChunked.cutAfter = 30 * 1009;  // every chunk whole, then no last chunk
    // A whole document before the cut: only the framing tells that the answer is not whole.
    Answer cutDescription =
        LiteralHttpServer::ok(description(server_.url(image)) + std::string(2000, ' '));
    cutDescription.cutAfter = description(server_.url(image)).size();
    Answer notFound = LiteralHttpServer::ok("<html><body>Not Found</body></html>");
    notFound.status = 404;

    struct Case {
        const char* what;
        // The description's answer, or none (the server answers 404 itself).
        std::optional<Answer> description;
        const char* imagePath;  // served at this path (when set) with `image`
        std::optional<Answer> image;
    } cases[] = {
        {"placeholder avatar-empty.gif",
         LiteralHttpServer::ok(description(server_.url("/avatar-empty.gif"))), "/avatar-empty.gif",
         LiteralHttpServer::ok("GIF89a")},
        {"placeholder a1.gif", LiteralHttpServer::ok(description(server_.url("/x/y/a1.gif"))),
         "/x/y/a1.gif", LiteralHttpServer::ok("GIF89a")},
        {"no bigAvatar", LiteralHttpServer::ok("<result><users><user uin=\"1\"/></users></result>"),
         image.c_str(), std::nullopt},
        {"description 404", std::nullopt, nullptr, std::nullopt},
        {"description 404 with a body", notFound, nullptr, std::nullopt},
        {"image 404", LiteralHttpServer::ok(description(server_.url("/img/gone.png"))), nullptr,
         std::nullopt},
        {"image 404 with a body", LiteralHttpServer::ok(description(server_.url("/img/gone.png"))),
         "/img/gone.png", notFound},
        {"redirect to a 404", LiteralHttpServer::ok(description(server_.url("/img/r.png"))),
         "/img/r.png", LiteralHttpServer::redirect(302, "/img/gone.png")},
        {"image far too large, with a length",
         LiteralHttpServer::ok(description(server_.url("/big.png"))), "/big.png", huge},
        {"image far too large, chunked",
         LiteralHttpServer::ok(description(server_.url("/big-chunked.png"))), "/big-chunked.png",
         hugeChunked},
        {"image far too large, no length",
         LiteralHttpServer::ok(description(server_.url("/big-close.png"))), "/big-close.png",
         hugeUntilClose},
        {"image cut short of its length",
         LiteralHttpServer::ok(description(server_.url("/cut.png"))), "/cut.png", cut},
        {"image cut before its last chunk",
         LiteralHttpServer::ok(description(server_.url("/cut-chunked.png"))), "/cut-chunked.png",
         cutChunked},
        {"description cut short of its length", cutDescription, nullptr, std::nullopt},
        {"description far too large",
         LiteralHttpServer::ok(description(server_.url(image)) + std::string(4 << 20, ' ')),
         nullptr, std::nullopt},
        {"description too slow", slowDescription, nullptr, std::nullopt},
        {"image too slow", LiteralHttpServer::ok(description(server_.url("/slow.png"))),
         "/slow.png", slow},
    };
    AvatarHost t;
    AvatarDownloads downloads(t.host, options_);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        const uint32_t number = 7000 + uint32_t(i);
        if (c.description)
            server_.answer("/avatars/" + std::to_string(number) + ".xml", *c.description);
        if (c.imagePath && c.image) server_.answer(c.imagePath, *c.image);
        const int32_t row = t.sim.addContact(std::to_string(number));
        t.sim.setContactText(row, contactcol::AVATAR, "old/avatar.jpg");
        const size_t shownBefore = t.shown().size();
        const auto start = std::chrono::steady_clock::now();
        downloads.downloadOneAvatar(number, running_);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
        EXPECT_EQ(t.avatar(row), "old/avatar.jpg");
        const auto shown = t.shown();
        ASSERT_EQ(shown.size(), shownBefore + 1);
        EXPECT_EQ(shown.back(), kOneDone);
        EXPECT_EQ(t.files(), std::vector<std::string>{});
    }
    EXPECT_EQ(server_.requestsFor("/avatar-empty.gif"), 0u);
    EXPECT_EQ(server_.requestsFor("/x/y/a1.gif"), 0u);
    EXPECT_EQ(server_.requestsFor(image), 0u);  // neither without bigAvatar nor past the cap
    EXPECT_EQ(server_.requestsFor("/img/gone.png"), 3u);

    // The download of all of them ends with its message and stores nothing either.
    AvatarHost all;
    std::vector<int32_t> rows;
    for (size_t i = 0; i < std::size(cases); ++i) {
        rows.push_back(all.sim.addContact(std::to_string(7000 + i)));
    }
    AvatarDownloads everyone(all.host, options_);
    const auto start = std::chrono::steady_clock::now();
    everyone.downloadAllAvatars(running_);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    EXPECT_EQ(all.shown(), std::vector<std::string>{kAllDone});
    EXPECT_EQ(all.files(), std::vector<std::string>{});
    for (const int32_t row : rows) EXPECT_EQ(all.avatar(row), "");
    checkRequests();
}

// The same through a whole plug-in copy: its menu actions, with the service named by the
// environment when the copy is composed.
TEST_F(LiteralAvatarService, ThroughThePluginsActions) {
    ASSERT_TRUE(platform::setEnvironment("PLOVER_AVATAR_API", server_.authority()));
    const std::string image = LiteralHttpServer::pattern(5000);
    Answer described =
        LiteralHttpServer::ok(description(server_.url("/a/1.jpg")), Framing::Chunked);
    described.chunkSize = 11;
    server_.answer("/avatars/8001.xml", described);
    server_.answer("/avatars/8002.xml", described);
    server_.answer("/a/1.jpg", LiteralHttpServer::ok(image, Framing::UntilClose));
    sim::SimHost host;
    Module module(composeFeatures);
    const size_t copy = host.addInstance([&](HostMessage* m) { return module.handle(m); });
    const int32_t first = host.addContact("8001");
    const int32_t second = host.addContact("8002");
    host.start(copy);
    const auto text = [&](int32_t row) -> std::string {
        const auto c = host.contact(row);
        if (!c) return "<no row>";
        const auto cell = c->cells.find(contactcol::AVATAR);
        return cell != c->cells.end() ? cell->second.text : "";
    };
    const auto shows = [&](const char* what, size_t from) {
        return host
            .waitFor(
                [&](const LogEntry& e) {
                    return e.name == "HM_SHOW_INFO" && e.text("text") == what;
                },
                10000, from)
            .has_value();
    };
    size_t from = host.logSize();
    host.action(copy, slotNumber(0, act::AVATAR_UPDATE), ActionNotice::CODE_USED, uint32_t(second));
    EXPECT_TRUE(shows(kOneDone, from));
    EXPECT_TRUE(readFile(text(second)) == image) << "the stored file differs from the picture";
    EXPECT_EQ(text(first), "");
    from = host.logSize();
    host.action(copy, slotNumber(0, act::AVATARS));
    EXPECT_TRUE(shows(kAllDone, from));
    for (const int32_t row : {first, second}) {
        const std::string path = text(row);
        EXPECT_EQ(path.substr(path.find_last_of('/') + 1),
                  "gg_" + std::to_string(8000 + (row == first ? 1 : 2)) + "_big.jpg");
        EXPECT_TRUE(readFile(path) == image) << "the stored file differs from the picture";
    }
    host.stop(copy);
    platform::unsetEnvironment("PLOVER_AVATAR_API");
    checkRequests();
}

}  // namespace
}  // namespace plover::test
