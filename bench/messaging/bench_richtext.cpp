// Throughput of the rich-text conversions on long messages (received text to HTML, a
// host's body to the message with its formats), next to escapeHtml alone on the same
// text. Each conversion runs at 30 KiB and 60 KiB, the two sizes and the baseline taking
// turns sample by sample. Fails (exit 1) when the 60 KiB text takes more than 2.2 times
// the 30 KiB one (a conversion linear in the text takes twice as long), for either.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "messaging/richtext.h"
#include "support/samples.h"

namespace {

struct QuietEnvironment : RichTextEnvironment {
    int imagesOn() override { return 1; }
    void debugLog(const char*) override {}
};

// Received text: Polish words and spaces, with a character that needs escaping about
// once in 60 bytes.
std::string receivedText(size_t size) {
    static const char* const kWords[] = {"Za\xBF\xF3\xB3\xE6",
                                         "g\xEA\x9Cl\xB9",
                                         "ja\x9F\xF1",
                                         "wiadomo\x9C\xE6",
                                         "jutro",
                                         "o",
                                         "&",
                                         "kt\xF3rej?",
                                         "<3",
                                         "\"cytat\"",
                                         "dobrze",
                                         "tak"};
    std::string text;
    text.reserve(size + 16);
    for (size_t k = 0; text.size() < size; ++k) {
        text += kWords[(k * 7 + k / 5) % (sizeof kWords / sizeof *kWords)];
        text += ' ';
    }
    text.resize(size);
    return text;
}

// An entry every 16 characters, cycling through bold, italic, underline, colours (some
// repeated, some black), no colour, and now and then an image.
std::vector<uint8_t> entriesEvery16(size_t size) {
    std::vector<uint8_t> out;
    static const uint8_t kColours[][3] = {{0xFF, 0, 0}, {0, 0, 0xFF}, {0, 0x80, 0}, {0, 0, 0}};
    for (size_t position = 0, k = 0; position < size; position += 16, ++k) {
        FormatEntry e;
        e.position = static_cast<uint16_t>(position);
        e.font = static_cast<uint8_t>(k % 8);
        if (k % 5 != 4) {
            e.font |= kFontColour;
            const uint8_t* c = kColours[k % 4];
            e.colour = {c[0], c[1], c[2]};
        }
        if (k % 64 == 63) {
            e.font |= kFontImage;
            e.image = {0, static_cast<uint32_t>(k), static_cast<uint32_t>(k * 31)};
        }
        e.appendTo(out);
    }
    return out;
}

// Host body: a tag (markup of the plain part, allowed and refused HTML) every 16 characters.
std::string hostBody(size_t size) {
    static const char* const kTags[] = {
        "<b>",     "</b>", "<i>", "<U>", "</u>", "</I>", "<br>", "<p>", "<font color=#FF0000>",
        "</font>", "\r\n"};
    std::string body;
    body.reserve(size + 32);
    for (size_t k = 0; body.size() < size; ++k) {
        const std::string tag = kTags[k % (sizeof kTags / sizeof *kTags)];
        body += tag;
        for (size_t n = tag.size(); n < 16; ++n) body += static_cast<char>('a' + (k + n) % 26);
    }
    body.resize(size);
    return body;
}

constexpr size_t kHalf = 30 * 1024;
constexpr size_t kFull = 60 * 1024;
constexpr int kSamples = 15;
volatile size_t sink = 0;  // what the conversions produced, so that none is left out

// Microseconds per run of `work`, the mean of enough runs for about 5 ms.
double perRunUs(const std::function<void()>& work) {
    int runs = 1;
    for (;;) {
        const double ms = bench::elapsedMs([&] {
            for (int i = 0; i < runs; ++i) work();
        });
        if (ms >= 5 || runs >= (1 << 20)) return ms * 1e3 / runs;
        runs *= 2;
    }
}

struct Conversion {
    const char* name;
    std::function<void()> half, full, escapeFull;
};

bool measure(const Conversion& c) {
    bench::Samples half, full, escape;
    for (int i = 0; i < kSamples; ++i) {
        if (i % 2) {
            full.add(perRunUs(c.full));
            half.add(perRunUs(c.half));
        } else {
            half.add(perRunUs(c.half));
            full.add(perRunUs(c.full));
        }
        escape.add(perRunUs(c.escapeFull));
    }
    std::printf("%s:\n", c.name);
    bench::print("30 KiB", half, "us");
    bench::print("60 KiB", full, "us");
    bench::print("escapeHtml alone, 60 KiB", escape, "us");
    bench::inform("60 KiB / escapeHtml", bench::ratios(full, escape));
    return bench::check("60 KiB / 30 KiB (linear: 2)", bench::ratios(full, half), 2.2);
}

}  // namespace

int main() {
    QuietEnvironment env;
    const std::string textHalf = receivedText(kHalf), textFull = receivedText(kFull);
    const std::vector<uint8_t> entriesHalf = entriesEvery16(kHalf),
                               entriesFull = entriesEvery16(kFull);
    const std::string bodyHalf = hostBody(kHalf), bodyFull = hostBody(kFull);
    const auto toHtml = [&env](const std::string& text, const std::vector<uint8_t>& entries) {
        std::string html;
        ImageDescriptor image;
        const bool converted =
            ggToHtml(text.c_str(), entries.data(), entries.size(), html, image, env);
        sink = sink + converted;
        sink = sink + html.size();
    };
    const auto message = [](const std::string& body) {
        RichTextMessage m(body.c_str());
        sink = sink + m.formatsLength();
    };
    const Conversion conversions[] = {
        {"received text to HTML (ggToHtml)", [&] { toHtml(textHalf, entriesHalf); },
         [&] { toHtml(textFull, entriesFull); },
         [&] { sink = sink + escapeHtml(textFull).size(); }},
        {"host body to a message (RichTextMessage)", [&] { message(bodyHalf); },
         [&] { message(bodyFull); }, [&] { sink = sink + escapeHtml(bodyFull).size(); }},
    };
    bool ok = true;
    for (const auto& c : conversions) ok &= measure(c);
    return bench::verdict(ok);
}
