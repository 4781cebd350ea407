// The contact list stored on the server: its zlib codec, and the three actions and the
// reply handler against the simulated login server with a logged-in session.
#include "contacts/server_list.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "contactbook_documents.h"
#include "contacts/contactbook_host.h"
#include "contacts/list_codec.h"
#include "host/columns.h"
#include "host/host.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "protocol/protocol.h"
#include "sim/host/sim_host.h"
#include "sim/network/connected.h"
#include "sim/network/login_server.h"

using plover::sim::SimHost;

namespace {

std::string errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no error";
}

std::string zlibStream(const std::string& text, int level = Z_DEFAULT_COMPRESSION) {
    std::string out(compressBound(text.size()), '\0');
    uLongf n = out.size();
    compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(text.data()),
              text.size(), level);
    out.resize(n);
    return out;
}

// --- The codec --------------------------------------------------------------------------

TEST(ListCodec, CompressesAndInflatesBack) {
    for (const std::string& text : {std::string(), std::string("x"), std::string(100000, 'a'),
                                    std::string("<ContactBook>\xC5\x81</ContactBook>")}) {
        const std::string packed = compressList(text.data(), text.size());
        EXPECT_EQ(inflateList(packed.data(), packed.size()), text) << text.size();
    }
    // An empty list is the 8-byte stream the server keeps for an empty export.
    EXPECT_EQ(compressList("", 0).size(), 8u);
    // The stream stored by a delete is a single blank.
    EXPECT_EQ(inflateList(reinterpret_cast<const char*>(kEmptyStoredList), 9), " ");
}

TEST(ListCodec, InflatesFarBeyondTenTimesItsSizeUpToTheLimit) {
    const std::string text(3u << 20, '<');  // compresses about a thousand to one
    const std::string packed = zlibStream(text);
    ASSERT_LT(packed.size() * 100, text.size());
    EXPECT_EQ(inflateList(packed.data(), packed.size()).size(), text.size());
    // Exactly the limit is accepted; one byte more is not.
    EXPECT_EQ(inflateList(packed.data(), packed.size(), text.size()).size(), text.size());
    EXPECT_EQ(errorOf([&] { inflateList(packed.data(), packed.size(), text.size() - 1); }),
              "There was not enough room in the output buffer");
    // The default limit holds against a stream that inflates without end in sight.
    const std::string bomb = zlibStream(std::string(kListLimit + 1, ' '), 9);
    EXPECT_EQ(errorOf([&] { inflateList(bomb.data(), bomb.size()); }),
              "There was not enough room in the output buffer");
}

TEST(ListCodec, DamagedStreamsAreCorrupted) {
    const std::string good = zlibStream(std::string(5000, 'q') + "tail");
    std::string flipped = good;
    flipped[flipped.size() - 1] ^= 0x55;  // the checksum no longer matches
    std::string withDictionary(64, '\0');
    {
        z_stream z{};
        deflateInit(&z, 6);
        deflateSetDictionary(&z, reinterpret_cast<const Bytef*>("dict"), 4);
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>("dict dict"));
        z.avail_in = 9;
        z.next_out = reinterpret_cast<Bytef*>(withDictionary.data());
        z.avail_out = 64;
        deflate(&z, Z_FINISH);
        withDictionary.resize(z.total_out);
        deflateEnd(&z);
    }
    const std::vector<std::string> cases = {
        "",      "not zlib at all", good.substr(0, good.size() / 2), good.substr(0, 2),
        flipped, withDictionary,
    };
    for (const auto& c : cases) {
        EXPECT_EQ(errorOf([&] { inflateList(c.data(), c.size()); }),
                  "The input data was corrupted.")
            << c.size();
    }
    // Bytes after the end of the stream are not looked at.
    const std::string trailed = good + "garbage";
    EXPECT_EQ(inflateList(trailed.data(), trailed.size()).size(), 5004u);
}

// --- The actions against the simulated server -----------------------------------------

constexpr uint32_t kUser = 4000;

// A simulated host with an inert plug-in copy whose HostControl the test uses directly.
struct TestHost {
    SimHost sim;
    Host host;

    TestHost() {
        host.setControl(sim.startInertCopy());
        sim.clearLog();
    }
    int32_t add(const std::string& uid, const std::string& display) {
        const int32_t row = sim.addContact(uid, 10, display);
        for (uint32_t column : {6, 7, 9, 10, 11, 13, 21, 26, 36, 38})
            sim.setContactText(row, column, "");
        return row;
    }
    std::string text(int32_t row, uint32_t column) const {
        const auto c = sim.contact(row);
        if (!c) return "<no row>";
        const auto cell = c->cells.find(column);
        return cell == c->cells.end() ? "<no cell>" : cell->second.text;
    }
    std::vector<std::string> shown() const {
        std::vector<std::string> out;
        for (const auto& e : sim.log()) {
            if (e.name == "HM_SHOW_INFO") out.push_back(e.text("text"));
        }
        return out;
    }
};

class ServerListTest : public ::testing::Test {
  protected:
    void SetUp() override {
        gg_settings_reset();
        ASSERT_TRUE(server_.start());
        server_.addAccount(kUser, "haslo");
        gg_login_params p{};
        p.uin = kUser;
        p.password = "haslo";
        p.status = GG_STATUS_AVAIL;
        p.server_addr = plover::net::kLoopback;
        p.server_port = server_.port();
        session_ = gg_login(&p);
        ASSERT_TRUE(session_) << "errno " << errno;
        plover::net::setReceiveTimeout(session_->fd, 5000);
    }
    void TearDown() override {
        if (session_) {
            gg_logoff(session_);
            gg_free_session(session_);
        }
        server_.stop();
        gg_settings_reset();
    }

    ServerList makeList(TestHost& t, ServerListLimits limits = {}) {
        return ServerList(
            t.host,
            [this](const std::function<void(gg_session&)>& fn) {
                if (!online_) return false;
                fn(*session_);
                return true;
            },
            limits);
    }

    // Reads the session's events up to the next user-list reply and hands it over, as
    // the session thread does. False when the connection ended first.
    bool deliverReply(ServerList& list) {
        for (int i = 0; i < 20; ++i) {
            std::unique_ptr<gg_event, void (*)(gg_event*)> e(gg_watch_fd(session_), &gg_event_free);
            if (!e) return false;
            if (e->type != GG_EVENT_USERLIST) continue;
            list.onUserListReply(e->event.userlist.type, e->event.userlist.reply,
                                 e->event.userlist.length);
            return true;
        }
        return false;
    }

    plover::sim::LoginServer server_;
    plover::sim::ConnectedState state_{server_};
    gg_session* session_ = nullptr;
    bool online_ = true;
};

TEST_F(ServerListTest, ExportThenFetchIntoAnotherHostInSeveralParts) {
    TestHost a;
    a.sim.setConfigText(17, "\nZnajomi\nPraca\n");
    for (int i = 0; i < 300; ++i) {
        const int32_t row = a.add(std::to_string(100000 + i), "Kontakt " + std::to_string(i));
        a.sim.setContactText(row, 13, "Warszawa");
        a.sim.setContactText(row, 38, toHost("mazowieckie"));
        a.sim.setContactText(row, 21, i % 2 ? "Znajomi" : "Praca");
        a.sim.setContactText(row, 11, "kontakt" + std::to_string(i) + "@poczta.example");
    }
    ServerList exporter = makeList(a);
    exporter.exportListToServer();
    EXPECT_EQ(a.shown(), std::vector<std::string>{"Kontakty wyeksportowano"});
    ASSERT_TRUE(deliverReply(exporter));  // the put reply changes nothing
    EXPECT_EQ(a.shown().size(), 1u);

    // What the server keeps is the host's ContactBook text (its identifiers are random),
    // compressed far better than ten to one.
    const std::string stored = state_.userlistOf(kUser);
    const std::string text = inflateList(stored.data(), stored.size());
    EXPECT_EQ(text.rfind("<ContactBook>", 0), 0u);
    EXPECT_NE(text.find("<GGNumber>100299</GGNumber>"), std::string::npos);
    EXPECT_GT(text.size(), stored.size() * 10);

    TestHost b;
    ServerList importer = makeList(b);
    state_.setUserlistPartSize(stored.size() / 3 + 1);
    importer.requestListFromServer();
    EXPECT_TRUE(importer.fetchInProgress());
    ASSERT_TRUE(deliverReply(importer));
    EXPECT_FALSE(importer.fetchInProgress());
    EXPECT_EQ(b.shown(), std::vector<std::string>{"Kontakty zaimportowano"});
    ASSERT_EQ(b.sim.contactCount(), 301);
    for (int32_t row = 1; row <= 300; ++row) {
        EXPECT_EQ(b.text(row, 0), std::to_string(100000 + row - 1));
        EXPECT_EQ(b.text(row, 8), "Kontakt " + std::to_string(row - 1));
        EXPECT_EQ(b.text(row, 21), row % 2 ? "Praca" : "Znajomi");
        EXPECT_EQ(b.text(row, 11), "kontakt" + std::to_string(row - 1) + "@poczta.example");
    }
}

// "Z serwera" chosen before the answer to "Na serwer" has come: the put reply must not
// use up the fetch, whose list arrives after it.
TEST_F(ServerListTest, AFetchRightAfterAnExportIsImported) {
    TestHost a;
    a.add("555", "Ktoś");
    ServerList list = makeList(a);
    list.exportListToServer();
    list.requestListFromServer();
    ASSERT_TRUE(deliverReply(list));  // the put reply
    ASSERT_TRUE(deliverReply(list));  // the stored list
    EXPECT_FALSE(list.fetchInProgress());
    EXPECT_EQ(a.shown(),
              (std::vector<std::string>{"Kontakty wyeksportowano", "Kontakty zaimportowano"}));
}

TEST_F(ServerListTest, EmptyAndDeletedListsFetchAsBadData) {
    const std::string bad = "Błąd: Niepoprawny format danych";
    TestHost t;
    ServerList list = makeList(t);

    list.exportListToServer();  // no contact of the network: the empty text
    ASSERT_TRUE(deliverReply(list));
    EXPECT_EQ(state_.userlistOf(kUser).size(), 8u);
    list.requestListFromServer();
    ASSERT_TRUE(deliverReply(list));

    list.deleteListFromServer();
    ASSERT_TRUE(deliverReply(list));
    EXPECT_EQ(state_.userlistOf(kUser),
              std::string(reinterpret_cast<const char*>(kEmptyStoredList), 9));
    list.requestListFromServer();
    ASSERT_TRUE(deliverReply(list));

    EXPECT_EQ(t.shown(),
              (std::vector<std::string>{"Kontakty wyeksportowano", bad, "Listę usunięto", bad}));
    EXPECT_EQ(t.sim.contactCount(), 1);
}

TEST_F(ServerListTest, FailuresOfTheStoredListAreShownAndTouchNothing) {
    struct Case {
        std::string stored;
        std::string shown;
    } cases[] = {
        {"this is no zlib stream", "The input data was corrupted."},
        {zlibStream("<ContactBook><Groups><Group><Id>zzz</Id><Name>A</Name></Group></Groups>"
                    "<Contacts></Contacts></ContactBook>"),
         "failed to extract valid uuid from stream."},
        {zlibStream(std::string(5000, ' ')), "There was not enough room in the output buffer"},
    };
    for (const auto& c : cases) {
        TestHost t;
        ServerList list = makeList(t, {.bytes = 4096});
        state_.setUserlist(kUser, c.stored);
        list.requestListFromServer();
        ASSERT_TRUE(deliverReply(list));
        EXPECT_EQ(t.shown(), std::vector<std::string>{c.shown});
        EXPECT_EQ(t.sim.contactCount(), 1);
        EXPECT_FALSE(list.fetchInProgress());
    }
}

TEST_F(ServerListTest, PartsBeyondTheLimitEndTheFetch) {
    TestHost t;
    ServerList list = makeList(t, {.bytes = 100});
    list.requestListFromServer();
    list.onUserListReply(GG_USERLIST_GET_MORE_REPLY, std::string(60, 'x').data(), 60);
    EXPECT_TRUE(t.shown().empty());
    list.onUserListReply(GG_USERLIST_GET_MORE_REPLY, std::string(60, 'x').data(), 60);
    EXPECT_EQ(t.shown(),
              std::vector<std::string>{"There was not enough room in the output buffer"});
    EXPECT_FALSE(list.fetchInProgress());
    // The rest of that fetch is dropped.
    const std::string packed = zlibStream("x");
    list.onUserListReply(GG_USERLIST_GET_REPLY, packed.data(), packed.size());
    EXPECT_EQ(t.shown().size(), 1u);
}

TEST_F(ServerListTest, RepliesOutsideAFetchAreDropped) {
    TestHost t;
    t.add("555", "Ktoś");
    ServerList list = makeList(t);
    const std::string packed =
        compressList(contactBookText(t.host, 10).data(), contactBookText(t.host, 10).size());
    // A reply that nobody asked for, and put replies with and without data.
    list.onUserListReply(GG_USERLIST_GET_REPLY, packed.data(), packed.size());
    list.onUserListReply(GG_USERLIST_PUT_REPLY, nullptr, 0);
    list.onUserListReply(GG_USERLIST_PUT_REPLY, packed.data(), packed.size());
    list.onUserListTooLong(GG_USERLIST_GET_REPLY);  // a list too long that nobody asked for
    EXPECT_TRUE(t.shown().empty());

    // A final part without data ends the fetch: nothing is stored for the account. What
    // came before the end of a session is not carried into the next fetch, and the user
    // hears that the fetch ended with the session.
    list.requestListFromServer();
    ASSERT_TRUE(deliverReply(list));  // nothing stored: one empty final part
    EXPECT_FALSE(list.fetchInProgress());
    list.requestListFromServer();
    list.onUserListReply(GG_USERLIST_GET_MORE_REPLY, "junk", 4);
    list.sessionEnded();  // the connection went away mid-fetch
    list.onUserListReply(GG_USERLIST_GET_REPLY, packed.data(), packed.size());
    list.sessionEnded();  // no fetch waits: nothing more to say
    EXPECT_EQ(t.shown(),
              (std::vector<std::string>{
                  "Na serwerze nie ma zapisanej listy kontaktów.",
                  "Kontaktów nie zaimportowano: połączenie z serwerem zostało przerwane."}));

    list.requestListFromServer();
    list.onUserListReply(GG_USERLIST_GET_REPLY, packed.data(), packed.size());
    EXPECT_EQ(t.shown().back(), "Kontakty zaimportowano");
}

// A fetch the server leaves unanswered ends at its limit, once, with a notice.
TEST_F(ServerListTest, AFetchLeftUnansweredEndsAtItsLimit) {
    TestHost t;
    ServerList list = makeList(t);
    list.requestListFromServer();
    const int64_t asked = plover::platform::monotonicMs();
    list.ageFetch(asked + ServerList::kFetchWaitMs - 1000);
    EXPECT_TRUE(list.fetchInProgress());
    EXPECT_TRUE(t.shown().empty());
    list.ageFetch(asked + ServerList::kFetchWaitMs);
    list.ageFetch(asked + 2 * ServerList::kFetchWaitMs);
    EXPECT_FALSE(list.fetchInProgress());
    EXPECT_EQ(t.shown(),
              std::vector<std::string>{
                  "Kontaktów nie zaimportowano: serwer nie przysłał listy w ciągu 60 s."});
}

// The list travels in one packet, which the framing caps: a list whose compressed text does
// not fit is not sent (a server would drop the connection on it) and the user is told.
TEST_F(ServerListTest, AListTooLargeForOnePacketIsNotSent) {
    TestHost t;
    uint32_t seed = 12345;
    for (int i = 0; i < 4000; ++i) {
        std::string name;
        for (int k = 0; k < 12; ++k) {
            seed = seed * 1103515245u + 12345u;
            name += static_cast<char>('a' + (seed >> 16) % 26);
        }
        t.add(std::to_string(100000 + i * 7919 % 900000), name);
    }
    ServerList list = makeList(t);
    const size_t before = server_.frames().size();
    list.exportListToServer();
    ASSERT_EQ(t.shown().size(), 1u);
    EXPECT_EQ(t.shown()[0].rfind("Kontaktów nie wyeksportowano: spakowana lista ma ", 0), 0u)
        << t.shown()[0];
    EXPECT_NE(t.shown()[0].find(" KB, a na serwerze mieści się najwyżej 64 KB."),
              std::string::npos);
    // Nothing went out, and the session goes on.
    ASSERT_EQ(gg_ping(session_), 0);
    ASSERT_TRUE(server_.waitForFrames(before + 1, 5000));
    EXPECT_EQ(server_.frames().size(), before + 1);
}

// The messages follow a request that went out: a session that is logged in but whose
// connection takes nothing more shows why nothing was done.
TEST_F(ServerListTest, ASendThatFailsSaysSo) {
    TestHost t;
    t.add("777", "Ktoś");
    ServerList list = makeList(t);
    ASSERT_EQ(plover::net::shutdownSend(session_->fd), 0);
    list.exportListToServer();
    list.deleteListFromServer();
    list.requestListFromServer();
    EXPECT_FALSE(list.fetchInProgress());
    EXPECT_EQ(t.shown(),
              (std::vector<std::string>{
                  "Kontaktów nie wyeksportowano: połączenie z serwerem zostało przerwane.",
                  "Listy nie usunięto: połączenie z serwerem zostało przerwane.",
                  "Kontaktów nie zaimportowano: połączenie z serwerem zostało przerwane."}));
}

// A fetch starts from no parts, and only its final part ends it: a second "Z serwera"
// during a fetch in several parts is not mixed with the first one's parts, and an empty
// part in the middle is only a part.
TEST_F(ServerListTest, AFetchIsItsOwnPartsUpToItsFinalOne) {
    TestHost t;
    t.add("555", "Ktoś");
    ServerList list = makeList(t);
    const std::string text = contactBookText(t.host, 10);
    const std::string packed = compressList(text.data(), text.size());
    const size_t half = packed.size() / 2;

    list.requestListFromServer();
    list.onUserListReply(GG_USERLIST_GET_MORE_REPLY, packed.data(), half);
    list.requestListFromServer();  // again, before the first fetch has ended
    list.onUserListReply(GG_USERLIST_GET_MORE_REPLY, packed.data(), half);
    list.onUserListReply(GG_USERLIST_GET_MORE_REPLY, nullptr, 0);
    EXPECT_TRUE(list.fetchInProgress());
    list.onUserListReply(GG_USERLIST_GET_MORE_REPLY, "", 0);
    EXPECT_TRUE(list.fetchInProgress());
    list.onUserListReply(GG_USERLIST_GET_REPLY, packed.data() + half, packed.size() - half);
    EXPECT_FALSE(list.fetchInProgress());
    EXPECT_EQ(t.shown(), std::vector<std::string>{"Kontakty zaimportowano"});
}

// A list may bring at most so many contacts and groups; one beyond is refused whole, the
// host untouched, and the user told why. The counts hold also for contacts the reader
// finds only by joining the text around a contact it cut out ("<Con" + "tact>").
TEST_F(ServerListTest, ListsBeyondTheirLimitsAreRefusedWithTheHostUntouched) {
    using docs::book;
    using docs::contact;
    using docs::group;
    const std::string three = contact("1") + contact("2") + contact("3");
    const std::string groups = group(docs::kIdA, "A") + group(docs::kIdB, "B");
    const std::string joined = "<Con<Con<Con" + contact("1") + "tact>" + contact("2").substr(9) +
                               "tact>" + contact("3").substr(9) + "tact>" + contact("4").substr(9);
    ASSERT_EQ(joined.find("<Contact"), joined.rfind("<Contact")) << "one literal start tag";
    // Items beyond the limits are refused before they are read: these would not parse.
    auto malformed = [](std::string item) {
        return item.replace(item.find(docs::kIdA), docs::kIdA.size(), "zzz");
    };
    const std::string tooManyContacts =
        "Lista kontaktów na serwerze ma więcej niż 3 kontaktów: nie zaimportowano jej.";
    const std::string tooManyGroups =
        "Lista kontaktów na serwerze ma więcej niż 2 grup: nie zaimportowano jej.";
    struct Case {
        const char* what;
        std::string text;
        std::string shown;
        int32_t rows;  // after the import, the user's own row included
    } cases[] = {
        {"at the limits", book(groups, three), "Kontakty zaimportowano", 4},
        {"one contact more", book(groups, three + malformed(contact("4"))), tooManyContacts, 1},
        {"one group more", book(groups + malformed(group(docs::kIdA, "C")), three), tooManyGroups,
         1},
        {"contacts made by joins", book(groups, joined), tooManyContacts, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestHost t;
        ServerList list = makeList(t, {.contacts = 3, .groups = 2});
        list.requestListFromServer();
        const std::string packed = zlibStream(c.text);
        list.onUserListReply(GG_USERLIST_GET_REPLY, packed.data(), packed.size());
        EXPECT_EQ(t.shown(), std::vector<std::string>{c.shown});
        EXPECT_EQ(t.sim.contactCount(), c.rows);
        EXPECT_FALSE(list.fetchInProgress());
    }
    // By default 50,000 contacts: a list of minimal ones beyond that is refused unread.
    TestHost t;
    ServerList list = makeList(t);
    std::string many;
    for (int i = 0; i <= 50000; ++i) many += contact(std::to_string(1000 + i));
    const std::string packed = zlibStream(book(groups, many));
    list.requestListFromServer();
    list.onUserListReply(GG_USERLIST_GET_REPLY, packed.data(), packed.size());
    EXPECT_EQ(t.shown(), std::vector<std::string>{"Lista kontaktów na serwerze ma więcej niż "
                                                  "50000 kontaktów: nie zaimportowano jej."});
    EXPECT_EQ(t.sim.contactCount(), 1);
}

TEST_F(ServerListTest, NotLoggedInSendsNothingAndSaysSo) {
    TestHost t;
    t.add("777", "Ktoś");
    ServerList list = makeList(t);
    online_ = false;
    const size_t before = server_.frames().size();
    list.exportListToServer();
    list.requestListFromServer();
    list.deleteListFromServer();
    EXPECT_FALSE(list.fetchInProgress());
    EXPECT_EQ(t.shown(),
              (std::vector<std::string>{"Kontaktów nie wyeksportowano: brak połączenia z serwerem.",
                                        "Kontaktów nie zaimportowano: brak połączenia z serwerem.",
                                        "Listy nie usunięto: brak połączenia z serwerem."}));
    // The session is still usable and the server got nothing from the three actions.
    ASSERT_EQ(gg_ping(session_), 0);
    ASSERT_TRUE(server_.waitForFrames(before + 1, 5000));
    EXPECT_EQ(server_.frames().size(), before + 1);
    EXPECT_EQ(state_.userlistOf(kUser), "");
}

}  // namespace
