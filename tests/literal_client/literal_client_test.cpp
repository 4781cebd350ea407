// The real module in a simulated host, logged into the simulated network, against the
// other user's client written from the protocol's description (literal_client.h): text and
// rich text both ways, conferences with a third account, pictures both ways, and a client
// that lies about lengths and sizes.
#include "literal_client.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/columns.h"
#include "messaging/messaging.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "plugin/module.h"
#include "session/connection.h"
#include "sim/host/sim_host.h"
#include "sim/network/connected.h"
#include "sim/network/hub_server.h"
#include "sim/network/login_server.h"

namespace plover::test {
namespace {

using literal::Entry;
using literal::LiteralClient;
using literal::Message;
using sim::QueuedMessage;

constexpr char kPassword[] = "haslo";
constexpr uint32_t kUser = 1001, kPat = 1002, kTomek = 1003;

// One character of a rendered message: the character (CP1250) and its style.
struct Styled {
    char c;
    uint8_t flags;    // bold, italic, underline
    uint32_t colour;  // 0xRRGGBB, 0 black
    bool operator==(const Styled&) const = default;
};
using Rendering = std::vector<Styled>;

std::string show(const Rendering& r) {
    std::string out;
    for (const Styled& s : r) {
        char tag[32];
        std::snprintf(tag, sizeof tag, "%c[%x,%06x]", s.c, s.flags, s.colour);
        out += tag;
    }
    return out;
}

// UTF-8 to CP1250 for ASCII, the Polish letters and the no-break space: what the tests
// write.
std::string cp1250(const std::string& utf8) {
    static const std::pair<const char*, char> kLetters[] = {
        {"ą", '\xb9'}, {"ć", '\xe6'}, {"ę", '\xea'}, {"ł", '\xb3'},       {"ń", '\xf1'},
        {"ó", '\xf3'}, {"ś", '\x9c'}, {"ź", '\x9f'}, {"ż", '\xbf'},       {"Ą", '\xa5'},
        {"Ć", '\xc6'}, {"Ę", '\xca'}, {"Ł", '\xa3'}, {"Ń", '\xd1'},       {"Ó", '\xd3'},
        {"Ś", '\x8c'}, {"Ź", '\x8f'}, {"Ż", '\xaf'}, {"\xc2\xa0", '\xa0'}};
    std::string out;
    for (size_t i = 0; i < utf8.size();) {
        bool found = false;
        for (const auto& [u, c] : kLetters) {
            if (utf8.compare(i, std::strlen(u), u) == 0) {
                out += c;
                i += std::strlen(u);
                found = true;
                break;
            }
        }
        if (found) continue;
        if (static_cast<unsigned char>(utf8[i]) < 0x80) {
            out += utf8[i++];
            continue;
        }
        out += '?';  // any other letter, with its continuation bytes
        do {
            ++i;
        } while (i < utf8.size() && (static_cast<unsigned char>(utf8[i]) & 0xC0) == 0x80);
    }
    return out;
}

// How an HTML text (the host's body, or a message's HTML part converted to CP1250) shows:
// b, i, u and font colour tags style the characters; other tags show nothing; entities
// are their characters; <br> is a line break.
Rendering render(const std::string& html) {
    Rendering out;
    int bold = 0, italic = 0, underline = 0;
    std::vector<uint32_t> colours;
    for (size_t i = 0; i < html.size();) {
        if (html[i] == '<') {
            const size_t end = html.find('>', i);
            if (end == std::string::npos) break;
            std::string tag = html.substr(i + 1, end - i - 1);
            for (char& c : tag) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (tag == "b") ++bold;
            if (tag == "/b") --bold;
            if (tag == "i") ++italic;
            if (tag == "/i") --italic;
            if (tag == "u") ++underline;
            if (tag == "/u") --underline;
            if (tag == "br" || tag == "br /" || tag == "br/") {
                out.push_back({'\r', 0, 0});
                out.push_back({'\n', 0, 0});
            }
            if (tag.rfind("font color=\"#", 0) == 0) {
                colours.push_back(
                    static_cast<uint32_t>(std::stoul(tag.substr(13, 6), nullptr, 16)));
            }
            if (tag == "/font" && !colours.empty()) colours.pop_back();
            i = end + 1;
            continue;
        }
        char c = html[i];
        size_t next = i + 1;
        if (c == '&') {
            static const std::pair<const char*, char> kEntities[] = {
                {"&lt;", '<'},   {"&gt;", '>'},    {"&amp;", '&'},    {"&quot;", '"'},
                {"&#39;", '\''}, {"&apos;", '\''}, {"&nbsp;", '\xa0'}};
            for (const auto& [name, value] : kEntities) {
                if (html.compare(i, std::strlen(name), name) == 0) {
                    c = value;
                    next = i + std::strlen(name);
                }
            }
        }
        const uint8_t flags = (bold > 0 ? literal::kBold : 0) |
                              (italic > 0 ? literal::kItalic : 0) |
                              (underline > 0 ? literal::kUnderline : 0);
        out.push_back({c, flags, colours.empty() ? 0u : colours.back()});
        i = next;
    }
    return out;
}

// How a plain text with its format entries shows: each character takes the style of the
// last entry at or before it; an entry without a colour is black.
Rendering render(const std::string& plain, const std::vector<Entry>& list) {
    Rendering out;
    for (size_t i = 0; i < plain.size(); ++i) {
        Styled s{plain[i], 0, 0};
        for (const Entry& e : list) {
            if (e.position > i) break;
            s.flags = e.flags & (literal::kBold | literal::kItalic | literal::kUnderline);
            s.colour = (e.flags & literal::kColour)
                           ? uint32_t{e.red} << 16 | uint32_t{e.green} << 8 | e.blue
                           : 0;
        }
        out.push_back(s);
    }
    return out;
}

std::string patternBytes(size_t n, uint32_t x = 2463534242u) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = static_cast<char>(x);
    }
    return s;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class LiteralClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        gg_settings_reset();
        ASSERT_TRUE(login_.start());
        ASSERT_TRUE(hub_.start());
        for (uint32_t uin : {kUser, kPat, kTomek}) login_.addAccount(uin, kPassword);
        hub_.setServer("127.0.0.1", login_.port());
        gg_hub_host = "127.0.0.1";
        gg_hub_port = hub_.port();
        index_ = host_->addInstance([this](HostMessage* m) { return module_->handle(m); });
        for (auto [uin, name] : {std::pair{kPat, "Pat"}, std::pair{kTomek, "Tomek"}}) {
            const int32_t row = host_->addContact(std::to_string(uin), NET_GG, name);
            host_->setContactText(row, contactcol::DISPLAY, name);
        }
        host_->setConfigInt(slotNumber(0, col::LOGIN), static_cast<int32_t>(kUser));
        host_->setConfigText(slotNumber(0, col::PASS), kPassword);
        host_->start(index_);
        host_->setConfigInt(slotNumber(0, col::CONFERENCES_ON), 1);
        host_->setConfigInt(slotNumber(0, col::IMAGES_ON), 1);
        host_->call(index_, HM_SET_STATUS, ST_ONLINE);
        ASSERT_TRUE(eventually(
            [&] { return module_->connection() && module_->connection()->connected(); }));
        pat_ = client(kPat);
        ASSERT_TRUE(pat_);
    }
    void TearDown() override {
        host_.reset();
        module_.reset();
        pat_.reset();
        tomek_.reset();
        hub_.stop();
        login_.stop();
        gg_settings_reset();
    }

    std::unique_ptr<LiteralClient> client(uint32_t uin, uint8_t hashType = 2,
                                          uint8_t imageSize = 255) {
        LiteralClient::Options o;
        o.uin = uin;
        o.password = kPassword;
        o.port = login_.port();
        o.hashType = hashType;
        o.imageSize = imageSize;
        auto c = std::make_unique<LiteralClient>(o);
        if (!c->start() || !state_.waitOnline(uin, true, 5000)) return nullptr;
        return c;
    }

    bool eventually(const std::function<bool()>& done, int timeoutMs = 5000) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            host_->pump();
            if (done()) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    // Messages the host was given to show (not send requests).
    std::vector<QueuedMessage> shown() const {
        std::vector<QueuedMessage> out;
        for (const QueuedMessage& m : host_->messages()) {
            if (!(m.flags & ChatMessage::FLAG_SEND)) out.push_back(m);
        }
        return out;
    }
    // Waits for the n-th shown message (from 1).
    std::optional<QueuedMessage> shownNumber(size_t n) {
        if (!eventually([&] { return shown().size() >= n; })) return std::nullopt;
        return shown()[n - 1];
    }
    int32_t rowOf(const std::string& uid) const {
        for (int32_t row = 1; row < host_->contactCount(); ++row) {
            auto c = host_->contact(row);
            if (c && c->cells.count(0) && c->cells.at(0).text == uid) return row;
        }
        return -1;
    }
    // The host's send request for a chat text.
    HostResult send(const std::string& to, const std::string& body) {
        ChatMessage m = sendRequest(ChatMessage::TYPE_CHAT, to.c_str(), body.c_str());
        return host_->call(index_, HM_SEND_MESSAGE, reinterpret_cast<HostParam>(&m));
    }
    // The n-th text message the client got (from 1) from `sender` (0: anyone), within 5 s.
    static std::optional<Message> textNumber(LiteralClient& c, size_t n, uint32_t sender = 0) {
        auto from = [&](const LiteralClient::State& s) {
            std::vector<Message> out;
            for (const Message& m : s.messages) {
                if (!sender || m.sender == sender) out.push_back(m);
            }
            return out;
        };
        if (!c.waitFor([&](const LiteralClient::State& s) { return from(s).size() >= n; }))
            return std::nullopt;
        return from(c.state())[n - 1];
    }

    sim::LoginServer login_;
    sim::ConnectedState state_{login_};
    sim::HubServer hub_;
    std::unique_ptr<Module> module_ = std::make_unique<Module>();
    std::unique_ptr<sim::SimHost> host_ = std::make_unique<sim::SimHost>();
    size_t index_ = 0;
    std::unique_ptr<LiteralClient> pat_, tomek_;
};

// ---------------------------------------------------------------------------------------
// Text from the client, as its user formats it.

struct IncomingCase {
    const char* name;
    const char* plain;  // UTF-8 in the source; the client sends CP1250
    std::vector<Entry> entries;
    const char* exact;  // the host's body when it is fixed (UTF-8), else null
};

Entry style(uint16_t position, uint8_t flags, uint32_t rgb = 0) {
    Entry e;
    e.position = position;
    e.flags = flags;
    e.red = static_cast<uint8_t>(rgb >> 16);
    e.green = static_cast<uint8_t>(rgb >> 8);
    e.blue = static_cast<uint8_t>(rgb);
    return e;
}

const IncomingCase kIncoming[] = {
    {"Plain", "Dzien dobry", {}, "Dzien dobry"},
    {"PolishLetters", "Zażółć gęślą jaźń, ŁÓDŹ", {}, "Zażółć gęślą jaźń, ŁÓDŹ"},
    {"MarkupCharactersAreText", "a<b & \"c\">", {}, "a&lt;b &amp; &quot;c&quot;&gt;"},
    {"Bold", "abcdef", {style(0, literal::kBold), style(3, 0)}, "<b>abc</b>def"},
    {"ClosingEntryAtTheEnd", "abc", {style(0, literal::kBold), style(3, 0)}, "<b>abc</b>"},
    {"LineBreak", "raz\r\ndwa", {style(0, 0), style(5, literal::kItalic)}, nullptr},
    {"BlackEntriesAsAClientSendsThem",
     "gruby zwykły",
     {style(0, literal::kBold | literal::kColour), style(5, literal::kColour)},
     nullptr},
    {"ItalicUnderlineInTheMiddle",
     "raz dwa trzy",
     {style(0, 0), style(4, literal::kItalic | literal::kUnderline), style(7, 0)},
     nullptr},
    {"Colours",
     "czerwony niebieski czarny",
     {style(0, literal::kColour, 0xFF0000), style(9, literal::kColour, 0x0000FF),
      style(19, literal::kColour, 0)},
     nullptr},
    {"BoldRedPolish",
     "żółw idzie",
     {style(0, literal::kBold | literal::kColour, 0xC00000), style(4, literal::kColour)},
     nullptr},
};

class Incoming : public LiteralClientTest, public ::testing::WithParamInterface<IncomingCase> {};

TEST_P(Incoming, ShowsTheTextWithItsStyles) {
    const IncomingCase& c = GetParam();
    const std::string plain = cp1250(c.plain);
    const std::string options =
        c.entries.empty() ? "" : literal::attributesBlock(literal::entries(c.entries));
    ASSERT_NE(pat_->sendText(kUser, c.plain, plain, options), 0u);
    auto m = shownNumber(1);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->from, std::to_string(kPat));
    EXPECT_EQ(m->type, ChatMessage::TYPE_CHAT);
    if (c.exact) {
        EXPECT_EQ(m->body, cp1250(c.exact));
    }
    EXPECT_EQ(show(render(m->body)), show(render(plain, c.entries))) << m->body;
}

INSTANTIATE_TEST_SUITE_P(Cases, Incoming, ::testing::ValuesIn(kIncoming),
                         [](const auto& info) { return std::string(info.param.name); });

// The old-form message (class 0x08) with an attributes block behind the text shows the same.
TEST_F(LiteralClientTest, OldFormMessageWithAttributesShowsItsStyles) {
    const std::string plain = cp1250("stary format");
    const std::vector<Entry> list = {style(0, literal::kUnderline), style(5, 0)};
    ASSERT_TRUE(pat_->send(literal::kSendMsg,
                           literal::sendMsg(kUser, pat_->nextSeq(), literal::kClassChat, plain,
                                            literal::attributesBlock(literal::entries(list)))));
    auto m = shownNumber(1);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->body, "<u>stary</u> format");
}

// ---------------------------------------------------------------------------------------
// Text from the user: the client reads the plain part and its entries, and the HTML part
// shows the same characters with the same styles.

struct OutgoingCase {
    const char* name;
    const char* body;   // the host's body (UTF-8 in the source)
    const char* plain;  // what the client reads as the plain part
};

const OutgoingCase kOutgoing[] = {
    {"Plain", "Dzień dobry", "Dzień dobry"},
    {"Bold", "<b>Cześć</b> Pat", "Cześć Pat"},
    {"ItalicAndUnderline", "<i>kursywa</i> i <u>podkreślenie</u>", "kursywa i podkreślenie"},
    {"Nested", "<b>gruby <i>oba</i></b> nic", "gruby oba nic"},
    {"Colour", "<font color=\"#FF0000\">czerwony</font> tekst", "czerwony tekst"},
    {"Entities", "a &lt; b &amp;&amp; c", "a < b && c"},
    {"LineBreak", "raz\r\n<b>dwa</b>", "raz\r\ndwa"},
};

class Outgoing : public LiteralClientTest, public ::testing::WithParamInterface<OutgoingCase> {};

TEST_P(Outgoing, PlainPartEntriesAndHtmlPartAgree) {
    const OutgoingCase& c = GetParam();
    ASSERT_EQ(send(std::to_string(kPat), cp1250(c.body)), 2);
    auto m = textNumber(*pat_, 1);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type, literal::kRecvMsg80);
    EXPECT_EQ(m->sender, kUser);
    EXPECT_EQ(m->msgClass, literal::kClassChat);
    EXPECT_EQ(m->plain, cp1250(c.plain));
    ASSERT_TRUE(m->hasAttributes) << "a version-8 message carries its attributes";
    const Rendering byEntries = render(m->plain, literal::readEntries(m->attributes));
    EXPECT_EQ(show(render(cp1250(m->html))), show(byEntries)) << m->html;
    EXPECT_EQ(show(byEntries), show(render(cp1250(c.body)))) << "the styles the user gave";
}

INSTANTIATE_TEST_SUITE_P(Cases, Outgoing, ::testing::ValuesIn(kOutgoing),
                         [](const auto& info) { return std::string(info.param.name); });

// The first message takes a number of the block 0x0174xxxx, each next one 768 to 1535 more.
TEST_F(LiteralClientTest, SequenceNumbersFollowTheBlock) {
    for (int i = 0; i < 4; ++i) ASSERT_EQ(send(std::to_string(kPat), "raz"), 2);
    ASSERT_TRUE(textNumber(*pat_, 4));
    const auto messages = pat_->state().messages;
    EXPECT_EQ(messages[0].seq >> 16, 0x0174u) << std::hex << messages[0].seq;
    for (size_t i = 1; i < messages.size(); ++i) {
        const uint32_t step = messages[i].seq - messages[i - 1].seq;
        EXPECT_GE(step, 768u);
        EXPECT_LE(step, 1535u);
    }
}

// ---------------------------------------------------------------------------------------
// Conferences: Pat writes to the user and Tomek; Tomek answers to both; the user answers
// in the one conference window.

class Conference : public LiteralClientTest, public ::testing::WithParamInterface<bool> {
  protected:
    // Pat's or Tomek's conference message, in the old form or the version-8 one.
    uint32_t write(LiteralClient& from, const std::vector<uint32_t>& members,
                   const std::string& text, const std::string& attributes = "") {
        return GetParam() ? from.sendConference80(members, text, cp1250(text), attributes)
                          : from.sendConference(members, cp1250(text), attributes);
    }
};

TEST_P(Conference, OneRowForTheMembersAndTheAnswerReachesEach) {
    tomek_ = client(kTomek);
    ASSERT_TRUE(tomek_);
    const std::string members = "1002;1003;";
    // "Narada" in bold, as Pat's client marks it.
    const std::string bold = literal::attributesBlock(literal::entries(
        {style(0, literal::kBold | literal::kColour), style(6, literal::kColour)}));
    ASSERT_NE(write(*pat_, {kUser, kTomek}, "Narada o ósmej", bold), 0u);
    auto tomeksCopy = textNumber(*tomek_, 1);
    ASSERT_TRUE(tomeksCopy);
    EXPECT_EQ(tomeksCopy->conference, std::vector<uint32_t>{kUser});
    ASSERT_TRUE(eventually([&] {
        const int32_t row = rowOf(members);
        const auto window = row > 0 ? host_->messageWindow(row) : std::nullopt;
        return window && window->shown.size() == 1;
    }));
    const int32_t row = rowOf(members);
    EXPECT_EQ(host_->contact(row)->status, 0x2100u);
    EXPECT_EQ(host_->messageWindow(row)->shown[0].body, cp1250("[Pat] <b>Narada</b> o ósmej"));

    // Tomek's answer to both goes to the same row.
    ASSERT_NE(write(*tomek_, {kUser, kPat}, "Będę"), 0u);
    ASSERT_TRUE(eventually([&] { return host_->messageWindow(row)->shown.size() == 2; }));
    EXPECT_EQ(host_->messageWindow(row)->shown[1].body, cp1250("[Tomek] Będę"));
    int conferenceRows = 0;
    for (int32_t r = 1; r < host_->contactCount(); ++r) {
        conferenceRows += host_->contact(r)->cells[0].text.find(';') != std::string::npos;
    }
    EXPECT_EQ(conferenceRows, 1);

    // The user's answer: each member gets it with the others in its conference block.
    ASSERT_EQ(send(members, cp1250("Zgoda, <b>do zobaczenia</b>")), 2);
    auto toPat = textNumber(*pat_, 1, kUser);
    auto toTomek = textNumber(*tomek_, 1, kUser);
    ASSERT_TRUE(toPat && toTomek);
    EXPECT_EQ(toPat->sender, kUser);
    EXPECT_EQ(toTomek->sender, kUser);
    EXPECT_EQ(toPat->conference, std::vector<uint32_t>{kTomek});
    EXPECT_EQ(toTomek->conference, std::vector<uint32_t>{kPat});
    EXPECT_EQ(toPat->seq, toTomek->seq) << "one conference message, one sequence number";
    for (const Message* m : {&*toPat, &*toTomek}) {
        EXPECT_EQ(m->plain, "Zgoda, do zobaczenia");
        EXPECT_EQ(show(render(m->plain, literal::readEntries(m->attributes))),
                  show(render(cp1250("Zgoda, <b>do zobaczenia</b>"))));
    }
}

// A picture sent in the conference window reaches both members, each by its own request.
TEST_F(LiteralClientTest, PictureIntoAConferenceReachesEachMember) {
    tomek_ = client(kTomek);
    ASSERT_TRUE(tomek_);
    ASSERT_NE(pat_->sendConference({kUser, kTomek}, "Narada"), 0u);
    ASSERT_TRUE(eventually([&] { return rowOf("1002;1003;") > 0; }));
    const std::string bytes = patternBytes(3000, 3);
    const std::string path = host_->rootFolder() + "/plan.png";
    {
        std::ofstream out(path, std::ios::binary);
        out << bytes;
    }
    ChatMessage m = sendRequest(ChatMessage::TYPE_IMAGE, "1002;1003;", path.c_str());
    host_->submit(index_, m);
    for (LiteralClient* c : {pat_.get(), tomek_.get()}) {
        ASSERT_TRUE(eventually([&] { return !c->state().images.empty(); }));
        const LiteralClient::Image image = c->state().images[0];
        EXPECT_EQ(image.sender, kUser);
        EXPECT_EQ(image.name, "plan.png");
        EXPECT_TRUE(image.bytes == bytes);
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, Conference, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Version8" : "OldForm"; });

// ---------------------------------------------------------------------------------------
// Pictures.

// The message a client sends to announce a picture: the HTML part names it, the plain
// part is a no-break space, one entry at 0 carries its descriptor.
std::string announce(LiteralClient& from, uint32_t to, const std::string& bytes) {
    const uint32_t size = static_cast<uint32_t>(bytes.size()), crc = literal::crc32(bytes);
    char html[40];
    std::snprintf(html, sizeof html, "<img name=\"%.8x%.8x\">", crc, size);
    Entry e;
    e.flags = literal::kImage;
    e.imageSize = size;
    e.imageCrc = crc;
    from.sendText(to, html, "\xa0", literal::attributesBlock(literal::entryBytes(e)));
    return html;
}

// The path a shown picture message points at, or "".
std::string picturePath(const QueuedMessage& m) {
    const std::string head = "<img src=\"";
    if (m.body.rfind(head, 0) != 0) return "";
    return m.body.substr(head.size(), m.body.find('"', head.size()) - head.size());
}

class PictureIn : public LiteralClientTest, public ::testing::WithParamInterface<size_t> {};

// Sizes around the first chunk's room for data (1910 - 11 - the name "kot.png"), several
// chunks, one byte.
TEST_P(PictureIn, AskedForArrivesInChunksAndIsShown) {
    const std::string bytes = patternBytes(GetParam(), static_cast<uint32_t>(GetParam()) + 7);
    pat_->offerImage("kot.png", bytes);
    announce(*pat_, kUser, bytes);
    ASSERT_TRUE(
        pat_->waitFor([](const LiteralClient::State& s) { return !s.imageRequests.empty(); }));
    const Message request = pat_->state().imageRequests[0];
    EXPECT_EQ(request.sender, kUser);
    EXPECT_EQ(request.seq, 0u);
    EXPECT_EQ(request.msgClass, literal::kClassMsg);
    EXPECT_EQ(request.imageSize, bytes.size());
    EXPECT_EQ(request.imageCrc, literal::crc32(bytes));
    std::optional<QueuedMessage> picture;
    ASSERT_TRUE(eventually([&] {
        for (const QueuedMessage& m : shown()) {
            if (!picturePath(m).empty()) picture = m;
        }
        return picture.has_value();
    }));
    EXPECT_EQ(picture->from, std::to_string(kPat));
    EXPECT_NE(picture->body.find("imgcache\\"), std::string::npos) << picture->body;
    EXPECT_TRUE(readFile(platform::nativePath(picturePath(*picture))) == bytes)
        << "the stored picture is the sent one";
    EXPECT_EQ(pat_->state().imageRequests.size(), 1u);
    // It came: a keep-alive pass long after reports nothing lost.
    auto* messaging = module_->feature<messaging::MessagingManager>();
    ASSERT_TRUE(messaging);
    EXPECT_TRUE(messaging->awaitedImages().empty());
    messaging->ageAwaitedImages(platform::monotonicMs() + messaging::kImageWaitMs);
    host_->pump();
    for (const QueuedMessage& m : shown()) EXPECT_NE(m.type, ChatMessage::TYPE_NOTICE) << m.body;
}

INSTANTIATE_TEST_SUITE_P(Sizes, PictureIn, ::testing::Values(1, 1892, 1893, 6000));

// A picture in the middle of a text: the text is shown, and the last picture the message
// announces is asked for and shown.
TEST_F(LiteralClientTest, PicturesInsideATextOnlyTheLastIsAskedFor) {
    const std::string first = patternBytes(300, 1), second = patternBytes(2500, 2);
    pat_->offerImage("pierwszy.png", first);
    pat_->offerImage("drugi.png", second);
    auto picture = [](uint16_t at, const std::string& bytes) {
        Entry e = style(at, literal::kImage | literal::kBold);
        e.imageSize = static_cast<uint32_t>(bytes.size());
        e.imageCrc = literal::crc32(bytes);
        return e;
    };
    const std::string plain = cp1250("Zobacz: \xc2\xa0 i \xc2\xa0 koniec");
    const std::vector<Entry> list = {style(0, 0), picture(8, first), style(9, 0),
                                     picture(12, second), style(13, 0)};
    pat_->sendText(kUser, "Zobacz", plain, literal::attributesBlock(literal::entries(list)));
    std::optional<QueuedMessage> text, image;
    ASSERT_TRUE(eventually([&] {
        for (const QueuedMessage& m : shown()) {
            (picturePath(m).empty() ? text : image) = m;
        }
        return text && image;
    }));
    std::string characters;
    for (const Styled& ch : render(text->body)) characters += ch.c;
    EXPECT_EQ(characters, plain);
    EXPECT_EQ(show(render(text->body)), show(render(plain, list)));
    ASSERT_EQ(pat_->state().imageRequests.size(), 1u);
    EXPECT_EQ(pat_->state().imageRequests[0].imageCrc, literal::crc32(second));
    EXPECT_TRUE(readFile(platform::nativePath(picturePath(*image))) == second);
}

// A client that logged in (with the GG32 hash) taking pictures of up to 2 KiB: a larger one
// is not announced and the user is told both sizes; one within it goes.
TEST_F(LiteralClientTest, PictureLargerThanTheClientTakesIsNotSent) {
    tomek_ = client(kTomek, 1, 2);
    ASSERT_TRUE(tomek_);
    const int32_t row = rowOf("1003");
    ASSERT_TRUE(eventually([&] { return host_->contact(row)->status != 0; }))
        << "the module sees Tomek online, with what he takes";
    auto queue = [&](const std::string& name, const std::string& bytes) {
        const std::string path = host_->rootFolder() + "/" + name;
        {
            std::ofstream out(path, std::ios::binary);
            out << bytes;
        }
        ChatMessage m = sendRequest(ChatMessage::TYPE_IMAGE, "1003", path.c_str());
        host_->submit(index_, m);
    };
    queue("duzy.png", patternBytes(5000, 4));
    std::optional<QueuedMessage> notice;
    ASSERT_TRUE(eventually([&] {
        for (const QueuedMessage& m : shown()) {
            if (m.type == ChatMessage::TYPE_NOTICE) notice = m;
        }
        return notice.has_value();
    }));
    EXPECT_EQ(notice->body, cp1250("Obrazek nie został wysłany: ma 5 KB, a odbiorca przyjmuje "
                                   "obrazki do 2 KB."));
    const std::string small = patternBytes(2048, 5);
    queue("maly.png", small);
    ASSERT_TRUE(eventually([&] { return !tomek_->state().images.empty(); }));
    EXPECT_TRUE(tomek_->state().images[0].bytes == small);
    EXPECT_EQ(tomek_->state().messages.size(), 1u) << "only the small one was announced";
}

TEST_F(LiteralClientTest, PictureSentArrivesByteForByte) {
    const std::string bytes = patternBytes(5000);
    const std::string path = host_->rootFolder() + "/zdjęcie.png";
    {
        // By its UTF-8 name (on Windows the wide-character one), as the module opens it.
        const std::u8string name(reinterpret_cast<const char8_t*>(path.data()), path.size());
        std::ofstream out(std::filesystem::path(name), std::ios::binary);
        out << bytes;
    }
    ChatMessage m = sendRequest(ChatMessage::TYPE_IMAGE, "1002", cp1250(path).c_str());
    const std::string body = cp1250(path);
    m.body = body.c_str();
    host_->submit(index_, m);
    // The announcement: one entry with the picture's descriptor, the HTML part names it.
    ASSERT_TRUE(eventually([&] { return !pat_->state().images.empty(); }))
        << "the host hands the request back, the client asks for the picture";
    auto announced = textNumber(*pat_, 1);
    ASSERT_TRUE(announced);
    const std::vector<Entry> list = literal::readEntries(announced->attributes);
    ASSERT_FALSE(list.empty());
    EXPECT_TRUE(list.back().flags & literal::kImage);
    EXPECT_EQ(list.back().imageSize, bytes.size());
    EXPECT_EQ(list.back().imageCrc, literal::crc32(bytes));
    char name[40];
    std::snprintf(name, sizeof name, "%.8x%.8x", literal::crc32(bytes),
                  static_cast<unsigned>(bytes.size()));
    EXPECT_NE(announced->html.find(name), std::string::npos) << announced->html;
    // The client asked for it; the chunks put together are the file.
    ASSERT_TRUE(pat_->waitFor([](const LiteralClient::State& s) { return !s.images.empty(); }));
    const LiteralClient::Image image = pat_->state().images[0];
    EXPECT_EQ(image.sender, kUser);
    EXPECT_EQ(image.name, cp1250("zdjęcie.png"));
    EXPECT_TRUE(image.bytes == bytes) << "received bytes differ";
    const auto chunks = pat_->state().chunks;
    ASSERT_EQ(chunks.size(), 3u) << "1910-byte data areas";
    EXPECT_EQ(chunks[0].chunkKind, literal::kOptImageReply);
    EXPECT_EQ(chunks[0].chunkData.size(), 1910u - 11 - image.name.size());
    EXPECT_EQ(chunks[1].chunkKind, literal::kOptImageMore);
    EXPECT_EQ(chunks[1].chunkData.size(), 1910u - 10);
    for (const Message& c : chunks) EXPECT_EQ(c.msgClass, literal::kClassMsg);
    // The last chunk's acknowledgement tells the user.
    EXPECT_TRUE(eventually([&] {
        for (const QueuedMessage& q : shown()) {
            if (q.body == cp1250("Obrazek wysłany poprawnie")) return true;
        }
        return false;
    })) <<
        [&] {
            std::string all;
            for (const QueuedMessage& q : shown()) all += q.body + " | ";
            return all;
        }();
}

// ---------------------------------------------------------------------------------------
// A client that lies.

// Raw bytes of an attributes block: the head says `length`, `bytes` follow.
std::string lyingAttributes(uint16_t length, const std::string& bytes) {
    std::string b;
    literal::put8(b, literal::kOptAttributes);
    literal::put16(b, length);
    return b + bytes;
}

struct LieCase {
    const char* name;
    const char* plain;
    std::string options;  // the option blocks as sent
    bool readable;        // the description's reader still takes the message
};

const LieCase kLies[] = {
    {"AttributesLengthPastTheEnd", "tekst",
     lyingAttributes(200, literal::entries({style(0, literal::kBold)})), false},
    {"AttributesLengthCutsAnEntry", "tekst",
     lyingAttributes(4, literal::entries({style(0, literal::kBold | literal::kColour, 0xFF)})),
     true},
    {"PositionPastTheText", "tekst",
     literal::attributesBlock(literal::entries({style(0, literal::kBold), style(5000, 0)})), true},
    {"PositionGoesBack", "raz dwa trzy",
     literal::attributesBlock(
         literal::entries({style(4, literal::kBold), style(2, literal::kItalic), style(8, 0)})),
     true},
    {"ColourCutOff", "tekst",
     literal::attributesBlock(literal::entries({style(0, literal::kBold)}) + "\x02\x00\x08\xff"),
     true},
    {"ImageDescriptorCutOff", "obrazek",
     literal::attributesBlock(std::string("\x00\x00\x80\x09\x01\x10\x00", 7)), true},
    {"ConferenceCountPastTheEnd", "narada",
     literal::conferenceBlock({kTomek}).replace(1, 4, std::string("\xe8\x03\x00\x00", 4)), false},
};

class Lies : public LiteralClientTest, public ::testing::WithParamInterface<LieCase> {};

// What can be read is shown whole and nothing else; what cannot is not shown, and the user
// is told a message was lost; the session goes on; no picture is asked for.
TEST_P(Lies, NothingWrongIsShownAndTheSessionGoesOn) {
    const LieCase& c = GetParam();
    const std::string plain = cp1250(c.plain);
    ASSERT_NE(pat_->sendText(kUser, plain, plain, c.options), 0u);
    ASSERT_NE(pat_->sendText(kUser, "koniec", "koniec", ""), 0u);
    ASSERT_TRUE(eventually([&] {
        const auto all = shown();
        return !all.empty() && all.back().body == "koniec";
    }));
    const auto all = shown();
    ASSERT_EQ(all.size(), 2u);
    if (c.readable) {
        std::string characters;
        for (const Styled& ch : render(all[0].body)) characters += ch.c;
        EXPECT_EQ(characters, plain) << all[0].body;
        EXPECT_EQ(all[0].type, ChatMessage::TYPE_CHAT);
    } else {
        // The user is told a message was lost, in the conversation with its sender.
        EXPECT_EQ(all[0].type, ChatMessage::TYPE_NOTICE);
        EXPECT_EQ(all[0].from, std::to_string(kPat));
        EXPECT_EQ(
            all[0].body,
            cp1250("Wiadomość od tego kontaktu przyszła uszkodzona i nie dała się odczytać."));
    }
    EXPECT_TRUE(pat_->state().imageRequests.empty());
    EXPECT_EQ(rowOf("1002;1003;"), -1);
}

INSTANTIATE_TEST_SUITE_P(Cases, Lies, ::testing::ValuesIn(kLies),
                         [](const auto& info) { return std::string(info.param.name); });

struct ReplyLie {
    const char* name;
    // The data areas sent for the picture `bytes` named `name`.
    std::function<std::vector<std::string>(const std::string& name, const std::string& bytes)>
        chunks;
    bool shown;          // the picture is shown (and then it is the announced one)
    const char* notice;  // the notice the user gets instead (UTF-8), or null
};

// The data areas of `bytes` announced as `size` and `crc`.
std::vector<std::string> areas(const std::string& name, const std::string& bytes, uint32_t size,
                               uint32_t crc) {
    std::vector<std::string> out = literal::imageChunks(name, bytes);
    for (std::string& a : out) {
        std::string field;
        literal::put32(field, size);
        literal::put32(field, crc);
        a.replace(2, 8, field);
    }
    return out;
}

const std::string kOther = patternBytes(4000, 99);

const ReplyLie kReplyLies[] = {
    {"MoreBytesThanAnnounced",
     [](const std::string& n, const std::string& b) {
         return areas(n, b + patternBytes(700, 5), static_cast<uint32_t>(b.size()),
                      literal::crc32(b));
     },
     true, nullptr},
    {"ChunkAnnouncesAnotherSize",
     [](const std::string& n, const std::string& b) {
         auto a = literal::imageChunks(n, b);
         std::string field;
         literal::put32(field, static_cast<uint32_t>(b.size() + 1));
         a[1].replace(2, 4, field);
         return a;
     },
     false, "Obrazek nie dotarł"},
    {"FewerBytesThanAnnounced",
     [](const std::string& n, const std::string& b) {
         auto a = literal::imageChunks(n, b);
         a.pop_back();
         return a;
     },
     false, "Obrazek nie dotarł"},
    {"BytesOfAnotherPicture",
     [](const std::string& n, const std::string& b) {
         return areas(n, kOther, static_cast<uint32_t>(b.size()), literal::crc32(b));
     },
     false, "Obrazek nie dotarł"},
    {"StartsOverWithAFirstChunk",
     [](const std::string& n, const std::string& b) {
         auto a = literal::imageChunks(n, b);
         const std::vector<std::string> again(a.begin(), a.begin() + 2);
         a.insert(a.begin() + 2, again.begin(), again.end());
         return a;
     },
     true, nullptr},
    {"SenderDoesNotHaveIt",
     [](const std::string&, const std::string& b) {
         std::string a;
         literal::put8(a, 0);
         literal::put8(a, literal::kOptImageReply);
         literal::put32(a, static_cast<uint32_t>(b.size()));
         literal::put32(a, literal::crc32(b));
         return std::vector<std::string>{a};
     },
     false, "Obrazek nie dotarł: nadawca już go nie udostępnia."},
};

class ReplyLies : public LiteralClientTest, public ::testing::WithParamInterface<ReplyLie> {};

TEST_P(ReplyLies, NoWrongPictureAndANoticeWhenItIsLost) {
    const ReplyLie& c = GetParam();
    const std::string bytes = patternBytes(4000, 42);
    pat_->offerImage("kot.png", bytes);
    pat_->setChunker(c.chunks);
    announce(*pat_, kUser, bytes);
    ASSERT_TRUE(
        pat_->waitFor([](const LiteralClient::State& s) { return !s.imageRequests.empty(); }));
    // The chunks went before this message.
    ASSERT_NE(pat_->sendText(kUser, "koniec", "koniec", ""), 0u);
    ASSERT_TRUE(eventually([&] {
        for (const QueuedMessage& m : shown()) {
            if (m.body == "koniec") return true;
        }
        return false;
    }));
    // A keep-alive pass long after the request.
    auto* messaging = module_->feature<messaging::MessagingManager>();
    ASSERT_TRUE(messaging);
    messaging->ageAwaitedImages(platform::monotonicMs() + messaging::kImageWaitMs);
    EXPECT_TRUE(messaging->awaitedImages().empty());
    host_->pump();
    std::vector<std::string> pictures, notices;
    for (const QueuedMessage& m : shown()) {
        if (!picturePath(m).empty()) pictures.push_back(picturePath(m));
        if (m.type == ChatMessage::TYPE_NOTICE) notices.push_back(m.body);
    }
    if (c.shown) {
        ASSERT_EQ(pictures.size(), 1u);
        EXPECT_TRUE(readFile(platform::nativePath(pictures[0])) == bytes);
    } else {
        EXPECT_TRUE(pictures.empty()) << pictures[0];
    }
    if (c.notice) {
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_EQ(notices[0].rfind(cp1250(c.notice), 0), 0u) << notices[0];
    } else {
        EXPECT_TRUE(notices.empty()) << notices[0] << " (" << notices.size() << ")";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ReplyLies, ::testing::ValuesIn(kReplyLies),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace plover::test
