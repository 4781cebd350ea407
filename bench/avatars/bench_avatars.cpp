// "Pobierz avatary" for 1,000 contacts against two simulated web servers (the API host with
// the descriptions, an image host with the pictures), each answering every request after
// 20 ms, the network's round trip. The baseline is curl --parallel fetching the same 2,000
// addresses in the same run with the same number of connections as the download may hold
// (3 per host, 2 hosts: --parallel-max 6). Fails when the download's median takes more than
// twice the baseline's, or when a download opens more than 3 connections to a host.
// curl --parallel with its own default of 50 transfers at once is timed once and printed
// beside, for information only.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "avatars/avatar_manager.h"
#include "host/columns.h"
#include "host/host.h"
#include "platform/files.h"
#include "sim/host/sim_host.h"
#include "sim/network/http_service.h"
#include "support/samples.h"

using plover::sim::AvatarService;

namespace {

constexpr int kContacts = 1000;
constexpr int kDelayMs = 20;
constexpr uint32_t kFirst = 5000000;
constexpr long kConnectionsPerHost = 3;

int storedAvatars(const plover::sim::SimHost& sim, int rows) {
    int stored = 0;
    for (int32_t row = 0; row < rows; ++row) {
        const auto c = sim.contact(row);
        if (!c) continue;
        const auto cell = c->cells.find(contactcol::AVATAR);
        stored += cell != c->cells.end() && !cell->second.text.empty();
    }
    return stored;
}

}  // namespace

int main() {
    AvatarService api;
    AvatarService images;
    if (!api.start() || !images.start()) {
        std::printf("the simulated services did not start\n");
        return 1;
    }
    const std::string picture(2048, '\x07');
    for (int i = 0; i < kContacts; ++i) {
        const uint32_t number = kFirst + static_cast<uint32_t>(i);
        const std::string path = "/img/" + std::to_string(number) + ".png";
        images.setImage(path, picture);
        api.setAvatar(number, images.url(path));
    }
    api.setDelayMs(kDelayMs);
    images.setDelayMs(kDelayMs);

    // The same addresses for curl, description then picture, contact after contact.
    const auto dir =
        std::filesystem::temp_directory_path() / ("bench_avatars_" + std::to_string(api.port()));
    std::filesystem::create_directories(dir);
    const auto config = dir / "urls.cfg";
    {
        std::ofstream out(config);
        for (int i = 0; i < kContacts; ++i) {
            const uint32_t number = kFirst + static_cast<uint32_t>(i);
            out << "url = \"" << api.url("/avatars/" + std::to_string(number) + ".xml")
                << "\"\noutput = \"/dev/null\"\n";
            out << "url = \"" << images.url("/img/" + std::to_string(number) + ".png")
                << "\"\noutput = \"/dev/null\"\n";
        }
    }
    const std::string curlSame = "curl -s -f -Z --parallel-max " +
                                 std::to_string(2 * kConnectionsPerHost) + " -K '" +
                                 config.string() + "' >/dev/null 2>&1";
    const std::string curlDefault = "curl -s -f -Z -K '" + config.string() + "' >/dev/null 2>&1";

    plover::sim::SimHost sim;
    Host host;
    host.setControl(sim.startInertCopy());
    sim.defineColumn(TABLE_CONTACTS, contactcol::AVATAR, kAvatarColumnName, true);
    for (int i = 0; i < kContacts; ++i) sim.addContact(std::to_string(kFirst + i));
    const int rows = kContacts + 1;

    plover::avatars::AvatarOptions options;
    options.apiHost = api.apiHost();
    options.connectionsPerHost = kConnectionsPerHost;
    plover::avatars::AvatarDownloads downloads(host, options);
    const std::atomic<bool> running{false};

    bool ok = true;
    bench::Samples plugin;
    bench::Samples curl;
    size_t mostConnections = 0;
    const auto runPlugin = [&] {
        for (int32_t row = 0; row < rows; ++row) sim.setContactText(row, contactcol::AVATAR, "");
        api.clearRequests();
        images.clearRequests();
        plugin.add(bench::elapsedMs([&] { downloads.downloadAllAvatars(running); }));
        mostConnections = std::max({mostConnections, api.connections(), images.connections()});
        const int stored = storedAvatars(sim, rows);
        if (stored != kContacts || api.requests().size() != kContacts ||
            images.requests().size() != kContacts) {
            std::printf("the download stored %d avatars with %zu + %zu requests\n", stored,
                        api.requests().size(), images.requests().size());
            ok = false;
        }
    };
    const auto runCurl = [&](const std::string& command, bench::Samples& into) {
        int status = 0;
        into.add(bench::elapsedMs([&] { status = std::system(command.c_str()); }));
        if (status != 0) {
            std::printf("curl failed (status %d)\n", status);
            ok = false;
        }
    };

    constexpr int kRounds = 3;
    for (int round = 0; round < kRounds; ++round) {
        if (round % 2 == 0) {
            runPlugin();
            runCurl(curlSame, curl);
        } else {
            runCurl(curlSame, curl);
            runPlugin();
        }
    }
    bench::Samples curlWide;
    runCurl(curlDefault, curlWide);
    std::filesystem::remove_all(dir);

    std::printf("avatars of %d contacts, %d ms per request, 2 hosts:\n", kContacts, kDelayMs);
    bench::print("\"Pobierz avatary\"", plugin);
    bench::print("curl --parallel --parallel-max 6", curl);
    bench::print("curl --parallel (50 at once; information)", curlWide);
    ok &= bench::check("download / curl --parallel-max 6", bench::ratios(plugin, curl), 2.0);
    std::printf("  %-44s %10.3f (information)\n", "download / curl --parallel (50)",
                plugin.median() / curlWide.median());
    ok &= bench::checkCount("connections per host per download (most)",
                            static_cast<double>(mostConnections), kConnectionsPerHost);
    return bench::verdict(ok);
}
