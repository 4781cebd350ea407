// The transfer manager against a simulated host: the texts of sizes and times, the rows of
// the window, the history entry, the questions and notices of an offer, and what goes back
// to the peer.
#include <cstring>

#include "host/columns.h"
#include "host/host.h"
#include "platform/clock.h"
#include "sim/host/sim_host.h"
#include "transfer/format.h"
#include "transfer/history.h"
#include "transfer/packets.h"
#include "transfer/transfer_manager.h"
#include "transfer_fixture.h"

namespace plover::test {
namespace {

using transfer::formatDuration;
using transfer::formatSize;
using transfer::TransferManager;

// The unit is chosen from the byte count before rounding, so a value just below a limit keeps the
// smaller unit: 0xFFFFF is 1048575 bytes, 1023.999 KB, and prints as "1024.00 KB", while one byte
// more gives "1.00 MB".
TEST(TransferTexts, SizesAndDurations) {
    const std::pair<uint32_t, const char*> sizes[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.00 KB"},
        {1536, "1.50 KB"},
        {0xFFFFF, "1024.00 KB"},
        {1048576, "1.00 MB"},
        {0x3FFFFFFF, "1024.00 MB"},
        {1073741824, "1.00 GB"},
        {0x7FFFFFFF, "2.00 GB"},
        // Files up to 4 GB travel: sizes past 2^31 are no negative numbers of bytes.
        {0x80000000u, "2.00 GB"},
        {0xC0000000u, "3.00 GB"},
        {0xFFFFFFFFu, "4.00 GB"},
    };
    for (const auto& [bytes, text] : sizes) EXPECT_EQ(formatSize(bytes), text) << bytes;
    // Hours have no upper limit and do not roll over into days: 360000 / 3600 gives "100:00:00".
    // 3725 splits into 1 * 3600 + 2 * 60 + 5.
    const std::pair<int64_t, const char*> durations[] = {
        {0, "00:00:00"},
        {59, "00:00:59"},
        {3725, "01:02:05"},
        {360000, "100:00:00"},
    };
    for (const auto& [seconds, text] : durations) {
        EXPECT_EQ(formatDuration(seconds), text) << seconds;
    }
}

TEST(TransferTexts, SafeFileNames) {
    // What follows the last slash or backslash is kept, then reserved and control characters and
    // trailing dots and spaces each become "_", so "end. " gives "end__". A name left empty, as
    // from "dir/", becomes "_". The literal with \x7f is split in two because the hex escape would
    // otherwise take in the "b". Device names match in either case, but COM0 and LPT10 are
    // ordinary names.
    const std::pair<const char*, const char*> names[] = {
        {"plik.txt", "plik.txt"},
        {"..\\..\\win.ini", "win.ini"},
        {"a/b/c.bin", "c.bin"},
        {"a:b*c?.txt", "a_b_c_.txt"},
        {"x\x01y", "x_y"},
        {"..", "__"},
        {"", "_"},
        {"dir/", "_"},
        {"end. ", "end__"},
        {"a\x7f"
         "b",
         "a_b"},
        // Device names open the device on Windows, with an extension too.
        {"CON", "_CON"},
        {"nul.txt", "_nul.txt"},
        {"Com9.bin", "_Com9.bin"},
        {"lpt1", "_lpt1"},
        {"aux .log", "_aux .log"},
        {"COM0", "COM0"},
        {"CONSOLE.txt", "CONSOLE.txt"},
        {"LPT10", "LPT10"},
    };
    for (const auto& [offered, safe] : names) {
        EXPECT_EQ(transfer::safeFileName(offered), safe) << offered;
    }
}

// A simulated host with an inert copy whose HostControl the manager uses.
class ManagerTest : public ::testing::Test {
  protected:
    // The columns, their values, the contact and the UI are set up before the manager is built, so
    // its constructor already finds them.
    void SetUp() override {
        host_.setControl(sim_.startInertCopy());
        sim_.defineColumn(TABLE_CONFIG, host_.column(col::FILES_ON), "GG/slot0/filesOn", false);
        sim_.defineColumn(TABLE_CONFIG, host_.column(col::DCC_IP), "GG/slot0/dccIp", true);
        sim_.defineColumn(TABLE_CONFIG, host_.column(col::DCC_START_PORT), "GG/slot0/dccStartPort",
                          false);
        sim_.setConfigInt(host_.column(col::FILES_ON), 1);
        sim_.setConfigText(host_.column(col::DCC_IP), "");
        peerRow_ = sim_.addContact(std::to_string(kSender), NET_GG, "Ala");
        sim_.setContactText(peerRow_, contactcol::DISPLAY, "Ala");
        platform::setUi(&ui_);
        // The manager reaches the session through this accessor alone. The callback runs under
        // sessionMutex_, so logIn() cannot take the session away in the middle of a call. The
        // mutex is not recursive: a callback must not call logIn(). False means that nobody is
        // logged in and fn did not run.
        manager_ = std::make_unique<TransferManager>(host_, [this](const auto& fn) {
            std::lock_guard lock(sessionMutex_);
            if (!session_) return false;
            fn(*session_);
            return true;
        });
        // The cast holds because the headless UI was installed before the manager made its window.
        // The fatal assertion keeps the test bodies from running with a null window_.
        window_ = dynamic_cast<platform::HeadlessListWindow*>(&manager_->window());
        ASSERT_TRUE(window_);
        // Drops what the setup logged, so that waits on the log see what the test itself causes.
        sim_.clearLog();
    }
    void TearDown() override {
        // The manager goes first, while the UI that its window came from is still installed.
        manager_.reset();
        platform::setUi(nullptr);
    }
    // Waits (bounded) for what a worker of the manager does.
    static bool eventually(const std::function<bool()>& done, int timeoutMs = 3000) {
        // The condition is tested before the deadline, so one that already holds returns without
        // sleeping and even a zero timeout tests it once.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    sim::SimHost sim_;
    Host host_;
    platform::HeadlessUi ui_;
    int32_t peerRow_ = 0;
    std::mutex sessionMutex_;
    gg_session* session_ = nullptr;  // under sessionMutex_: the manager's logged-in session
    // Declared after the host, the UI and the session mutex it refers to, so it is destroyed
    // before them.
    std::unique_ptr<TransferManager> manager_;
    // Borrowed from manager_ and valid only as long as it lives.
    platform::HeadlessListWindow* window_ = nullptr;
};

TEST_F(ManagerTest, WindowHasItsTitleToolbarAndColumns) {
    const auto& layout = window_->layout();
    EXPECT_EQ(layout.className, "TransferWindow");
    EXPECT_EQ(layout.title, "Transfery");
    EXPECT_EQ(layout.toolbarClass, "TransferToolbar");
    EXPECT_EQ(layout.listClass, "TransferList");
    EXPECT_EQ(layout.width, 650);
    EXPECT_EQ(layout.height, 400);
    ASSERT_EQ(layout.buttons.size(), 2u);
    EXPECT_EQ(layout.buttons[0].text, "Wyczyść");
    EXPECT_EQ(layout.buttons[0].command, 0);
    EXPECT_EQ(layout.buttons[1].text, "Anuluj");
    EXPECT_EQ(layout.buttons[1].command, 1);
    // The order here is the order of the cells in rows(), which the other tests index by number.
    // The widths add up to the window's 650: 100 + 200 + 50 + 4 * 75.
    const std::vector<std::pair<std::string, int>> expected = {
        {"Postęp", 100},  {"Nazwa pliku", 200}, {"Od/do", 50},    {"Rozmiar", 75},
        {"Prędkość", 75}, {"Minęło", 75},       {"Pozostało", 75}};
    ASSERT_EQ(layout.columns.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(layout.columns[i].text, expected[i].first);
        EXPECT_EQ(layout.columns[i].width, expected[i].second);
    }
    // Building the manager creates the window hidden; showWindow() reveals it.
    EXPECT_FALSE(window_->visible());
    manager_->showWindow();
    EXPECT_TRUE(window_->visible());
}

TEST_F(ManagerTest, RowsShowProgressSpeedAndTimes) {
    // Installed before the rows are added, because elapsed time counts from there. Time then moves
    // by advanceMs() alone, which makes the exact speeds and times below possible.
    platform::FakeClock clock;
    platform::ScopedClock scoped(clock);
    manager_->addTransferRow("a.bin", 1, "Ala", kSender, 4096, true);
    manager_->addTransferRow("b.bin", 2, "Ala", kSender, 10, false);
    EXPECT_EQ(manager_->rows()[0],
              (std::vector<std::string>{"Zaakceptowano", "a.bin", "Ala", "4.00 KB", "", "", ""}));
    EXPECT_EQ(manager_->rows()[1][0], "Zaakceptowano");
    clock.advanceMs(2000);
    manager_->updateTransferRow(1, 1024);
    // 1 KB in 2 s: 0.50 KB/s, 3 KB left take 6 s.
    EXPECT_EQ(manager_->rows()[0], (std::vector<std::string>{"25.00%", "a.bin", "Ala", "4.00 KB",
                                                             "0.50 KB/s", "00:00:02", "00:00:06"}));
    // At 1024 of 4096 bytes the transfer is unfinished, so nothing is recorded yet.
    EXPECT_TRUE(sim_.history().empty());
    clock.advanceMs(2000);
    // Speed is the average since the start, not the rate of the last step: 4 KB in 4 s is 1.00
    // KB/s, although the last 3 KB took 2 s.
    manager_->updateTransferRow(1, 4096);
    EXPECT_EQ(manager_->rows()[0][0], "Zakończono");
    EXPECT_EQ(manager_->rows()[0][4], "1.00 KB/s");
    EXPECT_EQ(manager_->rows()[0][6], "00:00:00");
    manager_->updateTransferRow(1, 4096);
    EXPECT_EQ(sim_.history().size(), 1u);  // once, when done first reaches the size
    // Updates find their row by the transfer's id, so the row of id 2 has not moved.
    EXPECT_EQ(manager_->rows()[1][0], "Zaakceptowano");
}

TEST_F(ManagerTest, EmptyFileFinishesAtItsFirstUpdateWithOneHistoryEntry) {
    platform::FakeClock clock;
    platform::ScopedClock scoped(clock);
    manager_->addTransferRow("zero", 7, "Ala", kSender, 0, true);
    // Done equals the size at 0 of 0 bytes, so this first update is also the finishing one. No
    // percentage or speed may be computed by dividing by the zero size or the zero elapsed time.
    manager_->updateTransferRow(7, 0);
    EXPECT_EQ(manager_->rows()[0][0], "Zakończono");
    // Finished in the same second: the row, the speed and the history entry use one second
    // (the speed is never 0), so the row shows what the history records.
    EXPECT_EQ(manager_->rows()[0][5], "00:00:01");
    EXPECT_EQ(manager_->rows()[0][4], "1.00 KB/s");
    ASSERT_EQ(sim_.history().size(), 1u);
    // The history body is in the host's encoding, so the Polish text is converted before the
    // search.
    EXPECT_NE(sim_.history()[0].message.body.find(toHost("Czas przesyłania: 00:00:01")),
              std::string::npos);
}

TEST_F(ManagerTest, ProgressIsShownAtMostTenTimesASecondButAlwaysAtTheEnd) {
    platform::FakeClock clock;
    platform::ScopedClock scoped(clock);
    manager_->addTransferRow("f", 3, "Ala", kSender, 100 * 1024, true);
    // Counted after the row is added, so the difference below covers the updates alone.
    const uint64_t before = window_->changes();
    for (uint32_t done = 1024; done < 100 * 1024; done += 1024) {
        manager_->updateTransferRow(3, done);
        clock.advanceMs(1);
    }
    // 99 pieces within 99 ms: the first shows, the others wait.
    EXPECT_EQ(window_->changes() - before, 4u);
    // The row still shows the first piece, 1 of 100 KB, although 99 KB have been reported.
    EXPECT_EQ(manager_->rows()[0][0], "1.00%");
    // The clock stands at 99 ms, still within the tenth of a second since the shown update. The
    // finishing update must pass the limit, as no later one would correct the row.
    manager_->updateTransferRow(3, 100 * 1024);
    EXPECT_EQ(manager_->rows()[0][0], "Zakończono");
    EXPECT_EQ(sim_.history().size(), 1u);
}

TEST_F(ManagerTest, ClearingDuringATransferRemovesItsRowForGood) {
    manager_->addTransferRow("f", 3, "Ala", kSender, 2048, true);
    // Command 0 is the "Wyczyść" button. It drops the manager's entries along with the rows of the
    // window, even for a transfer still running.
    ASSERT_TRUE(window_->press(0));
    EXPECT_EQ(window_->rowCount(), 0);
    EXPECT_EQ(manager_->entryCount(), 0u);
    // The worker of a cleared transfer may go on reporting. This update reaches the full size, yet
    // it neither brings the row back nor writes a history entry.
    manager_->updateTransferRow(3, 2048);
    EXPECT_EQ(window_->rowCount(), 0);
    EXPECT_TRUE(sim_.history().empty());
    // A new transfer takes the first row again.
    manager_->addTransferRow("g", 4, "Ala", kSender, 1, true);
    EXPECT_EQ(manager_->rows()[0][1], "g");
}

TEST_F(ManagerTest, TransferThatEndsBeforeItsRowShowsItOnceTheRowComes) {
    // An outgoing transfer may finish before its acceptance has been handled.
    manager_->updateTransferRow(5, 3000);
    EXPECT_EQ(window_->rowCount(), 0);
    manager_->addTransferRow("szybki.bin", 5, "Ala", kSender, 3000, false);
    EXPECT_EQ(manager_->rows()[0][0], "Zakończono");
    EXPECT_EQ(sim_.history().size(), 1u);
    // The opposite order: the row exists, is cleared, and then the final update comes. The history
    // count stays at the one entry of the first transfer.
    manager_->addTransferRow("zerwany.bin", 6, "Ala", kSender, 3000, false);
    ASSERT_TRUE(window_->press(0));
    manager_->updateTransferRow(6, 3000);  // cleared: nothing comes back
    EXPECT_EQ(window_->rowCount(), 0);
    EXPECT_EQ(sim_.history().size(), 1u);
}

TEST_F(ManagerTest, HistoryEntryDescribesTheFile) {
    // The arguments after the name are the size, the seconds, whether the file came in, and the
    // speed in KB/s. The text uses the speed as given.
    EXPECT_EQ(transfer::transferHistoryText("plik.txt", 2048, 2, true, 1.0),
              toHost("Plik (przychodzący): plik.txt\r\nRozmiar: 2.00 KB\r\nCzas przesyłania: "
                     "00:00:02\r\nŚrednia prędkość: 1.00 KB/s"));
    transfer::addTransferToHistory(host_, "plik.txt", kSender, 2048, 2, true, 1.0);
    // 999999 was never added as a contact, unlike kSender, which SetUp() added.
    transfer::addTransferToHistory(host_, "out.txt", 999999, 10, 1, false, 1.0);
    const auto history = sim_.history();
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0].folder, "Transfery\\GG");
    EXPECT_EQ(history[0].contact, static_cast<uint32_t>(peerRow_));
    EXPECT_EQ(history[0].message.net, 10u);
    EXPECT_EQ(history[0].message.type, 1u);
    EXPECT_EQ(history[0].message.flags, 128u);
    // The direction decides which side is filled: an incoming file has the peer in "from" and
    // leaves "to" empty, an outgoing one the reverse.
    EXPECT_EQ(history[0].message.from, std::to_string(kSender));
    EXPECT_EQ(history[0].message.to, "");
    // rfind() with position 0 can match only at the start, so comparing with 0 checks the prefix.
    EXPECT_EQ(history[0].message.body.rfind(toHost("Plik (przychodzący): plik.txt\r\n"), 0), 0u);
    // A number the host does not know still gets its entry, sent to it.
    EXPECT_EQ(history[1].message.to, "999999");
    EXPECT_EQ(history[1].message.from, "");
    EXPECT_EQ(history[1].message.body.rfind(toHost("Plik (wysłany): out.txt"), 0), 0u);
    EXPECT_TRUE(sim_.waitFor("HM_LOG", "Dodaje transfer do historii", 1000));
}

TEST_F(ManagerTest, RefusalsAreShownWithTheirReason) {
    // Reasons 4 and 9 share the text for an unknown reason, while 6 has its own: the texts do not
    // follow an unbroken range of numbers.
    const std::pair<uint32_t, const char*> reasons[] = {
        {1, "Kontakt otrzymuje już inny plik i nie może odebrać kolejnego"},
        {2, "Kontakt odrzucił Twój plik"},
        {3, "Kontakt jest ukryty i nie możesz mu wysyłać plików"},
        {4, "Nieznany powód odrzucenia połączenia"},
        {6, "Kontakt posiada inną wersję klienta i nie możesz mu wysyłać plików"},
        {9, "Nieznany powód odrzucenia połączenia"},
    };
    for (const auto& [reason, text] : reasons) {
        gg_event e{};
        e.type = GG_EVENT_DCC7_REJECT;
        e.event.dcc7_reject.reason = reason;
        // Taken before the event, so the wait below skips the notices of earlier rounds and cannot
        // match one of them.
        const size_t from = sim_.logSize();
        manager_->onEvent(e);
        auto notice = sim_.waitFor("HM_NOTIFY", "", 1000, from);
        ASSERT_TRUE(notice) << reason;
        EXPECT_TRUE(notice->mentions(text)) << reason << ": " << notice->describe();
    }
    // A refusal produces a notice alone; no transfer row is added for it.
    EXPECT_EQ(window_->rowCount(), 0);
}

// Offers reach the manager through a session whose server end is the test's socket.
class OfferTest : public ManagerTest {
  protected:
    void SetUp() override {
        ManagerTest::SetUp();
        // These settings are global to the process, so they are reset here and again in TearDown()
        // to keep tests from affecting one another.
        gg_dcc8_settings_reset();
        gg_relay_host = "";
        gg_dcc8_listen_address = net::kLoopback;
        owned_ = gg_session_new();
        // The session writes to pair[0] and the test reads the frames from pair[1], so no real
        // server is needed.
        int pair[2];
        ASSERT_EQ(net::socketPair(pair), 0);
        owned_->fd = pair[0];
        owned_->state = GG_STATE_CONNECTED;
        owned_->uin = kReceiver;
        owned_->dcc8_release = &gg_dcc8_release_abandoned;
        server_ = pair[1];
        // A frame that never comes fails the test after 2 s instead of blocking it.
        net::setReceiveTimeout(server_, 2000);
        logIn(true);
        dir_ = platform::makeTempDirectory("plover-offer");
    }
    void TearDown() override {
        // The order matters: the workers use the session, so they are stopped first. Logging out
        // then cuts the manager off from the session, the manager is destroyed, and only after
        // that is the session freed.
        manager_->stopTransfers(5000);
        logIn(false);
        ManagerTest::TearDown();
        gg_free_session(owned_);
        net::closeSocket(server_);
        platform::removeTree(dir_);
        gg_dcc8_settings_reset();
    }
    // The session's current record, read as the transfer code reads it.
    gg_dcc8* current() {
        std::lock_guard lock(owned_->dcc8_lock);
        return owned_->dcc8;
    }
    void logIn(bool in) {
        // The same mutex guards the manager's accessor, so this waits for a callback in progress
        // before the session changes.
        std::lock_guard lock(sessionMutex_);
        session_ = in ? owned_ : nullptr;
    }
    // Hands the manager the event of an offer.
    void offer(const char* name, uint64_t size = 5) {
        // The packet passes through the real handler, which makes the record current on the
        // session and fills the event. The id 0x77 is the one the expected accept and reject
        // bodies repeat. A fatal assertion here leaves this helper but not the test that called
        // it.
        const std::string body = encodeDcc7New(0x77, kSender, kReceiver, 4, name, size);
        gg_event e{};
        ASSERT_EQ(gg_dcc8_handle_packet(owned_, GG_DCC7_NEW, body.data(), body.size(), &e), 0);
        ASSERT_EQ(e.type, GG_EVENT_DCC7_NEW);
        manager_->onEvent(e);
    }
    // The frames the session sent (until a short silence).
    std::vector<sim::Frame> sent() {
        std::vector<sim::Frame> frames;
        sim::Connection c(server_);
        // The answer comes from a worker: the first frame may take a moment.
        if (net::waitReadable(server_, 3000) <= 0) return frames;
        while (net::waitReadable(server_, 200) > 0) {
            sim::Frame f;
            if (!c.recvFrame(&f)) break;
            frames.push_back(f);
        }
        return frames;
    }

    gg_session* owned_ = nullptr;
    int server_ = -1;
    std::string dir_;
};

struct OfferCase {
    // Becomes the last part of the test's name, so it must be unique and made of characters that a
    // test name allows.
    const char* name;
    bool filesOn;
    bool yes;
    int dialog;  // 0 cancelled, 1 a path that can be created, 2 one that cannot
    // The expected outcome: a single refusal frame, or an announced address followed by an
    // acceptance.
    bool accepted;
};

class OfferAnswers : public OfferTest, public ::testing::WithParamInterface<OfferCase> {};

TEST_P(OfferAnswers, AcceptOrRefuseWithReasonTwo) {
    const OfferCase& c = GetParam();
    sim_.setConfigInt(host_.column(col::FILES_ON), c.filesOn ? 1 : 0);
    sim_.setConfigText(host_.column(col::DCC_IP), "127.0.0.1");
    // Queued before the offer, since the question comes from a worker. It is queued even with
    // files switched off, where the checks below show that no question is asked.
    sim_.queueQuestionAnswer(c.yes);
    // The directory "missing" is never created, so creating a file in it fails.
    const std::string path = c.dialog == 2 ? dir_ + "/missing/x" : dir_ + "/saved.txt";
    // With no path queued the dialog ends as if the user had closed it.
    if (c.dialog) ui_.queueAnswer(path);
    // The name holds a parent directory and a forbidden character. The row, the notice, the
    // question and the dialog must all show it as "raport_.txt".
    offer("..\\raport?.txt");
    const auto frames = sent();
    if (c.accepted) {
        // With an address the receiver listens and announces it before it accepts.
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(frames[0].type, GG_DCC7_INFO);
        // The address text starts at byte 16 of the body, and the tenth character is the space
        // that separates it from what follows.
        EXPECT_EQ(frames[0].body.substr(16, 10), "127.0.0.1 ");
        EXPECT_EQ(frames[1].type, GG_DCC7_ACCEPT);
        EXPECT_EQ(frames[1].body, encodeDcc7Accept(kSender, 0x77));
        // The frames may arrive before the worker has added the row, so the row is awaited.
        ASSERT_TRUE(eventually([&] { return window_->rowCount() == 1; }));
        EXPECT_EQ(manager_->rows()[0], (std::vector<std::string>{"Zaakceptowano", "raport_.txt",
                                                                 "Ala", "5 B", "", "", ""}));
        // Held to the end of this branch, because the record is shared with the transfer's own
        // threads.
        std::lock_guard lock(owned_->dcc8_lock);
        ASSERT_TRUE(owned_->dcc8);
        EXPECT_TRUE(owned_->dcc8->file);
        EXPECT_EQ(owned_->dcc8->local_addr, net::kLoopback);
    } else {
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].type, GG_DCC7_REJECT);
        // The four refused cases send the same reason 2, so the peer cannot tell a closed dialog
        // or an unwritable file from a plain "no".
        EXPECT_EQ(frames[0].body, encodeDcc7Reject(kSender, 0x77, 2));
        EXPECT_EQ(window_->rowCount(), 0);
        // The record may still exist when the refusal frame arrives, so its release is awaited.
        EXPECT_TRUE(eventually([&] { return current() == nullptr; }));
    }
    if (!c.filesOn) {
        // The refusal has already been received, so a short wait is enough to show that no
        // question came.
        EXPECT_FALSE(sim_.waitFor("HM_ASK_QUESTION", "", 100));
        return;
    }
    const std::string offerText = "Kontakt Ala próbuje Ci wysłać plik raport_.txt";
    EXPECT_TRUE(sim_.waitFor("HM_NOTIFY", offerText, 1000));
    EXPECT_TRUE(
        sim_.waitFor("HM_ASK_QUESTION", offerText + " (5 B), czy zgadzasz się go przyjąć?", 1000));
    // The save dialog follows the user's consent, even where it is then closed or its path fails;
    // a "no" must open none.
    if (c.yes) {
        ASSERT_EQ(ui_.dialogs().size(), 1u);
        const auto d = ui_.dialogs()[0];
        EXPECT_TRUE(d.save);
        EXPECT_EQ(d.title, "Wybierz plik");
        EXPECT_EQ(d.filterName, "Wszystkie pliki");
        EXPECT_EQ(d.filterPattern, "*.*");
        EXPECT_EQ(d.initialName, "raport_.txt");
        EXPECT_NE(d.owner, nullptr);
    } else {
        EXPECT_TRUE(ui_.dialogs().empty());
    }
}

// Each refused case differs from "Saved" in one value, so that value alone explains the refusal.
INSTANTIATE_TEST_SUITE_P(Answers, OfferAnswers,
                         ::testing::Values(OfferCase{"FilesOff", false, true, 1, false},
                                           OfferCase{"No", true, false, 1, false},
                                           OfferCase{"DialogClosed", true, true, 0, false},
                                           OfferCase{"FileCannotBeCreated", true, true, 2, false},
                                           OfferCase{"Saved", true, true, 1, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(OfferTest, OfferFromANumberTheHostDoesNotKnowNamesTheNumber) {
    // Built by hand because offer() always uses kSender, which is a known contact; 3003 is not, so
    // its number stands where the name would.
    const std::string body = encodeDcc7New(0x78, 3003, kReceiver, 4, "a.txt", 1);
    gg_event e{};
    ASSERT_EQ(gg_dcc8_handle_packet(owned_, GG_DCC7_NEW, body.data(), body.size(), &e), 0);
    ASSERT_EQ(e.type, GG_EVENT_DCC7_NEW);
    sim_.queueQuestionAnswer(false);
    manager_->onEvent(e);
    EXPECT_TRUE(sim_.waitFor(
        "HM_ASK_QUESTION",
        "Kontakt 3003 próbuje Ci wysłać plik a.txt (1 B), czy zgadzasz się go przyjąć?", 1000));
}

TEST_F(OfferTest, OfferTooLargeForThirtyTwoBitsIsRefusedAndTheUserTold) {
    // Cut to 32 bits this size would be 10, and the user would be asked about a file of "10 B".
    // The offer is refused before any question, and a notice mentions the limit instead.
    offer("huge.iso", 0x100000000ull + 10);
    const auto frames = sent();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].body, encodeDcc7Reject(kSender, 0x77, 2));
    EXPECT_TRUE(sim_.waitFor("HM_NOTIFY", "4 GB", 1000));
    EXPECT_FALSE(sim_.waitFor("HM_ASK_QUESTION", "", 100));
    EXPECT_TRUE(eventually([&] { return current() == nullptr; }));
}

TEST_F(OfferTest, DirectConnectionIsStoredWithTheContact) {
    offer("a");  // the user does not answer: the offer is refused, the record freed
    gg_dcc8 record;
    record.peer_uin = kSender;
    gg_event e{};
    e.type = GG_EVENT_DCC7_CONNECTED;
    // Kind 2 comes first and must leave the contact's port alone. The address is in network order:
    // 0x0100007F lies in memory as 7F 00 00 01 on a little-endian machine, which is 127.0.0.1.
    e.event.dcc7_connected = {&record, kSender, 2, 0x0100007F, 1234};
    manager_->onEvent(e);
    EXPECT_NE(sim_.contact(peerRow_)->cells[contactcol::DCC_PORT].number, 1234);
    // Nothing but the kind changes, so the stored address and port come from kind 1.
    e.event.dcc7_connected.kind = 1;
    manager_->onEvent(e);
    const auto contact = sim_.contact(peerRow_);
    EXPECT_EQ(contact->cells.at(contactcol::DCC_IP).text, "127.0.0.1");
    EXPECT_EQ(contact->cells.at(contactcol::DCC_PORT).number, 1234);
}

TEST_F(OfferTest, SendFileOffersThePathsLastComponent) {
    writeFile(dir_ + "/raport.pdf", "12345678");
    sim_.setConfigText(host_.column(col::DCC_IP), "10.1.2.3");
    sim_.setConfigInt(host_.column(col::DCC_START_PORT), 5000);
    manager_->sendFile(toHost(dir_ + "/raport.pdf"), kSender);
    // The record is there as soon as sendFile() returns, so no wait is needed before its fields
    // are checked.
    ASSERT_TRUE(current());
    EXPECT_STREQ(owned_->dcc8->filename, "raport.pdf");
    EXPECT_EQ(owned_->dcc8->size, 8u);
    // The configured start port reaches both the session and the port on which the record listens.
    EXPECT_EQ(owned_->client_port, 5000);
    EXPECT_EQ(owned_->dcc8->local_port, 5000);
    const auto frames = sent();
    ASSERT_EQ(frames.size(), 1u);
    // The offer itself has not gone out: the session first asks the server for an id, and the
    // test's end never answers.
    EXPECT_EQ(frames[0].type, GG_DCC7_ID_REQUEST);
    // Nothing is shown until the peer accepts.
    EXPECT_EQ(window_->rowCount(), 0);
    ASSERT_TRUE(manager_->stopTransfers(5000));  // the offer's negotiation ends with "Anuluj"
    logIn(false);
    manager_->sendFile(toHost(dir_ + "/raport.pdf"), kSender);  // no session: nothing
    EXPECT_TRUE(sent().empty());
}

// The log lines about a file that cannot be read or created are the host's text (CP1250),
// the Polish words and the host's path alike.
TEST_F(OfferTest, FileFailuresAreLoggedInTheHostsEncoding) {
    // The file is never written, so reading it fails. Its Polish letters have different bytes in
    // CP1250 and UTF-8, so a path or message left unconverted would not match the expected line.
    const std::string missing = dir_ + "/brak żółwia.pdf";
    manager_->sendFile(toHost(missing), kSender);
    EXPECT_TRUE(sim_.waitFor("HM_LOG", "Nie można wysłać pliku " + missing, 1000));

    sim_.queueQuestionAnswer(true);
    // The directory "brak" does not exist, so the file the user chose cannot be created.
    const std::string unwritable = dir_ + "/brak/ż.txt";
    ui_.queueAnswer(unwritable);
    offer("a.txt");
    EXPECT_TRUE(sim_.waitFor("HM_LOG", "Nie można utworzyć pliku " + unwritable, 1000));
}

// A relay server whose name does not resolve is one line in the host's log for the whole
// negotiation (two queries), and the offer is still accepted for a direct connection.
TEST_F(OfferTest, UnresolvedRelayServerIsOneLogLine) {
    gg_relay_host = "relay.unknown";
    // Fails at once for any name, so the test depends on no real name server.
    gg_relay_resolver = [](const char*, uint32_t*) { return false; };
    sim_.setConfigText(host_.column(col::DCC_IP), "127.0.0.1");
    sim_.queueQuestionAnswer(true);
    ui_.queueAnswer(dir_ + "/saved.txt");
    offer("a.txt");
    const auto frames = sent();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].type, GG_DCC7_INFO);
    EXPECT_EQ(frames[1].type, GG_DCC7_ACCEPT);
    const std::string line =
        "Nie można odnaleźć serwera pośredniczącego relay.unknown, pliki "
        "będą przesyłane tylko bezpośrednio";
    ASSERT_TRUE(sim_.waitFor("HM_LOG", line, 1000));
    size_t lines = 0;
    // Adds 1 for each host log entry that carries this text. A line logged for each of the two
    // queries would make it 2.
    for (const auto& entry : sim_.log()) lines += entry.name == "HM_LOG" && entry.mentions(line);
    EXPECT_EQ(lines, 1u);
}

}  // namespace
}  // namespace plover::test
