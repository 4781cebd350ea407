// ContactBook export and import of 10,000 and 20,000 contacts with every element filled,
// and the read of the 10,000-contact file into the model next to `xmllint --noout` on the
// same file. Fails (exit 1) when the 20,000 run takes more than 2.2 times the 10,000 run,
// or the read takes more than twice as long as xmllint's parse.
//
// The host is a small table host of this benchmark with constant-time lookups, so the
// times are the plug-in's own and not those of a simulator's bookkeeping.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "codecs/codecs.h"
#include "contacts/contactbook.h"
#include "contacts/contactbook_host.h"
#include "host/host.h"

namespace {

// Times the contact book code at two sizes against a host held in memory, then compares reading
// the result with an external XML parser. Each Size fills its own source TableHost once; exports
// read that host and leave their text behind, and imports feed the text into a fresh, empty
// TableHost. The smaller export is then written to a temporary directory, so that the model and
// xmllint work on the same bytes. Only the fastest run of each step counts, and either limit being
// exceeded turns the exit code to 1.
constexpr int kColumns = 39;

struct Cell {
    int32_t number = 0;
    std::string text;
};

// Answers the plug-in from plain vectors and hash maps. Rows are addressed by index and only ever
// appended, so a row number handed out stays valid. The two scratch members have no lock, which
// fits a host that starts no threads.
class TableHost final : public HostControl {
  public:
    std::string groups;                            // configuration column 17
    std::vector<std::array<Cell, kColumns>> rows;  // row 0: the user's own row
    std::unordered_map<std::string, int32_t> rowByUid;
    std::unordered_map<std::string, bool> ignored;
    size_t messages = 0;

    // Row 0 exists from the start, so contacts begin at row 1 and the reported contact count is
    // one more than the contacts added.
    TableHost() { rows.emplace_back(); }

    // Appends without looking for an existing uid. For a repeated uid, emplace keeps the first
    // mapping, so lookups go on finding the older row.
    int32_t addRow(const std::string& uid, int32_t net) {
        rows.emplace_back();
        const auto row = static_cast<int32_t>(rows.size() - 1);
        rows[row][0].text = uid;
        rows[row][1].number = net;
        rowByUid.emplace(uid, row);
        return row;
    }

    uint32_t PLOVER_STDCALL GetPluginId() override { return 1; }
    void PLOVER_STDCALL SetError(int32_t) override {}
    HostResult PLOVER_STDCALL Send(HostMessage* m) override {
        ++messages;
        const char* text = reinterpret_cast<const char*>(m->p2);
        switch (m->id) {
            case HM_CONTACT_COUNT:
                return static_cast<HostResult>(rows.size());
            case HM_FIND_CONTACT: {
                const auto it = rowByUid.find(text);
                // Row 0 is a valid row, so a missing uid has to be -1 and not 0.
                return it == rowByUid.end() ? -1 : it->second;
            }
            case HM_ADD_CONTACT:
                return addRow(text, static_cast<int32_t>(m->p1));
            case HM_IS_IGNORED:
                return ignored.count(text) ? 1 : 0;
            case HM_IGNORE:
                ignored[text] = true;
                return 1;
            case HM_UNIGNORE:
                ignored.erase(text);
                return 1;
            default:
                return 0;
        }
    }
    HostResult PLOVER_STDCALL SendDirect(uint32_t, HostMessage*) override { return 0; }
    void PLOVER_STDCALL PumpMessages() override {}
    // There is one buffer for all requests: a second call overwrites the first block and may move
    // it, so a caller can use only the latest one.
    void* PLOVER_STDCALL AllocTemp(uint32_t bytes) override {
        temp_.assign(bytes, 0);
        return temp_.data();
    }
    // Returns 1 when the cell exists and 0 otherwise. The configuration table ignores the row and
    // has text in column 17 alone; other columns read as empty text or 0.
    int32_t PLOVER_STDCALL GetValue(int32_t table, int32_t row, int32_t column,
                                    HostValue* v) override {
        const Cell* cell = nullptr;
        Cell config;
        if (table == TABLE_CONFIG) {
            config.text = column == 17 ? groups : "";
            cell = &config;
        } else if (row >= 0 && static_cast<size_t>(row) < rows.size() && column >= 0 &&
                   column < kColumns) {
            cell = &rows[row][column];
        } else {
            return 0;
        }
        if (v->type == HostValue::INT) {
            v->value = cell->number;
        } else if (v->bufferSize == 0) {
            // With no buffer supplied, the caller gets a pointer into this host's own copy. It
            // holds only until the next read of this kind, which replaces the text.
            valueText_ = cell->text;
            v->value = reinterpret_cast<intptr_t>(valueText_.c_str());
        } else {
            char* out = reinterpret_cast<char*>(v->value);
            // One byte is kept for the terminator: a 5-character text read into a 4-byte buffer
            // gives 3 characters and the NUL.
            const size_t n = std::min<size_t>(cell->text.size(), v->bufferSize - 1);
            std::memcpy(out, cell->text.data(), n);
            out[n] = '\0';
        }
        return 1;
    }
    // Writes go to the contacts table only. Text is copied into the cell, so the caller's buffer
    // may be reused after the call.
    int32_t PLOVER_STDCALL SetValue(int32_t table, int32_t row, int32_t column,
                                    HostValue* v) override {
        if (table != TABLE_CONTACTS || row < 0 || static_cast<size_t>(row) >= rows.size() ||
            column < 0 || column >= kColumns) {
            return 0;
        }
        Cell& cell = rows[row][column];
        if (v->type == HostValue::INT) {
            cell.number = static_cast<int32_t>(v->value);
        } else {
            cell.text = reinterpret_cast<const char*>(v->value);
        }
        return 1;
    }
    void* PLOVER_STDCALL BeginThread(void*, uint32_t, HostThreadProc, void*, uint32_t,
                                     uint32_t*) override {
        return nullptr;
    }
    int32_t PLOVER_STDCALL IsMainThread() override { return 1; }
    int32_t PLOVER_STDCALL HasColumn(int32_t, int32_t) override { return 1; }

  private:
    std::vector<char> temp_;
    std::string valueText_;
};

// A host of `count` contacts of network 10 with every exported column filled, in 20 groups.
void fill(TableHost& host, int count) {
    // The leading newline gives every group name a newline on both sides, the first one included:
    // "\nGrupa 0\nGrupa 1\n" and so on.
    host.groups = "\n";
    for (int g = 0; g < 20; ++g) host.groups += toHost("Grupa ") + std::to_string(g) + "\n";
    for (int i = 0; i < count; ++i) {
        const std::string n = std::to_string(1000000 + i);
        const int32_t row = host.addRow(n, 10);
        // Taken only after addRow, because growing the vector can move the rows and leave an
        // earlier reference dangling.
        auto& r = host.rows[row];
        // The two bits vary independently: contact 3 has only 0x1000, contact 7 only 0x400,
        // contact 21 both, and contact 1 neither.
        r[2].number = (i % 3 == 0 ? 0x1000 : 0) | (i % 7 == 0 ? 0x400 : 0);
        r[6].text = toHost("Żaneta ") + n;
        r[7].text = toHost("Wójcik-Łęcka");
        // The &, < and > here, and the & in column 36, make the XML escaping part of the measured
        // work.
        r[8].text = toHost("Żaneta & <Łęcka> ") + n;
        r[9].text = "+48 600 " + n;
        r[10].text = "+48 22 " + n;
        r[11].text = "zaneta." + n + "@example.pl";
        r[13].text = toHost("Łódź");
        // Packs year, month and day as year * 65536 + month * 256 + day; contact 0 gives
        // 1970-01-01, or 0x07B20101. Days stop at 28, so each date exists in its month.
        r[19].number = (1970 + i % 40) * 65536 + (1 + i % 12) * 256 + 1 + i % 28;
        r[20].number = 1 + i % 2;
        r[21].text = toHost("Grupa ") + std::to_string(i % 20);
        r[26].text = toHost("ul. Piotrkowska ") + std::to_string(i % 300);
        r[36].text = "http://example.pl/?u=" + n + "&lang=pl";
        r[38].text = toHost("łódzkie");
    }
}

double elapsedMs(const std::function<void()>& work) {
    const auto t0 = std::chrono::steady_clock::now();
    work();
    const auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

// The fastest of `runs` runs, in milliseconds.
double best(int runs, const std::function<void()>& work) {
    // Larger than any real time, so the first run always replaces it.
    double fastest = 1e300;
    for (int i = 0; i < runs; ++i) fastest = std::min(fastest, elapsedMs(work));
    return fastest;
}

// One book size: a filled source host, its exported text and the fastest times seen.
struct Size {
    // The members are constructed before this body runs, so fill works on a ready host that
    // already has its row 0.
    explicit Size(int count) : count(count) { fill(source, count); }
    int count;
    TableHost source;
    std::string text;
    double exportMs = 1e300;
    double importMs = 1e300;

    // Must run before importOnce, which reads the text stored here.
    void exportOnce() {
        Host host(&source);
        exportMs = std::min(exportMs, elapsedMs([&] { text = contactBookText(host, 10); }));
    }
    // Into a fresh host built before the clock starts and torn down after it stops.
    void importOnce() {
        auto target = std::make_unique<TableHost>();
        // Room for row 0 and all the contacts, so the rows vector does not reallocate inside the
        // timed import.
        target->rows.reserve(static_cast<size_t>(count) + 1);
        Host host(target.get());
        bool ok = false;
        importMs = std::min(importMs, elapsedMs([&] {
                                ok = importContactBookText(host, text.data(),
                                                           static_cast<uint32_t>(text.size()), 10);
                            }));
        // Checks the row count as well as the result, since a quick import that dropped contacts
        // would otherwise pass as a fast one. The 1 is row 0.
        if (!ok || target->rows.size() != static_cast<size_t>(count) + 1) {
            std::fprintf(stderr, "import of %d contacts failed\n", count);
            std::exit(1);
        }
    }
};

}  // namespace

int main() {
    bool ok = true;
    Size s10(10000);
    Size s20(20000);
    // Interleaved, so that both sizes see the same machine; the fastest run of each counts.
    for (int round = 0; round < 9; ++round) {
        s10.exportOnce();
        s20.exportOnce();
        s10.importOnce();
        s20.importOnce();
    }
    std::printf("%-10s %12s %12s %12s\n", "contacts", "export ms", "import ms", "bytes");
    for (const Size* s : {&s10, &s20}) {
        std::printf("%-10d %12.1f %12.1f %12zu\n", s->count, s->exportMs, s->importMs,
                    s->text.size());
    }
    // Cost that is linear in the contacts gives about 2.0, so the limit of 2.2 leaves a tenth for
    // noise. The fastest export and the fastest import may come from different rounds.
    const double ratio = (s20.exportMs + s20.importMs) / (s10.exportMs + s10.importMs);
    std::printf("20000/10000 export+import: %.2f (limit 2.20); export %.2f, import %.2f\n", ratio,
                s20.exportMs / s10.exportMs, s20.importMs / s10.importMs);
    // Only noted here, so that the comparison with xmllint still runs and prints.
    if (ratio > 2.2) ok = false;
    const Size& r10 = s10;

    // The 10,000-contact file, read into the model, and xmllint on the same file.
    const auto dir = std::filesystem::temp_directory_path() / "bench_contactbook";
    std::filesystem::create_directories(dir);
    const auto file = dir / "contacts10000.xml";
    const auto tiny = dir / "tiny.xml";
    // The temporary stream closes at the end of the statement, so the file is complete before
    // xmllint opens it.
    std::ofstream(file, std::ios::binary) << r10.text;
    std::ofstream(tiny, std::ios::binary) << "<a/>";
    size_t contacts = 0;
    // The timed work includes the code page conversion and the destruction of the book and the
    // converted text, as both go out of scope inside the lambda.
    const double readMs = best(7, [&] {
        std::unique_ptr<char, decltype(&std::free)> cp(
            gg_utf8_to_cp(r10.text.data(), r10.text.size()), &std::free);
        ContactBook book;
        if (!cp || !book.fromXml(cp.get())) {
            std::fprintf(stderr, "the exported file does not read back\n");
            std::exit(1);
        }
        contacts = book.Contacts.items.size();
    });
    const std::string lint = "xmllint --noout '" + file.string() + "'";
    const std::string lintTiny = "xmllint --noout '" + tiny.string() + "'";
    int status = 0;
    // Or-ing the results keeps a failure from any single run, whichever run turns out fastest.
    const double xmllintMs = best(7, [&] { status |= std::system(lint.c_str()); });
    // Parsing a one-element file costs next to nothing, so this measures starting the shell and
    // xmllint, to be subtracted below.
    const double startMs = best(7, [&] { status |= std::system(lintTiny.c_str()); });
    // Done before the status check, so the files are also removed when xmllint failed.
    std::filesystem::remove_all(dir);
    if (status != 0) {
        std::printf("xmllint is missing or rejected the file (status %d)\n", status);
        return 1;
    }
    // Noise can make the difference zero or negative; the floor keeps the ratio below finite and
    // positive. With 30 ms in total and 4 ms of start-up, the parse is 26 ms and the read may take
    // up to 52 ms.
    const double parseMs = std::max(xmllintMs - startMs, 0.001);
    std::printf("read 10000 (UTF-8 to CP1250 + fromXml, %zu contacts): %.1f ms\n", contacts,
                readMs);
    std::printf("xmllint --noout: %.1f ms, of which start-up %.1f ms, parse %.1f ms\n", xmllintMs,
                startMs, parseMs);
    std::printf("read / xmllint parse: %.2f (limit 2.00); read / xmllint whole run: %.2f\n",
                readMs / parseMs, readMs / xmllintMs);
    // Only the parse time decides; the ratio to the whole xmllint run is printed for information.
    if (readMs > 2 * parseMs) ok = false;
    std::printf("%s\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}
