// `--record FILE`: a live session (the shell, the bridge) kept as a scenario
// file. What came from outside is written as statements with their simulated
// times: the statements of the control lines and the panel as they are
// carried out, and the calls the bridged programs made on the node, each
// open file a process of its own. `tz2sim run FILE` plays them again.
//
// Each statement goes to the file in one write as it happens, so a session
// that is killed leaves a valid scenario up to its last statement.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "scenario.h"

namespace tz2sim {

class Recording {
  public:
    Recording() = default;
    ~Recording();
    Recording(const Recording &) = delete;
    Recording &operator=(const Recording &) = delete;

    // Creates (or empties) the file and writes its head: what made it and
    // the board options. False with `error` set when it cannot.
    bool open(const std::string &path, const std::string &what, bool reader, bool loopback,
              std::uint64_t seed, std::string &error);
    bool is_open() const { return fd_ >= 0; }
    // A statement of the session's own language, carried out at `t`.
    void statement(Time t, const Statement &st);
    // A line of the file's own, carried out at `t` (a bridged program's call).
    void line(Time t, const std::string &text);
    // A comment at `t` (what cannot be played again, with why).
    void comment(Time t, const std::string &text);
    // The session's end at `t`; a run's last step (`final_step`) past its
    // last time reaches it.
    void end(Time t, Time final_step);
    // False once a write failed (the disk is full): the file is cut there.
    bool ok() const { return ok_; }
    // Why it failed: "No space left on device".
    const std::string &write_error() const { return error_; }
    const std::string &path() const { return path_; }

    // The scenario's name of a bridged program's process ("pid4242"),
    // declared at its first call; `taken`: the session's own process names.
    std::string process(Time t, const void *proc, int pid, int uid,
                        const std::vector<std::string> &taken);

  private:
    void write(const std::string &text);

    int fd_ = -1;
    bool ok_ = true;
    std::string error_;
    Time last_ = 0;
    std::uint64_t size_ = 0;  // bytes of whole lines written  // the time of the last line written
    std::string path_;
    std::map<const void *, std::string> names_;
};

// The statement's text without its own "at TIME" or "after TIME".
std::string statement_without_time(const std::string &text);

}  // namespace tz2sim
