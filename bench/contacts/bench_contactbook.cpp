// ContactBook export and import (the UTF-8 text to CP1250, the XML into the model, the model
// into the host) of 10,000 and 100,000 contacts with every element filled, next to
// `xmllint --noout` on the 100,000-contact file in the same run, sample by sample. Fails
// (exit 1) when the import of 100,000 contacts takes more than 1.2 times xmllint's whole
// run on the same file, or when ten times the contacts cost more than eleven times as much
// (export or import).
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
#include "support/samples.h"

namespace {

constexpr int kColumns = 39;

struct Cell {
    int32_t number = 0;
    std::string text;
};

// The cells a row has, few of the columns: a real host's list keeps no room for every
// column of every contact, and neither does this one, so that the host's own memory does
// not grow the times of a large book.
class Row {
  public:
    Cell& operator[](int32_t column) {
        for (auto& [c, cell] : cells_) {
            if (c == column) return cell;
        }
        return cells_.emplace_back(column, Cell{}).second;
    }
    const Cell* find(int32_t column) const {
        for (const auto& [c, cell] : cells_) {
            if (c == column) return &cell;
        }
        return nullptr;
    }

  private:
    std::vector<std::pair<int32_t, Cell>> cells_;
};

class TableHost final : public HostControl {
  public:
    std::string groups;     // configuration column 17
    std::vector<Row> rows;  // row 0: the user's own row
    std::unordered_map<std::string, int32_t> rowByUid;
    std::unordered_map<std::string, bool> ignored;
    size_t messages = 0;

    TableHost() { rows.emplace_back(); }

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
    void* PLOVER_STDCALL AllocTemp(uint32_t bytes) override {
        temp_.assign(bytes, 0);
        return temp_.data();
    }
    int32_t PLOVER_STDCALL GetValue(int32_t table, int32_t row, int32_t column,
                                    HostValue* v) override {
        const Cell* cell = nullptr;
        Cell config;
        if (table == TABLE_CONFIG) {
            config.text = column == 17 ? groups : "";
            cell = &config;
        } else if (row >= 0 && static_cast<size_t>(row) < rows.size() && column >= 0 &&
                   column < kColumns) {
            static const Cell empty;
            cell = rows[row].find(column);
            if (!cell) cell = &empty;
        } else {
            return 0;
        }
        if (v->type == HostValue::INT) {
            v->value = cell->number;
        } else if (v->bufferSize == 0) {
            valueText_ = cell->text;
            v->value = reinterpret_cast<intptr_t>(valueText_.c_str());
        } else {
            char* out = reinterpret_cast<char*>(v->value);
            const size_t n = std::min<size_t>(cell->text.size(), v->bufferSize - 1);
            std::memcpy(out, cell->text.data(), n);
            out[n] = '\0';
        }
        return 1;
    }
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
    host.groups = "\n";
    for (int g = 0; g < 20; ++g) host.groups += toHost("Grupa ") + std::to_string(g) + "\n";
    for (int i = 0; i < count; ++i) {
        const std::string n = std::to_string(1000000 + i);
        const int32_t row = host.addRow(n, 10);
        auto& r = host.rows[row];
        r[2].number = (i % 3 == 0 ? 0x1000 : 0) | (i % 7 == 0 ? 0x400 : 0);
        r[6].text = toHost("Żaneta ") + n;
        r[7].text = toHost("Wójcik-Łęcka");
        r[8].text = toHost("Żaneta & <Łęcka> ") + n;
        r[9].text = "+48 600 " + n;
        r[10].text = "+48 22 " + n;
        r[11].text = "zaneta." + n + "@example.pl";
        r[13].text = toHost("Łódź");
        r[19].number = (1970 + i % 40) * 65536 + (1 + i % 12) * 256 + 1 + i % 28;
        r[20].number = 1 + i % 2;
        r[21].text = toHost("Grupa ") + std::to_string(i % 20);
        r[26].text = toHost("ul. Piotrkowska ") + std::to_string(i % 300);
        r[36].text = "http://example.pl/?u=" + n + "&lang=pl";
        r[38].text = toHost("łódzkie");
    }
}

// One book size: a filled source host and its exported text.
struct Size {
    explicit Size(int count) : count(count) { fill(source, count); }
    int count;
    TableHost source;
    std::string text;
    bench::Samples exportMs;
    bench::Samples importMs;

    void exportOnce() {
        Host host(&source);
        exportMs.add(bench::elapsedMs([&] { text = contactBookText(host, 10); }));
    }
    // Into a fresh host built before the clock starts and torn down after it stops.
    void importOnce() {
        auto target = std::make_unique<TableHost>();
        target->rows.reserve(static_cast<size_t>(count) + 1);
        target->rowByUid.reserve(static_cast<size_t>(count));
        Host host(target.get());
        bool ok = false;
        // As a file is imported: the bytes read into memory, handed over and converted
        // where they lie.
        std::string bytes = text;
        importMs.add(
            bench::elapsedMs([&] { ok = importContactBookText(host, std::move(bytes), 10); }));
        if (!ok || target->rows.size() != static_cast<size_t>(count) + 1) {
            std::fprintf(stderr, "import of %d contacts failed\n", count);
            std::exit(1);
        }
    }
};

}  // namespace

int main() {
    bool ok = true;
    Size small(10000);
    Size large(100000);
    const auto dir = std::filesystem::temp_directory_path() /
                     ("bench_contactbook_" +
                      std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(dir);
    const auto file = dir / "contacts100000.xml";
    const std::string lint = "xmllint --noout '" + file.string() + "'";
    bench::Samples xmllint;
    int status = 0;
    // Interleaved, so that every measurement sees the same machine.
    constexpr int kRounds = 5;
    for (int round = 0; round < kRounds; ++round) {
        small.exportOnce();
        large.exportOnce();
        if (round == 0) std::ofstream(file, std::ios::binary) << large.text;
        small.importOnce();
        if (round % 2) {
            large.importOnce();
            xmllint.add(bench::elapsedMs([&] { status |= std::system(lint.c_str()); }));
        } else {
            xmllint.add(bench::elapsedMs([&] { status |= std::system(lint.c_str()); }));
            large.importOnce();
        }
    }
    std::filesystem::remove_all(dir);
    if (status != 0) {
        std::printf("xmllint is missing or rejected the file (status %d)\n", status);
        return 1;
    }
    std::printf("ContactBook, %zu and %zu bytes:\n", small.text.size(), large.text.size());
    bench::print("export 10000", small.exportMs);
    bench::print("export 100000", large.exportMs);
    bench::print("import 10000", small.importMs);
    bench::print("import 100000", large.importMs);
    bench::print("xmllint --noout, 100000", xmllint);
    ok &= bench::check("import 100000 / xmllint --noout", bench::ratios(large.importMs, xmllint),
                       1.2);
    ok &=
        bench::check("export 100000 / 10000", bench::ratios(large.exportMs, small.exportMs), 11.0);
    ok &=
        bench::check("import 100000 / 10000", bench::ratios(large.importMs, small.importMs), 11.0);
    return bench::verdict(ok);
}
