// tz2sim: the command-line virtual terminal. Each subcommand has its own
// options (CLI11); an option that belongs to another subcommand is a usage
// error that says where it belongs.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "bridge.h"
#include "board/wiring.h"
#include "devices.h"
#include "host_coverage.h"
#include "terminal.h"
#include "install_paths.h"
#include "junit.h"
#include "panel.h"
#include "runner.h"
#include "scenario.h"
#include "session.h"
#include "shard.h"
#include "shell.h"
#include "vcd.h"
#include "module_tags.h"

namespace {

using namespace tz2sim;

constexpr int kUsageError = 2;

const char *kFooter =
    "exit status: 0 all expectations held, 1 an expectation failed, 2 a file did not parse or bad "
    "usage, 3 serve: FUSE is not available\n";

// A number from 0 to 2^64-1 (decimal, or 0x hexadecimal): strtoull alone
// takes "-1" as 2^64-1 and saturates what is past the range.
bool parse_u64(const std::string &s, std::uint64_t &v) {
    if (s.empty() || !std::isdigit(static_cast<unsigned char>(s[0]))) return false;
    char *end = nullptr;
    errno = 0;
    v = std::strtoull(s.c_str(), &end, 0);
    return errno == 0 && end != nullptr && *end == 0;
}

std::string dir_of(const std::string &path) {
    const auto s = path.find_last_of('/');
    if (s == std::string::npos) return ".";
    return s == 0 ? "/" : path.substr(0, s);
}

// The captures a scenario replays exist, parse, and have the signals it maps.
std::vector<ParseError> check_replays(const Scenario &sc) {
    std::vector<ParseError> errors;
    for (const Statement &st : sc.statements) {
        const auto *r = std::get_if<Replay>(&st.action);
        if (r == nullptr) continue;
        const std::string path = r->path[0] == '/' ? r->path : dir_of(sc.file) + "/" + r->path;
        std::string why;
        const auto vcd = sim::Vcd::load(path, &why);
        if (!vcd) {
            errors.push_back({sc.file, st.pos, "cannot replay " + path + ": " + why});
            continue;
        }
        for (const auto &[signal, line] : r->map)
            if (!vcd->find(signal))
                errors.push_back(
                    {sc.file, st.pos, "the capture " + path + " has no signal '" + signal + "'"});
    }
    return errors;
}

// Tags of module objects (the ARM object or the host module), one block each.
int show_modinfo(const std::vector<std::string> &files) {
    int status = 0;
    for (const auto &f : files) {
        const sim::ModuleTags tags = sim::read_module_tags(f);
        if (tags.empty()) {
            std::cerr << "tz2sim: " << f << ": no module tags (not a module object?)\n";
            status = 1;
            continue;
        }
        std::cout << sim::format_modinfo(f, tags);
    }
    return status;
}

int check_files(const std::vector<std::string> &files) {
    int status = 0;
    ParseOptions po;
    po.line_exists = board_line_exists;
    for (const auto &f : files) {
        ParseResult r = parse_scenario_file(f, po);
        if (r.ok()) r.errors = check_replays(r.scenario);
        for (const auto &e : r.errors) std::cerr << e.text() << "\n";
        if (!r.ok()) status = kUsageError;
    }
    return status;
}

int list_lines() {
    for (const BoardLine &l : board_line_pins())
        std::cout << l.name << " (" << sim::pin_name(l.pin) << "): " << l.role << "\n";
    for (unsigned p = 0; p < 16; ++p)
        std::cout << expander_pin_name(p) << " (keypad expander port " << p / 8 << " bit " << p % 8
                  << ")\n";
    std::cout << "switches: " << sim::wiring::switch_list(sim::wiring::SwitchText::WithPins)
              << "\n";
    return 0;
}

// What the command line asked for, filled in by CLI11 and checked after it.
struct Request {
    RunOptions run;
    ShellOptions shell;
    BridgeOptions bridge;
    PanelOptions panel;
    std::vector<std::string> files;
    bool host_coverage = false;  // --coverage from the coverage module's counters
    std::string seed;
    std::string pace;
    std::string speed;
    std::string panel_port;
    std::string panel_token_file;
    std::string gdb;
    std::string jobs;
    std::string shard;
    std::string seeds;
    std::vector<std::string> merge_inputs;
    std::string merge_output;
    bool quiet = false;
    bool verbose = false;
    bool version = false;
};

// The options a simulation takes, on the subcommands that run one.
void add_session_options(CLI::App &sub, Request &r, bool trace) {
    sub.add_option("--seed", r.seed, "seed of every random choice (default 1)")->type_name("N");
    if (trace)
        sub.add_option("--vcd", r.run.vcd, "write a Value Change Dump of every board line")
            ->type_name("FILE");
    sub.add_option("--module", r.run.module_path,
                   "the module object to load (default: the one built with tz2sim)")
        ->type_name("FILE");
    sub.add_option("--cpu", r.run.cpu,
                   "what runs the module: host (the host build, default) or arm (the ARM "
                   "object on the emulated ARMv4T CPU)")
        ->check(CLI::IsMember({"host", "arm"}))
        ->type_name("host|arm");
    sub.add_option("--gdb", r.gdb,
                   "serve gdb on 127.0.0.1:PORT (or a Unix socket PATH) and wait for it before "
                   "simulated time starts (--cpu arm)")
        ->type_name("PORT|PATH");
    auto *q = sub.add_flag("-q,--quiet", r.quiet, "only failures and the result");
    sub.add_flag("-v,--verbose", r.verbose, "every line change, every read piece")->excludes(q);
}

void add_board_options(CLI::App &sub, Request &r) {
    sub.add_flag("--loopback", r.shell.loopback,
                 "wire the Wiegand output lines to the input lines");
    sub.add_flag("--reader", r.shell.reader, "a card reader on the Wiegand input from power-on");
    sub.add_option("--record", r.shell.record,
                   "keep the session as a scenario file that tz2sim run plays again")
        ->type_name("FILE.tz2");
}

// The first option on the command line that the command it follows (`sub`,
// or the program before it) does not know, and the subcommands that do;
// empty when there is none.
std::string misplaced_option(const std::vector<const CLI::App *> &subs, const CLI::App &app,
                             const CLI::App *sub, const std::vector<std::string> &args) {
    const CLI::App *here = &app;
    for (const std::string &a : args) {
        if (sub != nullptr && here == &app && a == sub->get_name()) here = sub;
        if (a.size() < 2 || a[0] != '-' || a == "--") continue;
        const std::string name = a.substr(0, a.find('='));
        if (here->get_option_no_throw(name) != nullptr) continue;
        std::string owners;
        for (const CLI::App *other : subs) {
            if (other->get_option_no_throw(name) == nullptr) continue;
            owners += (owners.empty() ? "" : ", ") + other->get_name();
        }
        if (owners.empty()) return "unknown option " + name;
        if (here == &app) return name + " belongs after a command: " + owners;
        return name + " does not apply to " + here->get_name() + " (it is an option of " + owners +
               ")";
    }
    return {};
}

// -j, --shard (or Bazel's variables) and --seeds.
template <typename Fail>
bool finish_parallel(Request &r, const std::string &cmd, const Fail &fail) {
    if (cmd != "run") return true;
    if (!r.jobs.empty()) {
        std::uint64_t n = 0;
        if (!parse_u64(r.jobs, n) || n == 0 || n > 4096)
            return fail("-j needs a number of runs at a time from 1 to 4096, found '" + r.jobs + "'");
        r.run.jobs = static_cast<unsigned>(n);
    }
    if (r.run.jobs > 1 && !r.gdb.empty()) return fail("--gdb debugs one run: it does not go with -j");
    // The emulated CPU writes the line coverage as its process ends; a child
    // of -j ends without that, and several would write the one file.
    if (r.run.jobs > 1 && !r.run.coverage.empty())
        return fail("--coverage is written by one process: it does not go with -j");
    if (!r.seeds.empty()) {
        if (!r.seed.empty()) return fail("--seed and --seeds: give one of them");
        const auto seeds = parse_seed_range(r.seeds);
        if (!seeds) return fail("--seeds needs A..B (B not below A, fewer than 100000), found '" + r.seeds + "'");
        if (seeds->size() > 1 && (!r.run.vcd.empty() || !r.run.svg.empty()))
            return fail("--vcd and --svg write one file per scenario: they take one seed, not --seeds");
        r.run.seeds = *seeds;
    }
    if (!r.shard.empty()) {
        r.run.shard = parse_shard(r.shard);
        if (!r.run.shard) return fail("--shard needs K/N, K from 1 to N, found '" + r.shard + "'");
    } else {
        std::string why;
        r.run.shard = shard_from_environment(why);
        if (!why.empty()) return fail(why);
    }
    // Bazel asks a test to say it knows its shard by touching this file.
    if (const char *status = std::getenv("TEST_SHARD_STATUS_FILE");
        status != nullptr && *status != 0 && r.run.shard) {
        std::ofstream touch(status, std::ios::app);
        if (!touch) return fail(std::string("cannot write TEST_SHARD_STATUS_FILE ") + status);
    }
    return true;
}

int merge_reports(const Request &r) {
    std::string why;
    const std::optional<std::string> xml = merge_junit(r.merge_inputs, why);
    if (!xml) {
        std::cerr << "tz2sim junit merge: " << why << "\n";
        return kUsageError;
    }
    std::ofstream out(r.merge_output, std::ios::binary);
    out << *xml;
    out.close();
    if (!out) {
        std::cerr << "tz2sim junit merge: cannot write " << r.merge_output << "\n";
        return kUsageError;
    }
    return 0;
}

// Values CLI11 keeps as text, turned into options; false after a message.
bool finish(Request &r, const std::string &cmd) {
    const auto fail = [&](const std::string &why) {
        std::cerr << "tz2sim " << cmd << ": " << why << "\n";
        return false;
    };
    if (!r.seed.empty() && !parse_u64(r.seed, r.run.seed))
        return fail("--seed needs a number from 0 to 18446744073709551615, found '" + r.seed + "'");
    if (!r.pace.empty() && (r.shell.pace = parse_pace(r.pace)) < 0)
        return fail("--pace needs 'real', a factor such as 10x, or 'off'");
    if (!r.speed.empty() && !((r.bridge.speed = parse_pace(r.speed)) > 0))
        return fail("--speed needs 'real' or a factor such as 1 or 10x");
    if (!r.panel_port.empty()) {
        std::uint64_t port = 0;
        if (!parse_u64(r.panel_port, port) || port > 65535)
            return fail("--panel needs a port number (0 picks a free one)");
        r.panel.port = static_cast<int>(port);
    }
    if (!r.panel_token_file.empty()) {
        if (r.panel_port.empty()) return fail("--panel-token-file goes with --panel");
        std::string why;
        const std::optional<std::string> token = panel_token_from_file(r.panel_token_file, why);
        if (!token) return fail("--panel-token-file: " + why);
        r.panel.token = *token;
    }
    if (!finish_parallel(r, cmd, fail)) return false;
    r.run.detail = r.quiet ? Detail::Quiet : r.verbose ? Detail::Verbose : Detail::Normal;
    // The installed module is the host build; the emulated CPU takes the ARM object.
    const bool arm = r.run.cpu == "arm" ||
                     (r.run.cpu.empty() && sim::Terminal::Options::from_environment().cpu ==
                                               sim::Terminal::Cpu::Arm);
    if (r.run.cpu == "arm" && !sim::Terminal::have_arm_cpu())
        return fail("--cpu arm: the emulated CPU is not in this build");
    if (!r.gdb.empty()) {
        if (!arm) return fail("--gdb serves the emulated CPU: it needs --cpu arm");
        // The CPU's library starts the server where the simulation starts.
        ::setenv("TZ2_GDB", r.gdb.c_str(), 1);
        // Reverse execution runs again from power-on: a run's inputs are its
        // files; a shell's or a bridge's come from outside and are not kept.
        if (cmd == "run") ::setenv("TZ2_GDB_REVERSE", "1", 1);
    }
    if (!r.run.coverage.empty() && arm) {
        // The CPU's library keeps the executed instructions and writes the file.
        ::setenv("TZ2_COVERAGE", r.run.coverage.c_str(), 1);
    } else if (!r.run.coverage.empty()) {
        // The host's counters are in a module of their own, built beside the other.
        if (!r.run.module_path.empty())
            return fail("--coverage on the host loads the build's coverage module: it does not "
                        "go with --module");
        r.run.module_path = host_coverage_module();
        if (r.run.module_path.empty())
            return fail("--coverage on the host needs the module built with gcov's counters, "
                        "which this build does not have (a GCC build makes it); --cpu arm "
                        "follows the emulated CPU instead");
        r.host_coverage = true;
    }
    if (!r.run.module_path.empty()) {
        // Said here, before anything runs: a load would only say -EINVAL.
        if (std::ifstream module(r.run.module_path, std::ios::binary); !module) {
            const int why = errno;
            return fail("cannot open module " + r.run.module_path + ": " + std::strerror(why));
        }
    }
    if (r.run.module_path.empty() && !arm) r.run.module_path = installed_module_path();
    r.shell.seed = r.run.seed;
    r.shell.detail = r.run.detail;
    r.shell.vcd = r.run.vcd;
    r.shell.module_path = r.run.module_path;
    r.shell.cpu = r.run.cpu;
    return true;
}

int serve(Request &r) {
    r.bridge.shell = r.shell;
    if (r.panel_port.empty()) return run_bridge(r.bridge, std::cout, std::cerr);
    if (const std::string why = Panel::unavailable(); !why.empty()) {
        std::cerr << "tz2sim serve: " << why << "\n";
        return kUsageError;
    }
    Panel panel(r.panel);
    r.bridge.attachment = &panel;
    return run_bridge(r.bridge, std::cout, std::cerr);
}

}  // namespace

int main(int argc, char **argv) {
    Request r;
    r.shell.prompt = isatty(0) != 0;

    CLI::App app{
        "tz2sim: the virtual terminal, a deterministic simulation of the terminal on "
        "which the driver runs unchanged",
        "tz2sim"};
    app.footer(kFooter);
    app.add_flag("--version", r.version, "the version and the module object it loads");
    app.require_subcommand(0, 1);

    CLI::App *run = app.add_subcommand("run", "run scenario files, each on a fresh terminal");
    run->add_option("FILE", r.files, "scenario files")->required()->type_name("");
    add_session_options(*run, r, true);
    run->add_option("--junit", r.run.junit, "write a JUnit XML report")->type_name("FILE");
    run->add_option("--coverage", r.run.coverage,
                    "write LCOV of the driver's source lines the run executed (--cpu arm)")
        ->type_name("FILE");
    run->add_option("--coverage-summary", r.run.coverage_summary,
                    "which commands, events, call results, load faults, Wiegand formats and "
                    "intercom IDs the run touched, as a table on the console or in FILE (and as "
                    "properties in the --junit report)")
        ->type_name("[FILE]");
    run->add_option("--svg", r.run.svg,
                    "draw the main lines and the timeline's happenings as an SVG picture")
        ->type_name("FILE");
    run->add_option("-j,--jobs", r.jobs,
                    "run N files at a time, each in a process of its own (output and reports "
                    "stay in file order)")
        ->type_name("N");
    run->add_option("--shard", r.shard,
                    "run the K-th of N parts of the files, chosen by base name (default: "
                    "Bazel's TEST_SHARD_INDEX and TEST_TOTAL_SHARDS)")
        ->type_name("K/N");
    run->add_option("--seeds", r.seeds, "run each file once per seed from A to B")
        ->type_name("A..B");

    CLI::App *junit = app.add_subcommand("junit", "work on JUnit reports");
    junit->require_subcommand(1);
    CLI::App *merge = junit->add_subcommand(
        "merge", "merge the JUnit reports of a suite's shards into one (suites by name)");
    merge->add_option("OUT", r.merge_output, "the merged report")->required()->type_name("");
    merge->add_option("IN", r.merge_inputs, "the shards' reports")->required()->type_name("");

    CLI::App *check = app.add_subcommand("check", "parse scenario files only");
    check->add_option("FILE", r.files, "scenario files")->required()->type_name("");

    CLI::App *shell = app.add_subcommand("shell", "type statements at a prompt");
    add_session_options(*shell, r, true);
    add_board_options(*shell, r);
    shell->add_option("--pace", r.pace, "run at real time (real) or N times real time (Nx)")
        ->type_name("real|Nx");
    shell->add_flag_callback(
        "--no-prompt", [&] { r.shell.prompt = false; }, "no prompt (for input from a pipe)");
    shell->add_flag("--json", r.shell.json,
                    "one JSON line per acknowledgement and per timeline line (for scripts)");
    r.shell.history = default_history_file();
    shell->add_option("--history", r.shell.history,
                      "the line editor's history file (default ~/.tz2sim_history; '' keeps none)")
        ->type_name("FILE");

    CLI::App *lines = app.add_subcommand("lines", "list the board's lines");

    CLI::App *modinfo =
        app.add_subcommand("modinfo", "show a module object's tags, as modinfo does");
    modinfo->add_option("FILE", r.files, "module objects")->required()->type_name("");

    CLI::App *serve_cmd = app.add_subcommand(
        "serve",
        "run in real time with the node as DIR/tzkeypad (FUSE) and statements on a "
        "control channel");
    add_session_options(*serve_cmd, r, true);
    add_board_options(*serve_cmd, r);
    serve_cmd->add_option("--mount", r.bridge.mount, "the directory the node appears in")
        ->type_name("DIR");
    serve_cmd->add_option("--speed", r.speed, "N times real time (default 1)")->type_name("N");
    serve_cmd
        ->add_option("--control", r.bridge.control,
                     "statements over a Unix socket (default: standard input)")
        ->type_name("PATH");
    serve_cmd
        ->add_option("--panel", r.panel_port,
                     "the front panel page on http://127.0.0.1:PORT/ (0: a free port); with "
                     "--panel, --mount is optional")
        ->type_name("PORT");
    serve_cmd->add_flag("--reboot", r.bridge.reboot,
                        "after a watchdog reset load the module again, as the terminal's "
                        "start-up does (default: the node has no driver until 'load')");
    serve_cmd
        ->add_option("--panel-bind", r.panel.bind,
                     "the panel's address (default 127.0.0.1; others reach the terminal)")
        ->type_name("ADDR");
    serve_cmd
        ->add_option("--panel-token-file", r.panel_token_file,
                     "the panel's secret, the first line of FILE (default: a new random one; "
                     "the page's URL carries it)")
        ->type_name("FILE");

    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        std::cout << app.help();
        return kUsageError;
    }
    if (args[0] == "help") {
        std::cout << app.help();
        return 0;
    }
    if (args[0] == "version") r.version = true;
    // --coverage-summary's FILE is optional: without one (the next word a
    // scenario, an option or nothing) the table goes to the console.
    std::vector<std::string> words(argv, argv + argc);
    for (std::size_t i = 1; i < words.size(); ++i) {
        if (words[i] != "--coverage-summary") continue;
        const bool value = i + 1 < words.size() && !words[i + 1].empty() &&
                           words[i + 1][0] != '-' &&
                           !(words[i + 1].size() > 4 &&
                             words[i + 1].compare(words[i + 1].size() - 4, 4, ".tz2") == 0);
        if (!value) words[i] += "=-";
    }
    std::vector<char *> word_ptrs;
    for (std::string &w : words) word_ptrs.push_back(w.data());
    try {
        if (!r.version) app.parse(static_cast<int>(word_ptrs.size()), word_ptrs.data());
    } catch (const CLI::CallForHelp &) {
        const CLI::App *sub = app.get_subcommands().empty() ? &app : app.get_subcommands()[0];
        std::cout << sub->help();
        return 0;
    } catch (const CLI::ParseError &e) {
        const std::vector<const CLI::App *> subs{run, check, shell, lines, modinfo, serve_cmd, junit};
        const auto used = app.get_subcommands();
        if (used.empty()) {
            const std::string misplaced = misplaced_option(subs, app, nullptr, args);
            if (!args[0].empty() && args[0][0] != '-')
                std::cerr << "tz2sim: unknown command '" << args[0] << "'\n";
            else
                std::cerr << "tz2sim: " << (misplaced.empty() ? std::string(e.what()) : misplaced)
                          << "\n";
            std::cerr << "Run 'tz2sim --help' for the commands.\n";
            return kUsageError;
        }
        std::string name = used[0]->get_name();
        if (const auto inner = used[0]->get_subcommands(); !inner.empty())
            name += " " + inner[0]->get_name();
        const std::string misplaced = misplaced_option(subs, app, used[0], args);
        std::cerr << "tz2sim " << name << ": "
                  << (misplaced.empty() ? std::string(e.what()) : misplaced) << "\n"
                  << "Run 'tz2sim " << name << " --help' for its options.\n";
        return kUsageError;
    }
    if (r.version) {
        const std::string installed = installed_module_path();
        std::cout << "tz2sim " << TZ2_VERSION << "\nmodule: "
                  << (installed.empty() ? sim::Terminal::default_module_path() : installed) << "\n";
        return 0;
    }
    if (app.get_subcommands().empty()) {
        std::cerr << "tz2sim: a command is needed\n" << app.help();
        return kUsageError;
    }
    const CLI::App *cmd = app.get_subcommands()[0];
    if (cmd == junit) return merge_reports(r);
    if (!finish(r, cmd->get_name())) return kUsageError;
    if (cmd == run) {
        if (!r.quiet && isatty(2) != 0) r.run.progress = &std::cerr;
        HostCoverage counters;
        std::string why;
        if (r.host_coverage && !counters.begin(why)) {
            std::cerr << "tz2sim run: --coverage: " << why << "\n";
            return kUsageError;
        }
        const int status = run_files(r.files, r.run, std::cout, std::cerr);
        if (r.host_coverage && !counters.write(r.run.coverage, why)) {
            std::cerr << "tz2sim run: --coverage: " << why << "\n";
            return status == 0 ? 1 : status;
        }
        return status;
    }
    if (cmd == check) return check_files(r.files);
    if (cmd == shell) return run_shell_fd(STDIN_FILENO, std::cout, r.shell);
    if (cmd == lines) return list_lines();
    if (cmd == modinfo) return show_modinfo(r.files);
    return serve(r);
}
