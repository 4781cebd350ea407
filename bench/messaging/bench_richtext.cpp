// Throughput of the rich-text conversions on long messages, next to escapeHtml alone on
// the same text. Each conversion runs at two sizes (30 KiB and 60 KiB), repeated with the
// short repetitions interleaved at random. Other work on the machine only ever adds time,
// so the summary at the end takes the fastest repetition of each: its rate in MB/s and how
// many times longer the 60 KiB text takes (at most 2.2 for a conversion linear in the
// text).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "messaging/richtext.h"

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

// The cost per byte as time per byte, not as a rate: the repetitions are summed up by
// their least value, and the least time per byte belongs to the fastest run, as the least
// time does (the least rate would be the slowest run's). The summary prints MB/s.
void finish(benchmark::State& state, size_t bytes) {
    state.counters["s_per_byte"] = benchmark::Counter(
        static_cast<double>(bytes),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_EscapeHtmlReceivedText(benchmark::State& state) {
    const std::string text = receivedText(static_cast<size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(escapeHtml(text));
    finish(state, text.size());
}

void BM_GgToHtml(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    const std::string text = receivedText(size);
    const std::vector<uint8_t> entries = entriesEvery16(size);
    QuietEnvironment env;
    for (auto _ : state) {
        std::string html;
        ImageDescriptor image;
        benchmark::DoNotOptimize(
            ggToHtml(text.c_str(), entries.data(), entries.size(), html, image, env));
        benchmark::DoNotOptimize(html.data());
    }
    finish(state, text.size());
}

void BM_EscapeHtmlHostBody(benchmark::State& state) {
    const std::string body = hostBody(static_cast<size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(escapeHtml(body));
    finish(state, body.size());
}

void BM_RichTextMessage(benchmark::State& state) {
    const std::string body = hostBody(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        RichTextMessage m(body.c_str());
        benchmark::DoNotOptimize(m.formats());
    }
    finish(state, body.size());
}

constexpr int64_t kHalf = 30 * 1024;
constexpr int64_t kFull = 60 * 1024;
constexpr int kRepetitions = 25;

// The console report, plus the least CPU time of every benchmark and size.
class SummaryReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "min") {
                least_[run.run_name.function_name][run.run_name.args] = run.GetAdjustedCPUTime();
            }
        }
    }

    void summary() const {
        const std::pair<const char*, const char*> pairs[] = {
            {"BM_GgToHtml", "BM_EscapeHtmlReceivedText"},
            {"BM_RichTextMessage", "BM_EscapeHtmlHostBody"},
        };
        std::printf("\n%-20s %10s %10s %12s %12s %8s\n", "conversion", "30K MB/s", "60K MB/s",
                    "escape MB/s", "60K / 30K", "linear");
        for (const auto& [name, baseline] : pairs) {
            const double half = time(name, kHalf), full = time(name, kFull);
            const double escape = time(baseline, kFull);
            if (half <= 0 || full <= 0 || escape <= 0) continue;
            const double ratio = full / half;
            std::printf("%-20s %10.1f %10.1f %12.1f %12.2f %8s\n", name + 3, rate(kHalf, half),
                        rate(kFull, full), rate(kFull, escape), ratio, ratio <= 2.2 ? "yes" : "NO");
        }
    }

  private:
    double time(const std::string& name, int64_t size) const {
        auto f = least_.find(name);
        if (f == least_.end()) return 0;
        auto a = f->second.find(std::to_string(size));
        return a == f->second.end() ? 0 : a->second;
    }
    // Times are in nanoseconds; 1 MB is 10^6 bytes.
    static double rate(int64_t bytes, double ns) { return static_cast<double>(bytes) / ns * 1e3; }

    std::map<std::string, std::map<std::string, double>> least_;
};

void registerAll() {
    const std::pair<const char*, void (*)(benchmark::State&)> all[] = {
        {"BM_EscapeHtmlReceivedText", BM_EscapeHtmlReceivedText},
        {"BM_GgToHtml", BM_GgToHtml},
        {"BM_EscapeHtmlHostBody", BM_EscapeHtmlHostBody},
        {"BM_RichTextMessage", BM_RichTextMessage},
    };
    for (const auto& [name, fn] : all) {
        benchmark::RegisterBenchmark(name, fn)
            ->Arg(kHalf)
            ->Arg(kFull)
            ->MinTime(0.05)
            ->Repetitions(kRepetitions)
            ->ComputeStatistics(
                "min",
                [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
            ->ReportAggregatesOnly(true);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Interleave by default; a flag on the command line still wins.
    std::vector<char*> args(argv, argv + argc);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave.data());
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    registerAll();
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.summary();
    benchmark::Shutdown();
    return 0;
}
