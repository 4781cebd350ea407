// The console host: simulated hosts driven by text commands, printing their traffic.
//
// Command lines: words separated by blanks; double quotes group a word, and inside them
// \n, \r, \" and \\ are escapes; # outside a word starts a comment. An unquoted word
// KEY=VALUE is an option. The commands are the rows of the command table (console.cpp,
// `help` lists them); each row gives the command's name, its usage and help line, how many
// words it takes, the options it accepts and its handler. A new command is one row and one
// handler function.
//
// Errors (an unknown command, a bad argument, a wait that timed out) print one line on the
// error stream and count as failures; the console goes on. Standard output carries only
// the traffic and what commands print: in JSON mode (the default) one JSON object per line,
// with --pretty readable lines.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/host/sim_host.h"

namespace plover::console {

class Console;

// The words of a command line after the command's name.
struct Args {
    std::vector<std::string> words;              // positional words
    std::map<std::string, std::string> options;  // KEY=VALUE words (unquoted)
};

// One row of the command table.
struct Command {
    const char* name;
    const char* usage;  // the words after the name, as `help` shows them
    const char* help;   // one line
    size_t minWords, maxWords;
    const char* options;  // the option keys it accepts, blank-separated; "*" for any
    bool (*run)(Console& console, Args& args);  // false after it reported an error
};

class Console {
  public:
    struct Options {
        bool pretty = false;      // readable lines instead of JSON
        bool quietStart = false;  // one line per host instead of the start sequence's traffic
    };
    enum class Result { Ok, Failed, Quit };

    Console(std::ostream& out, std::ostream& err, Options options);
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    // Adds a host and the plug-in copy the commands address in it, and installs the
    // host's listener; `name` marks its lines when the console has several hosts. The
    // first host added is the current one. Call stopHosts() before the hosts go away.
    void addHost(sim::SimHost& host, size_t copy, std::string name = {});
    // Runs the host's start sequence (hidden with quietStart, then summed up in one line).
    void startHost(size_t index);
    // Ends every host's copy (HM_END: the plug-in goes offline) and removes the listeners.
    void stopHosts();

    // Runs one command line.
    Result execute(const std::string& line);
    // Errors so far.
    size_t failures() const { return failures_.load(); }
    // Where the lines come from ("demo.script"); errors name it with the line number.
    void setSource(std::string source) { source_ = std::move(source); }
    // Makes running waits and sleeps give up at once (Ctrl-C); only stores an atomic, so
    // it is safe in a signal handler. A wait notices it within 100 ms.
    void interrupt() { interrupted_ = true; }
    bool interrupted() const { return interrupted_.load(); }

    // Serves every host (their queued main-thread work: send requests handed back,
    // reconnections) on the calling thread, the hosts' main thread, until done() answers
    // true (checked after each round), the deadline passes or the console is interrupted;
    // true when done() did. Between rounds it sleeps until a host logs something or queues
    // work, its next work is due, or `poll` has passed: an idle console takes no CPU.
    using Clock = std::chrono::steady_clock;
    bool serve(Clock::time_point deadline, const std::function<bool()>& done,
               std::chrono::milliseconds poll = std::chrono::milliseconds(100));
    // Ends the sleep of serve() early (input arrived, a host has news); any thread.
    void wake();

    // Splits a command line into words (double quotes group, backslash escapes).
    static std::vector<std::string> split(const std::string& line);
    // One log entry as a JSON object on one line: seq, dir, copy, id, name, the host's name
    // when given, then the entry's fields (one whose key is taken as "record.KEY").
    static std::string toJson(const sim::LogEntry& entry, const std::string& host = {});
    static const std::vector<Command>& commands();

    // --- For command handlers ---------------------------------------------------------
    sim::SimHost& host() { return *hosts_.at(current_)->host; }
    size_t copy() const { return hosts_.at(current_)->copy; }
    size_t hostCount() const { return hosts_.size(); }
    size_t currentHost() const { return current_; }
    void selectHost(size_t index) { current_ = index; }
    const std::atomic<bool>* interruptFlag() const { return &interrupted_; }
    bool pretty() const { return options_.pretty; }
    // Reports an error (one line on the error stream); always false.
    bool error(const std::string& text);
    // Prints a readable line (pretty) or the JSON object (JSON mode) on standard output.
    void emit(const std::string& readable, const std::string& json);
    // Prints a line for people: standard output with --pretty, else the error stream.
    void note(const std::string& text);
    // The current host's name prefix ("[A] ") or "".
    std::string prefix() const;
    std::string hostName() const { return hosts_.at(current_)->name; }
    // A path a command names: relative paths count from the script's folder when the
    // lines come from a script file, else from the current folder.
    std::string resolvePath(const std::string& path) const;
    // The steps of a script: each echo heading begins one, which lasts until the next.
    void beginStep(const std::string& heading);
    // The headings with the seconds each step took (the last one until now).
    std::vector<std::pair<std::string, double>> steps() const;
    // Hides (true) or shows again the current host's traffic.
    void setQuiet(bool quiet) { hosts_.at(current_)->quiet = quiet; }
    // Log position after the entry the current host's last wait matched.
    size_t& waitFrom() { return hosts_.at(current_)->waitFrom; }

  private:
    struct Seat {
        sim::SimHost* host = nullptr;
        size_t copy = 0;
        std::string name;
        size_t waitFrom = 0;
        std::atomic<bool> quiet{false};
    };

    void print(const Seat& seat, const sim::LogEntry& entry);
    void write(std::ostream& stream, const std::string& text);
    std::string describe(const Seat& seat, const sim::LogEntry& entry) const;

    std::ostream& out_;
    std::ostream& err_;
    Options options_;
    std::vector<std::unique_ptr<Seat>> hosts_;  // stable addresses: the listeners hold them
    size_t current_ = 0;
    std::string source_;
    size_t lineNumber_ = 0;
    std::atomic<size_t> failures_{0};
    std::atomic<bool> interrupted_{false};
    std::mutex outputMutex_;  // the hosts' threads share the output
    std::vector<std::pair<std::string, Clock::time_point>> steps_;  // main thread only
    std::mutex wakeMutex_;
    std::condition_variable wakeUp_;
    bool woken_ = false;  // under wakeMutex_
};

}  // namespace plover::console
