// The user actions of the menus, buttons and contact menu as the host uses them: what a
// code-10 notice (about to be shown) answers, what a code-1 notice (used) does, and that
// every HM_ACTION answers 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "host/action_visibility.h"
#include "host/ui_ids.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/screen.h"
#include "platform/ui.h"
#include "plugin/user_actions.h"
#include "session_fixture.h"

using plover::sim::LogEntry;

namespace plover::test {
namespace {

class ActionsTest : public SessionTest {
  protected:
    // The variable, ui_ and screen_ are in place before SessionTest::SetUp() and start(), so
    // whatever the plug-in does while loading or starting already meets them.
    void SetUp() override {
        // The avatar actions download from a closed loopback port, never the live service.
        ASSERT_TRUE(platform::setEnvironment("PLOVER_AVATAR_API",
                                             "127.0.0.1:" + std::to_string(closedPort())));
        platform::setUi(&ui_);
        platform::setScreen(&screen_);
        // A 6 by 5 picture in which no two pixels share a colour. The largest values are 5 * 40 =
        // 200 and 4 * 50 = 200, so each part stays within its own byte; pixel (5, 4) is 0xC800C8.
        screen_.setPicture(6, 5,
                           [](int x, int y) { return uint32_t(x * 40) << 16 | uint32_t(y * 50); });
        SessionTest::SetUp();
        start();
        // "1234" gets the default network, which the plug-in treats as its own; the second
        // argument 3 puts "5678" on another one. Adding contacts comes before clearLog(), so it
        // leaves no entries for a test to count.
        ours_ = host_->addContact("1234");
        theirs_ = host_->addContact("5678", 3);
        host_->clearLog();
    }
    void TearDown() override {
        // The base fixture is taken down first, while ui_ and screen_ are still registered. The
        // platform's pointers are cleared afterwards because both objects are members and end with
        // the fixture.
        SessionTest::TearDown();
        platform::setScreen(nullptr);
        platform::setUi(nullptr);
        platform::unsetEnvironment("PLOVER_AVATAR_API");
    }

    // The n of the act:: constants is relative to the copy; column() turns it into the number the
    // host knows. A row or parent left out is sent as 0.
    HostResult act(uint32_t n, uint32_t code, uint32_t row = 0, uint32_t parent = 0) {
        return host_->action(copy_, column(n), code, row, parent);
    }
    // The HM_SET_ACTION updates of one action sent since the log was cleared.
    std::vector<LogEntry> updates(uint32_t n) const {
        // HM_SET_ACTION entries carry the host's number, so the comparison is with column(n) and
        // not with n. Updates of other actions are left out, which lets a test count one action's
        // answers exactly.
        std::vector<LogEntry> out;
        for (const LogEntry& e : sent("HM_SET_ACTION")) {
            if (e.number("number") == column(n)) out.push_back(e);
        }
        return out;
    }

    // The pictures queued with the host (HM_MESSAGE_ADD of type 15) since the log was
    // cleared; not logged in, the plug-in then refuses each with a notice.
    std::vector<LogEntry> queuedPictures() const {
        std::vector<LogEntry> out;
        for (const LogEntry& e : sent("HM_MESSAGE_ADD")) {
            if (e.number("type") == ChatMessage::TYPE_IMAGE) out.push_back(e);
        }
        return out;
    }

    platform::HeadlessUi ui_;
    platform::ScriptedScreen screen_;
    int32_t ours_ = 0, theirs_ = 0;
};

// --- Code 10 ----------------------------------------------------------------------------

TEST_F(ActionsTest, ShowingRulesAnswerOneUpdateForTheNoticesActionAndContact) {
    // One row of the table: the setting to prepare, the contact the notice is about and the kind
    // expected in the answer.
    struct Case {
        const char* what;
        uint32_t n;
        uint32_t option;  // a column that must be on, or 0
        int32_t optionValue;
        bool ourContact;
        int expectedKind;  // 0 shown, 1 hidden
    };
    // Settings are not put back between cases, so a case that depends on one sets it itself:
    // "images off" leaves images off for those after it. The last case has conferences on and a
    // contact of this network, yet expects 1, because a single contact row is not a selection.
    const Case cases[] = {
        {"image button, ours", act::SEND_IMAGE, col::IMAGES_ON, 1, true, 0},
        {"image button, another network's", act::SEND_IMAGE, col::IMAGES_ON, 1, false, 1},
        {"image button, images off", act::SEND_IMAGE, col::IMAGES_ON, 0, true, 1},
        {"public directory, ours", act::PUBLIC_DIRECTORY, 0, 0, true, 0},
        {"public directory, another network's", act::PUBLIC_DIRECTORY, 0, 0, false, 1},
        {"hide status, ours", act::HIDE_STATUS, 0, 0, true, 0},
        {"hide status, another network's", act::HIDE_STATUS, 0, 0, false, 1},
        {"file button, ours", act::SEND_FILE, col::FILES_ON, 1, true, 0},
        {"file button, another network's", act::SEND_FILE, col::FILES_ON, 1, false, 1},
        {"file button, files off", act::SEND_FILE, col::FILES_ON, 0, true, 1},
        {"avatar update, ours", act::AVATAR_UPDATE, 0, 0, true, 0},
        {"avatar update, another network's", act::AVATAR_UPDATE, 0, 0, false, 1},
        {"conference, one contact row", act::START_CONFERENCE, col::CONFERENCES_ON, 1, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.option) setConfig(c.option, c.optionValue);
        // Cleared after setConfig() so that only what the notice causes is counted below.
        host_->clearLog();
        const uint32_t row = static_cast<uint32_t>(c.ourContact ? ours_ : theirs_);
        EXPECT_EQ(act(c.n, ActionNotice::CODE_SHOWING, row, 77), 0);
        const auto u = updates(c.n);
        ASSERT_EQ(u.size(), 1u);
        // The parent is an arbitrary 77 that must come back unchanged, as must the row, since the
        // host uses both to tell which place the update is for.
        EXPECT_EQ(u[0].number("parent"), 77);
        EXPECT_EQ(u[0].number("contact"), row);
        EXPECT_EQ(u[0].number("mask"), ActionRecord::MASK_KIND);
        // With a kindMask of 1 the update concerns only the lowest bit of the kind, where 0 shows
        // the action and 1 hides it.
        EXPECT_EQ(u[0].number("kindMask"), 1);
        EXPECT_EQ(u[0].number("scope"), 0);
        EXPECT_EQ(u[0].number("kind"), c.expectedKind);
        // Showing does nothing else.
        EXPECT_TRUE(sent("HM_MESSAGE_ADD").empty());
        EXPECT_TRUE(ui_.urls().empty());
        EXPECT_TRUE(sent("HM_CONTACT_REFRESH").empty());
    }
}

// In a conference's window the picture reaches every member, but a file, a directory page,
// an avatar and hiding one's status are one account's: those are hidden for a conference
// row, marked or made by an older copy without the mark.
TEST_F(ActionsTest, OneAccountActionsAreHiddenForAConference) {
    setConfig(col::IMAGES_ON, 1);
    setConfig(col::FILES_ON, 1);
    const int32_t marked = host_->addContact("1234;5678;", NET_GG, "", contactcol::FLAG_CONFERENCE);
    const int32_t unmarked = host_->addContact("2345678;7654321;", NET_GG, "");
    struct Case {
        uint32_t n;
        int expectedKind;
    };
    for (const int32_t row : {marked, unmarked}) {
        for (const Case c :
             {Case{act::SEND_FILE, 1}, Case{act::PUBLIC_DIRECTORY, 1}, Case{act::AVATAR_UPDATE, 1},
              Case{act::HIDE_STATUS, 1}, Case{act::SEND_IMAGE, 0}}) {
            SCOPED_TRACE(std::to_string(row) + " action " + std::to_string(c.n));
            host_->clearLog();
            act(c.n, ActionNotice::CODE_SHOWING, static_cast<uint32_t>(row), 77);
            const auto u = updates(c.n);
            ASSERT_EQ(u.size(), 1u);
            EXPECT_EQ(u[0].number("kind"), c.expectedKind);
        }
    }
}

// The picture buttons of a conference's window queue the request for the whole identifier,
// which the image send offers to every member.
TEST_F(ActionsTest, PictureOfAConferenceIsQueuedForItsWholeIdentifier) {
    const int32_t row =
        host_->addContact("2345678;7654321;", NET_GG, "", contactcol::FLAG_CONFERENCE);
    ui_.queueAnswer(std::string("/obrazki/kot.png"));
    act(act::IMAGE_FROM_FILE, ActionNotice::CODE_USED, static_cast<uint32_t>(row));
    act(act::SCREENSHOT, ActionNotice::CODE_USED, static_cast<uint32_t>(row));
    act(act::SCREENSHOT_PART, ActionNotice::CODE_USED, static_cast<uint32_t>(row));
    ASSERT_TRUE(screen_.dragSelection(5, 4, 1, 1));
    const auto queued = queuedPictures();
    ASSERT_EQ(queued.size(), 3u);
    for (const LogEntry& e : queued) EXPECT_EQ(e.text("to"), "2345678;7654321;") << e.describe();
}

TEST_F(ActionsTest, ConferenceIsShownForASelectionOfThisNetworksContactsOnly) {
    const int32_t third = host_->addContact("9999");
    struct Case {
        const char* what;
        int32_t conferencesOn;
        std::vector<int32_t> selection;
        int expectedKind;
    };
    // The first selection names the same row twice and is still accepted. In the second the other
    // network's contact stands in the middle, so looking at just the first or the last row would
    // not find it.
    const Case cases[] = {
        {"three of ours", 1, {ours_, third, ours_}, 0},
        {"one of another network", 1, {ours_, theirs_, third}, 1},
        {"conferences off", 0, {ours_, third}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        setConfig(col::CONFERENCES_ON, c.conferencesOn);
        host_->setSelection(c.selection);
        host_->clearLog();
        // The contact field holds the CONTACT_SELECTION marker in place of a row. The rows
        // themselves are in the selection stored in the host above, and the answer must carry the
        // same marker back.
        act(act::START_CONFERENCE, ActionNotice::CODE_SHOWING, ActionNotice::CONTACT_SELECTION, 30);
        const auto u = updates(act::START_CONFERENCE);
        ASSERT_EQ(u.size(), 1u);
        EXPECT_EQ(u[0].number("contact"), ActionNotice::CONTACT_SELECTION);
        EXPECT_EQ(u[0].number("kind"), c.expectedKind);
    }
}

TEST_F(ActionsTest, OnlyTheListedActionsHaveAShowingRule) {
    // Calls the rule function directly, without the host's action message, to see its return
    // value: false means it had no answer to give for that notice.
    Host& host = module_->host();
    ActionNotice notice;
    notice.contact = static_cast<uint32_t>(ours_);
    notice.code = ActionNotice::CODE_SHOWING;
    for (uint32_t n : {act::SEARCH, act::SCREENSHOT, act::TRANSFERS, act::DESCRIPTION}) {
        EXPECT_FALSE(answerActionShowing(host, n, notice)) << n;
    }
    // SEND_FILE does have a showing rule, so the false here comes from the notice's code alone.
    // Neither kind of refusal may send an update.
    notice.code = ActionNotice::CODE_USED;
    EXPECT_FALSE(answerActionShowing(host, act::SEND_FILE, notice));
    EXPECT_TRUE(sent("HM_SET_ACTION").empty());
}

// --- Code 1 -----------------------------------------------------------------------------

TEST_F(ActionsTest, WebPagesOpenWithTheirPaths) {
    // The expected addresses are built from a default WebHosts, so the test fixes the paths and
    // the query and leaves the host names to that type.
    const WebHosts hosts;
    struct Case {
        uint32_t n;
        uint32_t row;
        std::string url;
    };
    const Case cases[] = {
        {act::SEARCH, 0, hosts.directory + "/ngg/"},
        {act::PUBLIC_DIRECTORY, static_cast<uint32_t>(ours_), hosts.directory + "/ngg/?all=1234"},
        {act::ACCOUNT_REGISTER, 0, hosts.account + "/account/register"},
        {act::ACCOUNT_REMIND, 0, hosts.account + "/account/remindpass"},
        {act::ACCOUNT_CHANGE_PASSWORD, 0, hosts.account + "/account/changepass"},
    };
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        act(c.n, ActionNotice::CODE_USED, c.row);
        expected.push_back(c.url);
    }
    // Comparing the whole list also proves the order and that each action opened exactly one page.
    EXPECT_EQ(ui_.urls(), expected);
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // account pages begin with https.
    EXPECT_EQ(hosts.account.rfind("https://", 0), 0u);
}

TEST_F(ActionsTest, PublicDirectoryPageCarriesTheNumberEncoded) {
    // Left as it is, the & in this number would start a second query parameter. The expected form
    // has & as %26, = as %3D and the space as +.
    const int32_t odd = host_->addContact("12&x=1 2");
    act(act::PUBLIC_DIRECTORY, ActionNotice::CODE_USED, static_cast<uint32_t>(odd));
    ASSERT_EQ(ui_.urls().size(), 1u);
    EXPECT_EQ(ui_.urls()[0], WebHosts{}.directory + "/ngg/?all=12%26x%3D1+2");
}

TEST_F(ActionsTest, DescriptionDialogAsksWithTheCurrentTextAndSetsTheAnswer) {
    // Sets a description first, so that the dialog has a current text to offer. The log is then
    // cleared of what the status change sent.
    setStatus(ST_OFFLINE, "stary");
    host_->clearLog();
    // Holds one answer, in the host's encoding, for the next input dialog.
    host_->queueInputAnswer(toHost("nowy opis zażółć"));
    act(act::DESCRIPTION, ActionNotice::CODE_USED);
    const auto dialogs = sent("HM_INPUT_DIALOG");
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].number("size"), static_cast<int64_t>(sizeof(InputDialogRecord)));
    EXPECT_EQ(dialogs[0].text("title"), "Opis");
    EXPECT_EQ(dialogs[0].text("prompt"), "Ustaw nowy opis:");
    EXPECT_EQ(dialogs[0].text("text"), "stary");
    EXPECT_EQ(dialogs[0].text("name"), "gg_desc");
    EXPECT_EQ(dialogs[0].number("maxLength"), 255);
    EXPECT_EQ(state().description(), toHost("nowy opis zażółć"));

    // Cancelled: the text stays what it was.
    act(act::DESCRIPTION, ActionNotice::CODE_USED);
    // The single queued answer was used up by the first dialog, so the second one came back
    // cancelled.
    EXPECT_EQ(state().description(), toHost("nowy opis zażółć"));

    // A host that hands back no text at all: the description is cleared as a null one is,
    // and the stored description stays in its column.
    host_->setReceiveHook([](size_t, const HostMessage& m) {
        // p1 points at the plug-in's own record, so the hook changes what the plug-in reads once
        // the host returns.
        if (m.id == HM_INPUT_DIALOG) reinterpret_cast<InputDialogRecord*>(m.p1)->text = nullptr;
    });
    const size_t from = host_->logSize();
    act(act::DESCRIPTION, ActionNotice::CODE_USED);
    host_->setReceiveHook(nullptr);
    EXPECT_EQ(state().description(), "");
    // The description in memory and the one in the configuration part here: the first is now
    // empty, the second keeps its text, and no SetValue was sent to overwrite it.
    EXPECT_EQ(host_->config(column(col::DESCRIPTION))->text, toHost("nowy opis zażółć"));
    EXPECT_TRUE(sent("SetValue", from).empty());
}

TEST_F(ActionsTest, ImageFromFileAsksForAFileAndQueuesItForTheContact) {
    ui_.queueAnswer(std::nullopt);
    act(act::IMAGE_FROM_FILE, ActionNotice::CODE_USED, static_cast<uint32_t>(ours_));
    EXPECT_TRUE(sent("HM_MESSAGE_ADD").empty());
    ui_.queueAnswer(std::string("/obrazki/kot.png"));
    act(act::IMAGE_FROM_FILE, ActionNotice::CODE_USED, static_cast<uint32_t>(ours_));

    const auto dialogs = ui_.dialogs();
    ASSERT_EQ(dialogs.size(), 2u);
    EXPECT_FALSE(dialogs[1].save);
    EXPECT_EQ(dialogs[1].title, "Obrazek do wysłania");
    EXPECT_EQ(dialogs[1].filterName, "Obrazki");
    const auto added = queuedPictures();
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].text("from"), "0");
    EXPECT_EQ(added[0].text("to"), "1234");
    EXPECT_EQ(added[0].text("body"), "/obrazki/kot.png");
    EXPECT_EQ(added[0].number("flags"), 2);
    // Handed on first (then, not logged in, refused with a notice of its own).
    const auto processed = sent("HM_MESSAGE_PROCESS");
    ASSERT_FALSE(processed.empty());
    const auto messages = host_->messages();
    const auto picture = std::find_if(messages.begin(), messages.end(), [](const auto& m) {
        return m.type == ChatMessage::TYPE_IMAGE;
    });
    ASSERT_NE(picture, messages.end());
    EXPECT_EQ(processed[0].number("number"), picture->number);
}

TEST_F(ActionsTest, SendFileAsksForAFileAndQueuesItForTheContact) {
    // The path is not opened by the test, so no such file has to exist; only its text has to reach
    // the message body.
    ui_.queueAnswer(std::string("/pliki/raport.pdf"));
    act(act::SEND_FILE, ActionNotice::CODE_USED, static_cast<uint32_t>(ours_));
    const auto dialogs = ui_.dialogs();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].title, "Wybierz plik");
    EXPECT_EQ(dialogs[0].filterName, "Wszystkie pliki");
    const auto added = sent("HM_MESSAGE_ADD");
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].number("type"), ChatMessage::TYPE_FILE);
    EXPECT_EQ(added[0].text("to"), "1234");
    EXPECT_EQ(added[0].text("body"), "/pliki/raport.pdf");
    EXPECT_EQ(sent("HM_MESSAGE_PROCESS").size(), 1u);
}

TEST_F(ActionsTest, ScreenshotAndFragmentQueueTheirPngForTheContact) {
    act(act::SCREENSHOT, ActionNotice::CODE_USED, static_cast<uint32_t>(ours_));
    auto added = queuedPictures();
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].text("to"), "1234");
    const std::string full = added[0].text("body");
    EXPECT_NE(full.find("imgcache\\screenshot"), std::string::npos);
    EXPECT_GT(platform::fileSize(platform::nativePath(full)), 0);

    act(act::SCREENSHOT_PART, ActionNotice::CODE_USED, static_cast<uint32_t>(ours_));
    ASSERT_TRUE(screen_.selectionOpen());
    EXPECT_EQ(queuedPictures().size(), 1u);  // nothing before the release
    ASSERT_TRUE(screen_.dragSelection(5, 4, 1, 1));
    added = queuedPictures();
    ASSERT_EQ(added.size(), 2u);
    EXPECT_EQ(added[1].text("to"), "1234");
    EXPECT_EQ(added[1].number("type"), ChatMessage::TYPE_IMAGE);
}

TEST_F(ActionsTest, StartConferenceMakesOneContactOfTheSelection) {
    const int32_t third = host_->addContact("9999");
    host_->setSelection({ours_, third});
    // Rows count from 0, so the number of contacts before the action is also the row of the
    // contact it adds.
    const int32_t rows = host_->contactCount();
    act(act::START_CONFERENCE, ActionNotice::CODE_USED, ActionNotice::CONTACT_SELECTION);
    ASSERT_EQ(host_->contactCount(), rows + 1);
    auto conference = host_->contact(rows);
    ASSERT_TRUE(conference);
    EXPECT_EQ(conference->cells[contactcol::NET].number, static_cast<int32_t>(NET_GG));
    // The new contact's identifier is only searched for both numbers; their order and the
    // separator are left open.
    EXPECT_NE(conference->cells[contactcol::UID].text.find("1234"), std::string::npos);
    EXPECT_NE(conference->cells[contactcol::UID].text.find("9999"), std::string::npos);
}

TEST_F(ActionsTest, StatusMenuChangesTheStatus) {
    // Offline comes last, so that the sessions started by the entries before it can end; the wait
    // after the loop depends on that.
    const std::pair<uint32_t, uint32_t> cases[] = {
        {act::STATUS_CHAT, ST_CHAT},     {act::STATUS_ONLINE, ST_ONLINE},
        {act::STATUS_AWAY, ST_AWAY},     {act::STATUS_DND, ST_DND},
        {act::STATUS_HIDDEN, ST_HIDDEN}, {act::STATUS_OFFLINE, ST_OFFLINE},
    };
    for (const auto& [n, code] : cases) {
        act(n, ActionNotice::CODE_USED);
        EXPECT_EQ(state().status.load(), code) << n;
    }
    EXPECT_TRUE(waitThreadsEnded());
}

TEST_F(ActionsTest, HideStatusFlipsTheFlagAndExplainsWhileFriendsOnlyWasOff) {
    act(act::HIDE_STATUS, ActionNotice::CODE_USED, static_cast<uint32_t>(ours_));
    // The cell can hold several flags, so the one in question is masked out before the comparison.
    EXPECT_EQ(host_->contact(ours_)->cells[contactcol::FLAGS].number & contactcol::FLAG_HIDDEN_FROM,
              static_cast<int32_t>(contactcol::FLAG_HIDDEN_FROM));
    ASSERT_EQ(sent("HM_SHOW_INFO").size(), 1u);
    EXPECT_EQ(sent("HM_SHOW_INFO")[0].text("text"),
              "Ta opcja działa tylko po włączeniu pokazywania statusu tylko znajomym");
    const auto refresh = sent("HM_CONTACT_REFRESH");
    ASSERT_EQ(refresh.size(), 1u);
    EXPECT_EQ(refresh[0].number("row"), ours_);
}

TEST_F(ActionsTest, ContactBookFileActionsOpenTheirDialogs) {
    // No answers are queued, so both dialogs end cancelled and only the fact that they opened, and
    // in which mode, is checked: saving for the export, opening for the import.
    act(act::EXPORT_FILE, ActionNotice::CODE_USED);
    act(act::IMPORT_FILE, ActionNotice::CODE_USED);
    const auto dialogs = ui_.dialogs();
    ASSERT_EQ(dialogs.size(), 2u);
    EXPECT_TRUE(dialogs[0].save);
    EXPECT_FALSE(dialogs[1].save);
}

TEST_F(ActionsTest, EveryActionAnswersZeroRegisteredOrNot) {
    // The range takes in numbers with and without an action behind them, and code 7 is neither of
    // the two codes handled elsewhere in these tests. State is not reset between calls, so later
    // actions also run on what earlier ones left.
    for (uint32_t n = 1; n <= 40; ++n) {
        for (uint32_t code :
             {uint32_t(ActionNotice::CODE_SHOWING), uint32_t(ActionNotice::CODE_USED), 7u}) {
            // Nothing opens a real dialog: every dialog is cancelled, every question no.
            EXPECT_EQ(act(n, code, static_cast<uint32_t>(ours_)), 0) << n << " code " << code;
            EXPECT_FALSE(host_->lastError(copy_)) << n << " code " << code;
        }
    }
    // This number is passed as it stands, without column(), so it is not counted from the copy's
    // own numbers.
    EXPECT_EQ(host_->action(copy_, 12345, ActionNotice::CODE_USED), 0);
    EXPECT_FALSE(host_->lastError(copy_));
    screen_.dragSelection(0, 0, 1, 1);  // the fragment's window, opened above
}

}  // namespace
}  // namespace plover::test
