// Where the shell's lines come from: a stream (tests), a file descriptor that
// is not a terminal (pipes: plain lines), or a terminal with line editing,
// history and completion (libedit). Each waits for a line while calling an
// idle function, so simulated time can flow while a person types; each wakes
// for the signals a StopSignals watches.
#pragma once

#include <csignal>
#include <functional>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace tz2sim {

// SIGINT, SIGTERM, SIGHUP and SIGPIPE while the shell runs: each is noted and wakes
// whatever waits on fd(). One at a time in a process; the old handlers come
// back when it ends.
class StopSignals {
  public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals &) = delete;
    StopSignals &operator=(const StopSignals &) = delete;

    int fd() const;  // readable while a signal is noted
    // Ctrl-C since the last take_interrupt(); clears it.
    bool take_interrupt();
    // SIGTERM, SIGHUP or SIGPIPE: the shell is to end (the signal's number, or 0).
    int stop() const;
};

class LineInput {
  public:
    enum class Got { Line, Interrupted, End };
    // Called while no input has come for a while (about every 10 ms) when
    // `idle` is set; the shell advances simulated time in it.
    using Idle = std::function<void()>;
    // The prompt, asked for each time it is drawn (the time in it moves on).
    using Prompt = std::function<std::string()>;
    virtual ~LineInput() = default;
    // The next line (without its end). Interrupted: Ctrl-C where no line is
    // being edited (at a terminal Ctrl-C clears the line and reading goes
    // on). End: the input ended, or a stop signal.
    virtual Got read(const Prompt &prompt, std::string &line, const Idle &idle) = 0;
    // Text written while a line may be being typed: it goes above the prompt,
    // which is drawn again with what was typed so far.
    virtual void show(const std::string &text) = 0;
};

// Lines from a stream; the idle function is not called (a stream cannot be
// waited on).
std::unique_ptr<LineInput> stream_input(std::istream &in, std::ostream &out, bool prompt);
// Plain lines from a file descriptor, waited on with a timeout.
std::unique_ptr<LineInput> fd_input(int fd, std::ostream &out, bool prompt, StopSignals &signals);
// A terminal's lines with editing, history (kept in `history_file` when it is
// not empty) and Tab completion of the words `complete` gives for the line up
// to the cursor; output goes to standard output. Null when this build has no
// line editor.
using Completer = std::function<std::vector<std::string>(const std::string &before_cursor)>;
std::unique_ptr<LineInput> edit_input(int fd, StopSignals &signals,
                                      const std::string &history_file, Completer complete);

// The words that complete the last word of `before` (the line up to the
// cursor), from `words`, in order; a word that is complete already is kept.
std::vector<std::string> complete_word(const std::string &before,
                                       const std::vector<std::string> &words);
// The longest beginning all of `matches` share.
std::string common_prefix(const std::vector<std::string> &matches);

}  // namespace tz2sim
