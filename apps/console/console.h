// The console host: the simulated host driven by text commands, printing the traffic.
//
// Commands (one per line; words may be quoted with double quotes, inside which \n, \r,
// \" and \\ are escapes; # starts a comment):
//   config NAME VALUE          a plug-in column by name ("login" or "GG/slot0/login") or a
//                              host column by number; texts are given in UTF-8
//   contact add UIN [NAME] [flags=N] [net=N]
//                              adds a contact row and tells the plug-in (HM_CONTACT_ADDED)
//   contact remove UIN         tells the plug-in (HM_CONTACT_REMOVED), then takes the row
//                              out of the network (its network column becomes 0)
//   status NAME|CODE [DESCRIPTION]
//                              HM_SET_STATUS; names: online away dnd hidden chat offline
//   connect / disconnect       HM_CONNECT (the start status) / HM_DISCONNECT
//   description TEXT           HM_SET_STATUS with the current status and the text
//   action NUMBER [row=N] [code=N]
//                              HM_ACTION; numbers below 1000 are n of the slot's C(n)
//   answer file PATH|cancel    the next file dialog's answer
//   answer question yes|no     the next question's answer
//   answer input TEXT|cancel   the next input dialog's answer
//   wait HM_NAME [TEXT] [timeout=S] [FIELD=VALUE...]
//                              until the plug-in sends that message (containing TEXT, its
//                              fields equal to the values given) after the entry the
//                              previous wait matched
//   sleep S                    lets the host run its queued work for S seconds
//   echo TEXT                  prints the text (a heading in a transcript)
//   dump config|contacts       prints a table
//   screenshot UIN             "Zrzut ekranu" in the message window of contact UIN
//   fragment UIN X1 Y1 X2 Y2   "Fragment zrzutu ekranu" for contact UIN, then a drag on its
//                              selection window from (X1, Y1) to (X2, Y2); the screen is
//                              the console's own (the X server of DISPLAY, or without one
//                              a 640 x 480 picture of colour bands)
//   quit
#pragma once

#include <iosfwd>
#include <mutex>
#include <string>
#include <vector>

#include "sim/host/sim_host.h"

namespace plover::console {

class Console {
  public:
    // `name`, when given, marks this host's lines (several hosts may share one output).
    Console(sim::SimHost& host, size_t copy, bool pretty, std::ostream& out, std::string name = {});

    // Runs one command line; false after "quit". Bad commands print one error line.
    bool execute(const std::string& line);
    // Prints one log entry (the host's listener).
    void print(const sim::LogEntry& entry);

    // One entry as a JSON object on one line.
    static std::string toJson(const sim::LogEntry& entry);
    // Splits a command line into words (double quotes group, backslash escapes).
    static std::vector<std::string> split(const std::string& line);

  private:
    void error(const std::string& text);
    void line(const std::string& text);
    bool config(std::vector<std::string> words);
    bool contact(std::vector<std::string> words);
    bool status(std::vector<std::string> words);
    bool description(std::vector<std::string> words);
    bool action(std::vector<std::string> words);
    bool answer(std::vector<std::string> words);
    bool wait(std::vector<std::string> words);
    bool dump(std::vector<std::string> words);
    bool screenshot(bool fragment, std::vector<std::string> words);

    sim::SimHost& host_;
    size_t copy_;
    bool pretty_;
    std::ostream& out_;
    std::string name_;
    size_t waitFrom_ = 0;  // log position after the entry the last wait matched
};

}  // namespace plover::console
