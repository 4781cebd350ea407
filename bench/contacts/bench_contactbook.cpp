// ContactBook export and import (the UTF-8 text to CP1250, the XML into the model, the model
// into the host) of 10,000 and 100,000 contacts with every element filled, next to
// `xmllint --noout` on the 100,000-contact file in the same run, sample by sample. Fails
// (exit 1) when the import of 100,000 contacts takes more than 1.2 times xmllint's whole
// run on the same file, or when ten times the contacts cost more than eleven times as much
// (export or import).
//
// The host is a small table host of this benchmark whose bookkeeping costs the same per
// contact at any size, so the times are the plug-in's own and not those of a simulator's
// bookkeeping; both sizes are served alike by the allocator (see main).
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
#include <string_view>
#include <unordered_map>
#include <vector>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "codecs/codecs.h"
#include "contacts/contactbook.h"
#include "contacts/contactbook_host.h"
#include "host/host.h"
#include "support/samples.h"

namespace {

constexpr int kColumns = 39;
constexpr size_t kCellsPerRow = 16;  // what a filled row sets, more than an imported one

// A cell of a row: its column, its number and its text (an offset into the host's texts).
struct Cell {
    int32_t column;
    int32_t number;
    uint32_t at;  // 0: the empty text
    uint32_t size;
};

// The cells a row has, few of the columns: a real host's list keeps no room for every
// column of every contact, and neither does this one.
struct Row {
    uint32_t count = 0;
    bool ignored = false;
    Cell cells[kCellsPerRow];

    Cell& operator[](int32_t column) {
        for (uint32_t i = 0; i < count; ++i) {
            if (cells[i].column == column) return cells[i];
        }
        if (count == kCellsPerRow) {
            std::fprintf(stderr, "a row of the table host is full\n");
            std::exit(1);
        }
        cells[count] = Cell{column, 0, 0, 0};
        return cells[count++];
    }
    const Cell* find(int32_t column) const {
        for (uint32_t i = 0; i < count; ++i) {
            if (cells[i].column == column) return &cells[i];
        }
        return nullptr;
    }
};

// A host of one table whose bookkeeping costs the same per contact at any size: rows,
// texts and the index by account number are flat, sized for the expected contacts and
// touched once before anything is timed (prepare()), so that neither the allocator nor
// the first touch of fresh memory by the host grows the times of a large book, and what
// is measured is the plug-in's own work. Texts written over are not reclaimed.
class TableHost final : public HostControl {
  public:
    std::string groups;  // configuration column 17
    size_t messages = 0;

    explicit TableHost(size_t contacts) {
        rows_.resize(contacts + 1);
        rows_.resize(1);  // row 0: the user's own row; the room stays
        texts_.resize(contacts * 512 + 1);
        texts_.resize(1);  // offset 0: the empty text
        size_t slots = 16;
        while (slots < 2 * contacts) slots *= 2;
        index_.assign(slots, -1);
    }

    size_t rowCount() const { return rows_.size(); }

    int32_t addRow(std::string_view uid, int32_t net) {
        rows_.emplace_back();
        const auto row = static_cast<int32_t>(rows_.size() - 1);
        setText(row, 0, uid);
        rows_[row][1].number = net;
        index_[slot(uid)] = row;
        return row;
    }
    void setText(int32_t row, int32_t column, std::string_view text) {
        Cell& cell = rows_[row][column];
        if (text.empty()) {
            cell.at = cell.size = 0;
            return;
        }
        cell.at = static_cast<uint32_t>(texts_.size());
        cell.size = static_cast<uint32_t>(text.size());
        texts_.insert(texts_.end(), text.begin(), text.end());
        texts_.push_back('\0');
    }
    void setNumber(int32_t row, int32_t column, int32_t number) {
        rows_[row][column].number = number;
    }

    uint32_t PLOVER_STDCALL GetPluginId() override { return 1; }
    void PLOVER_STDCALL SetError(int32_t) override {}
    HostResult PLOVER_STDCALL Send(HostMessage* m) override {
        ++messages;
        const char* text = reinterpret_cast<const char*>(m->p2);
        switch (m->id) {
            case HM_CONTACT_COUNT:
                return static_cast<HostResult>(rows_.size());
            case HM_FIND_CONTACT:
                return index_[slot(text)];
            case HM_ADD_CONTACT:
                return addRow(text, static_cast<int32_t>(m->p1));
            case HM_IS_IGNORED:
            case HM_IGNORE:
            case HM_UNIGNORE: {
                const int32_t row = index_[slot(text)];
                if (row < 0) return 0;
                if (m->id == HM_IS_IGNORED) return rows_[row].ignored ? 1 : 0;
                rows_[row].ignored = m->id == HM_IGNORE;
                return 1;
            }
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
        static const Cell empty{0, 0, 0, 0};
        const Cell* cell = nullptr;
        std::string_view text;
        if (table == TABLE_CONFIG) {
            cell = &empty;
            if (column == 17) text = groups;
        } else if (row >= 0 && static_cast<size_t>(row) < rows_.size() && column >= 0 &&
                   column < kColumns) {
            cell = rows_[row].find(column);
            if (!cell) cell = &empty;
            text = textOf(*cell);
        } else {
            return 0;
        }
        if (v->type == HostValue::INT) {
            v->value = cell->number;
        } else if (v->bufferSize == 0) {
            valueText_.assign(text);
            v->value = reinterpret_cast<intptr_t>(valueText_.c_str());
        } else {
            char* out = reinterpret_cast<char*>(v->value);
            const size_t n = std::min<size_t>(text.size(), v->bufferSize - 1);
            std::memcpy(out, text.data(), n);
            out[n] = '\0';
        }
        return 1;
    }
    int32_t PLOVER_STDCALL SetValue(int32_t table, int32_t row, int32_t column,
                                    HostValue* v) override {
        if (table != TABLE_CONTACTS || row < 0 || static_cast<size_t>(row) >= rows_.size() ||
            column < 0 || column >= kColumns) {
            return 0;
        }
        if (v->type == HostValue::INT) {
            setNumber(row, column, static_cast<int32_t>(v->value));
        } else {
            setText(row, column, reinterpret_cast<const char*>(v->value));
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
    std::string_view textOf(const Cell& cell) const {
        return std::string_view(texts_.data() + cell.at, cell.size);
    }
    // The slot of `uid` in the index: its row's, or the free one where it would go.
    size_t slot(std::string_view uid) const {
        const size_t mask = index_.size() - 1;
        for (size_t i = std::hash<std::string_view>()(uid) & mask;; i = (i + 1) & mask) {
            const int32_t row = index_[i];
            if (row < 0) return i;
            const Cell* cell = rows_[row].find(0);
            if (cell && textOf(*cell) == uid) return i;
        }
    }

    std::vector<Row> rows_;
    std::vector<char> texts_;
    std::vector<int32_t> index_;  // open addressing by account number; -1: free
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
        host.setNumber(row, 2, (i % 3 == 0 ? 0x1000 : 0) | (i % 7 == 0 ? 0x400 : 0));
        host.setText(row, 6, toHost("Żaneta ") + n);
        host.setText(row, 7, toHost("Wójcik-Łęcka"));
        host.setText(row, 8, toHost("Żaneta & <Łęcka> ") + n);
        host.setText(row, 9, "+48 600 " + n);
        host.setText(row, 10, "+48 22 " + n);
        host.setText(row, 11, "zaneta." + n + "@example.pl");
        host.setText(row, 13, toHost("Łódź"));
        host.setNumber(row, 19, (1970 + i % 40) * 65536 + (1 + i % 12) * 256 + 1 + i % 28);
        host.setNumber(row, 20, 1 + i % 2);
        host.setText(row, 21, toHost("Grupa ") + std::to_string(i % 20));
        host.setText(row, 26, toHost("ul. Piotrkowska ") + std::to_string(i % 300));
        host.setText(row, 36, "http://example.pl/?u=" + n + "&lang=pl");
        host.setText(row, 38, toHost("łódzkie"));
    }
}

// One book size: a filled source host and its exported text.
struct Size {
    explicit Size(int count) : count(count), source(static_cast<size_t>(count)) {
        fill(source, count);
    }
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
        auto target = std::make_unique<TableHost>(static_cast<size_t>(count));
        Host host(target.get());
        bool ok = false;
        // As a file is imported: the bytes read into memory, handed over and converted
        // where they lie.
        std::string bytes = text;
        importMs.add(
            bench::elapsedMs([&] { ok = importContactBookText(host, std::move(bytes), 10); }));
        if (!ok || target->rowCount() != static_cast<size_t>(count) + 1) {
            std::fprintf(stderr, "import of %d contacts failed\n", count);
            std::exit(1);
        }
    }
};

}  // namespace

int main() {
#ifdef __GLIBC__
    // glibc hands freed blocks below its mapping threshold (at most 32 MB unless set) to the
    // next allocation, but maps fresh pages for every larger block and returns them when it
    // is freed: the texts and results of 10,000 contacts would be served from memory the
    // previous round left warm and those of 100,000 from pages the kernel must first
    // provide, each round again. Both sizes are served alike.
    if (!mallopt(M_MMAP_THRESHOLD, 1 << 30) || !mallopt(M_TRIM_THRESHOLD, 1 << 30)) {
        std::printf("the allocator refused its settings\n");
        return 1;
    }
#endif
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
    constexpr int kRounds = 9;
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
