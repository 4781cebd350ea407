// The simulated host's own bookkeeping must stay out of what benchmarks and tests through
// it measure: HM_FIND_CONTACT among 10,000 rows costs about what it costs among 1,000, and
// a wait for the last of 20,000 log entries takes about ten times a wait for the last of
// 2,000 (each entry is looked at once). Fails (exit 1) when the 10,000-row lookups take
// more than 3 times the 1,000-row ones, or the long wait more than 20 times the short one.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/thread.h"
#include "sim/host/sim_host.h"
#include "support/samples.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// An inert plug-in copy; the benchmark drives its HostControl.
HostControl* inertCopy(plover::sim::SimHost& host) {
    static thread_local HostControl* control = nullptr;
    const size_t copy = host.addInstance([](HostMessage* m) -> HostResult {
        if (m->id == HM_INIT) control = reinterpret_cast<HostControl*>(m->p1);
        return 0;
    });
    host.start(copy);
    return control;
}

// Seconds per lookup of an existing number among `rows` contacts.
double lookups(int rows) {
    plover::sim::SimHost host;
    HostControl* control = inertCopy(host);
    for (int i = 0; i < rows; ++i) host.addContact(std::to_string(1000000 + i));
    constexpr int kLookups = 20000;
    std::string uid;
    const auto start = Clock::now();
    for (int i = 0; i < kLookups; ++i) {
        uid = std::to_string(1000000 + (i * 7919) % rows);
        HostMessage m;
        m.id = HM_FIND_CONTACT;
        m.p1 = NET_GG;
        m.p2 = reinterpret_cast<HostParam>(uid.c_str());
        if (control->Send(&m) < 1) std::printf("lookup of %s failed\n", uid.c_str());
    }
    return seconds(start) / kLookups;
}

struct Producer {
    HostControl* control;
    int entries;
};

// Seconds until a wait sees the last of `entries` messages another thread sends.
double wait(int entries) {
    plover::sim::SimHost host;
    Producer producer{inertCopy(host), entries};
    const size_t from = host.logSize();
    const auto start = Clock::now();
    auto thread = plover::platform::startThread(
        [](void* raw) PLOVER_STDCALL -> uint32_t {
            auto* p = static_cast<Producer*>(raw);
            static const char kText[] = "wpis";
            for (int i = 0; i < p->entries; ++i) {
                HostMessage m;
                m.id = i + 1 == p->entries ? HM_SHOW_INFO : HM_LOG;
                m.p1 = reinterpret_cast<HostParam>(kText);
                m.p2 = 256;
                p->control->Send(&m);
            }
            return 0;
        },
        &producer);
    auto found = host.waitFor(
        [](const plover::sim::LogEntry& e) { return e.name == "HM_SHOW_INFO"; }, 60000, from);
    const double elapsed = seconds(start);
    plover::platform::waitThread(thread, 60000);
    plover::platform::closeThread(thread);
    if (!found) std::printf("the wait for %d entries timed out\n", entries);
    return elapsed;
}

}  // namespace

int main() {
    bool ok = true;
    bench::Samples small, large, shortWait, longWait;
    for (int i = 0; i < 5; ++i) {
        small.add(lookups(1000) * 1e6);
        large.add(lookups(10000) * 1e6);
        shortWait.add(wait(2000) * 1e3);
        longWait.add(wait(20000) * 1e3);
    }
    std::printf("the simulated host's bookkeeping:\n");
    bench::print("HM_FIND_CONTACT among 1,000 rows", small, "us");
    bench::print("HM_FIND_CONTACT among 10,000 rows", large, "us");
    ok &= bench::check("lookups, 10,000 / 1,000 rows", bench::ratios(large, small), 3.0);
    bench::print("waitFor the last of 2,000 entries", shortWait);
    bench::print("waitFor the last of 20,000 entries", longWait);
    ok &= bench::check("waits, 20,000 / 2,000 entries", bench::ratios(longWait, shortWait), 20.0);
    return bench::verdict(ok);
}
