// Every host message id, sent to a copy of the whole plug-in with records a careless or
// hostile host could hand it: no record, a record shorter than its type (its size word
// telling the truth), a record longer than its type, a header shorter than a host message,
// and parameters pointing at two stray bytes. Each id runs in a child process of its own,
// with the copy started and after its end, so a fault names its case; under ASan a read
// past a record's end fails the child.
//
// What must hold: a short or missing record behind HM_ACTION, HM_SEND_MESSAGE and
// HM_CAN_SEND_MESSAGE is refused (SetError, 0); a longer one is answered as the record of
// its own size is; a short header is refused; HM_STATUS_FORWARD neither frees nor changes
// a record the copy did not forward itself; nothing else crashes.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/columns.h"
#include "platform/environment.h"
#include "plugin/module.h"
#include "protocol/settings.h"
#include "sim/host/sim_host.h"

using plover::sim::SimHost;

namespace {

// --- A child process with a bounded wait ---------------------------------------------------

struct ChildOutcome {
    bool finished = false;  // ended by itself within the time
    int status = 0;         // waitpid status when finished
    std::string output;     // its standard output and error
};

std::string describe(const ChildOutcome& o) {
    if (!o.finished) return "did not end in time";
    if (WIFSIGNALED(o.status)) return "ended by signal " + std::to_string(WTERMSIG(o.status));
    return "exit status " + std::to_string(WEXITSTATUS(o.status));
}

bool passed(const ChildOutcome& o) {
    return o.finished && WIFEXITED(o.status) && WEXITSTATUS(o.status) == 0;
}

ChildOutcome runInChild(const std::function<void()>& body, int timeoutMs) {
    ChildOutcome outcome;
    int fds[2];
    if (pipe(fds) != 0) {
        outcome.output = "pipe failed";
        return outcome;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        outcome.output = "fork failed";
        return outcome;
    }
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], STDOUT_FILENO);
        dup2(fds[1], STDERR_FILENO);
        close(fds[1]);
        body();
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(0);
    }
    close(fds[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    auto left = [&] {
        return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    };
    char buffer[4096];
    for (;;) {
        const int wait = left();
        if (wait <= 0) break;
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, wait) <= 0) continue;
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n <= 0) break;  // the child's end (or an error): stop reading
        outcome.output.append(buffer, static_cast<size_t>(n));
    }
    close(fds[0]);
    while (!outcome.finished) {
        const pid_t done = waitpid(pid, &outcome.status, WNOHANG);
        if (done == pid) {
            outcome.finished = true;
        } else if (left() <= 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &outcome.status, 0);
            break;
        } else {
            usleep(1000);
        }
    }
    return outcome;
}

// --- Inside the child ------------------------------------------------------------------------

// A broken expectation ends the child with its reason.
[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "FAILED: %s\n", what.c_str());
    std::fflush(stderr);
    _exit(2);
}

// A record of exactly `size` bytes on the heap, so that ASan sees a read past its end: the
// first bytes of `full`, with its size word set to `size`, the rest (when longer) filled.
struct Bytes {
    std::unique_ptr<unsigned char[]> data;
    size_t size = 0;
    HostParam address() const { return reinterpret_cast<HostParam>(data.get()); }
};

template <class R>
Bytes resized(const R& full, size_t size) {
    Bytes b;
    b.size = size;
    b.data.reset(new unsigned char[size]);
    std::memset(b.data.get(), 0xA5, size);
    std::memcpy(b.data.get(), &full, std::min(size, sizeof(R)));
    const uint16_t word = static_cast<uint16_t>(std::min<size_t>(size, 0xFFFF));
    std::memcpy(b.data.get(), &word, sizeof word);
    return b;
}

constexpr size_t kOversized = 0x10000;

struct Answer {
    HostResult result = 0;
    bool refused = false;
};

class Driver {
  public:
    Driver(uint32_t id, bool started) : id_(id) {
        // Nothing may leave the machine, whatever a broken copy would do.
        gg_hub_host = "127.0.0.1";
        gg_hub_port = 1;
        plover::platform::setEnvironment("PLOVER_AVATAR_API", "127.0.0.1:1");
        index_ = host_.addInstance([this](HostMessage* m) { return module_.handle(m); });
        // A call the host interface does not allow fails the case, except where the driver
        // itself does what no host does: nonsense parameters (a stray address taken for a
        // contact row names a row the host does not have), or a second HM_UI_PREPARE (the
        // actions registered again).
        host_.setFaultHandler([this](size_t, const std::string& call, const std::string& what) {
            if (!strayParameters_ && id_ != HM_UI_PREPARE)
                fail(where(call + " not allowed: " + what));
        });
        host_.start(index_);
        host_.setConfigText(slotNumber(0, col::SERVER), "");
        if (!started) host_.call(index_, HM_END);
        state_ = started ? "started" : "ended";
    }

    // The message as the host hands it over; the answer and whether it was refused.
    Answer deliverHeader(HostMessage* message) {
        Answer a;
        a.result = host_.deliver(index_, *message);
        a.refused = host_.lastError(index_);
        return a;
    }
    Answer deliver(HostParam p1, HostParam p2 = 0) {
        HostMessage m;
        m.id = id_;
        m.p1 = p1;
        m.p2 = p2;
        return deliverHeader(&m);
    }

    void expectRefused(const Answer& a, const std::string& what) {
        if (a.result != 0 || !a.refused) {
            fail(where(what) + ": answered " + std::to_string(a.result) +
                 (a.refused ? " (refused)" : " without a refusal"));
        }
    }
    void expectSame(const Answer& a, const Answer& b, const std::string& what) {
        if (a.result != b.result || a.refused != b.refused) {
            fail(where(what) + ": answered " + std::to_string(a.result) + "/" +
                 std::to_string(a.refused) + " where its own size gets " +
                 std::to_string(b.result) + "/" + std::to_string(b.refused));
        }
    }
    std::string where(const std::string& what) const {
        return "id " + std::to_string(id_) + " (" + state_ + "), " + what;
    }

    // A record of type R behind p1, in every shape; `full` is a well-formed one.
    template <class R>
    void sizedRecordShapes(const R& full, const std::string& label) {
        expectRefused(deliver(0), label + " without a record");
        std::vector<size_t> shortSizes = {2, 6, 10, 14, sizeof(R) - 1};
        if constexpr (std::is_same_v<R, ChatMessage>) {
            for (size_t s : {offsetof(ChatMessage, to), offsetof(ChatMessage, body),
                             offsetof(ChatMessage, ext), offsetof(ChatMessage, flags),
                             offsetof(ChatMessage, time)}) {
                shortSizes.push_back(s);
            }
        }
        for (size_t size : shortSizes) {
            std::fprintf(stderr, "%s of %zu bytes\n", label.c_str(), size);
            Bytes b = resized(full, size);
            expectRefused(deliver(b.address()), label + " of " + std::to_string(size) + " bytes");
        }
        Bytes exact = resized(full, sizeof(R));
        const Answer own = deliver(exact.address());
        Bytes longer = resized(full, kOversized);
        expectSame(deliver(longer.address()), own, label + " of " + std::to_string(kOversized));
    }

    void chatShapes() {
        for (uint32_t type : {ChatMessage::TYPE_CHAT, ChatMessage::TYPE_FILE,
                              ChatMessage::TYPE_IMAGE, ChatMessage::TYPE_NOTICE}) {
            const ChatMessage full = sendRequest(type, "333", "/nonexistent/plik");
            sizedRecordShapes(full, "chat message of type " + std::to_string(type));
        }
    }

    void actionShapes() {
        std::vector<uint32_t> numbers;
        for (const auto& action : host_.actions()) {
            const uint32_t number = action.record.number;  // a packed field: copied out
            numbers.push_back(number);
        }
        numbers.push_back(slotNumber(0, kSlotStride - 1));  // nobody's number
        for (uint32_t number : numbers) {
            ActionNotice full;
            full.number = number;
            full.contact = ActionNotice::CONTACT_SELECTION;
            // A notice that the menu is about to be shown: harmless in full, while a
            // short one that were read would run the action with whatever lies beyond.
            full.code = ActionNotice::CODE_SHOWING;
            sizedRecordShapes(full, "action notice " + std::to_string(number));
            full.code = ActionNotice::CODE_USED;
            for (size_t size : {size_t(6), size_t(14)}) {
                Bytes b = resized(full, size);
                expectRefused(deliver(b.address()), "used action notice " + std::to_string(number) +
                                                        " of " + std::to_string(size) + " bytes");
            }
        }
    }

    void statusForwardShapes() {
        deliver(0);
        // Another sender's records: left as they are (a free shows as a double free when
        // the driver releases its own, or as an invalid free for the static one).
        auto* heap = new StatusForward;
        heap->contact = 7;
        heap->status = ST_ONLINE;
        heap->description = "ok";
        deliver(reinterpret_cast<HostParam>(heap));
        if (heap->contact != 7 || heap->status != ST_ONLINE)
            fail(where("a foreign status record was changed"));
        delete heap;
        static StatusForward fixed;
        deliver(reinterpret_cast<HostParam>(&fixed));
        static unsigned char stray[2] = {2, 0};
        deliver(reinterpret_cast<HostParam>(stray + 1));
    }

    // Headers shorter than a host message are refused, longer ones read as usual.
    void headerShapes() {
        HostMessage full;
        full.id = id_;
        for (size_t size :
             {size_t(2), size_t(6), offsetof(HostMessage, p1), sizeof(HostMessage) - 1}) {
            Bytes b = resized(full, size);
            expectRefused(deliverHeader(reinterpret_cast<HostMessage*>(b.data.get())),
                          "header of " + std::to_string(size) + " bytes");
        }
        Bytes longer = resized(full, kOversized);
        auto* header = reinterpret_cast<HostMessage*>(longer.data.get());
        header->p1 = 0;
        header->p2 = 0;
        deliverHeader(header);
    }

    // Parameters that are not what the id expects: no record, two stray bytes.
    void parameterShapes() {
        Bytes stray = resized(uint16_t(2), 2);
        const HostParam p = stray.address();
        deliver(0, 0);
        if (id_ == HM_INIT) return;  // a HostControl cannot be told from stray bytes
        strayParameters_ = true;
        deliver(p, 0);
        deliver(0, p);
        deliver(p, p);
        strayParameters_ = false;
    }

    void run() {
        headerShapes();
        switch (id_) {
            case HM_SEND_MESSAGE:
            case HM_CAN_SEND_MESSAGE:
                chatShapes();
                break;
            case HM_ACTION:
                actionShapes();
                break;
            case HM_STATUS_FORWARD:
                statusForwardShapes();
                break;
            default:
                parameterShapes();
                break;
        }
    }

  private:
    // The module outlives the host, whose end sends HM_END and HM_DEINIT.
    Module module_;
    SimHost host_;
    size_t index_ = 0;
    uint32_t id_;
    std::string state_;
    bool strayParameters_ = false;
};

std::vector<uint32_t> everyId() {
    std::vector<uint32_t> ids = {
#define PLOVER_ID_OF(name, number, decoding) number,
        PLOVER_HOST_MESSAGES(PLOVER_ID_OF)
#undef PLOVER_ID_OF
    };
    for (uint32_t unknown : {0u, 33004u, 0xFFFFFFFFu}) ids.push_back(unknown);
    return ids;
}

std::string tail(const std::string& text, size_t lines) {
    size_t at = text.size();
    while (lines-- > 0 && at > 0) {
        at = text.rfind('\n', at - 1);
        if (at == std::string::npos) return text;
    }
    return text.substr(at);
}

}  // namespace

TEST(MalformedRecords, EveryHostMessageSurvivesShortMissingAndOversizedRecords) {
    for (bool started : {true, false}) {
        for (uint32_t id : everyId()) {
            const ChildOutcome outcome = runInChild(
                [&] {
                    Driver driver(id, started);
                    driver.run();
                },
                30000);
            EXPECT_TRUE(passed(outcome)) << "id " << id << (started ? " (started)" : " (ended)")
                                         << ": " << describe(outcome) << "\n"
                                         << tail(outcome.output, 40);
        }
    }
}
