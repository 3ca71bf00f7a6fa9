// tz2sim: the command-line virtual terminal.
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "bridge.h"
#include "devices.h"
#include "kernel/module_loader.h"
#include "install_paths.h"
#include "panel.h"
#include "runner.h"
#include "scenario.h"
#include "session.h"
#include "shell.h"

namespace {

const char *kUsage =
    "usage:\n"
    "  tz2sim run [options] FILE...   run scenario files, each on a fresh terminal\n"
    "  tz2sim check FILE...           parse scenario files only\n"
    "  tz2sim shell [options]         type statements at a prompt\n"
    "  tz2sim lines                   list the board's lines\n"
    "  tz2sim modinfo FILE...         show a module object's tags, as modinfo does\n"
    "  tz2sim serve --mount DIR [options]\n"
    "                                 run in real time with the node as DIR/tzkeypad (FUSE)\n"
    "  tz2sim --version\n"
    "options:\n"
    "  --seed N         seed of every random choice (default 1)\n"
    "  --vcd FILE       write a Value Change Dump of every board line\n"
    "  --junit FILE     write a JUnit XML report (run)\n"
    "  --quiet          only failures and the result\n"
    "  --verbose        every line change, every read piece\n"
    "  --module FILE    the module object to load (default: the one built with tz2sim)\n"
    "  --pace real|Nx   shell: run at real time or N times real time\n"
    "  --loopback       shell: wire the Wiegand output lines to the input lines\n"
    "  --reader         shell: a card reader on the Wiegand input from power-on\n"
    "  --no-prompt      shell: no prompt (for input from a pipe)\n"
    "  --mount DIR      serve: the directory the node appears in\n"
    "  --speed N        serve: N times real time (default 1)\n"
    "  --control PATH   serve: statements over a Unix socket (default: standard input)\n"
    "  --panel PORT     serve: the front panel page on http://127.0.0.1:PORT/ (0: a free port);\n"
    "                   with --panel, --mount is optional\n"
    "  --panel-bind A   serve: the panel's address (default 127.0.0.1; others reach the terminal)\n"
    "  --loopback, --reader, --seed, --vcd, --module, --quiet, --verbose: as for the shell\n"
    "exit status: 0 all expectations held, 1 an expectation failed, 2 a file did not parse or bad "
    "usage, 3 serve: FUSE is not available\n";

bool parse_u64(const std::string &s, std::uint64_t &v) {
    if (s.empty()) return false;
    char *end = nullptr;
    v = std::strtoull(s.c_str(), &end, 0);
    return end != nullptr && *end == 0;
}

// Tags of module objects (the ARM object or the host module), one block each.
int show_modinfo(const std::vector<std::string> &files) {
    if (files.empty()) {
        std::cerr << "tz2sim: modinfo needs a module object\n" << kUsage;
        return 2;
    }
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

}  // namespace

int main(int argc, char **argv) {
    using namespace tz2sim;
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        std::cout << kUsage;
        return args.empty() ? 2 : 0;
    }
    if (args[0] == "--version" || args[0] == "version") {
        const std::string installed = installed_module_path();
        std::cout << "tz2sim " << TZ2_VERSION << "\nmodule: "
                  << (installed.empty() ? sim::Terminal::default_module_path() : installed) << "\n";
        return 0;
    }
    const std::string cmd = args[0];
    if (cmd == "modinfo") return show_modinfo({args.begin() + 1, args.end()});
    RunOptions ro;
    ShellOptions so;
    BridgeOptions bo;
    PanelOptions panel_opts;
    int panel_port = -1;
    so.prompt = isatty(0) != 0;
    std::vector<std::string> files;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string &a = args[i];
        const auto value = [&](std::string &out) {
            if (i + 1 >= args.size()) {
                std::cerr << "tz2sim: " << a << " needs a value\n";
                std::exit(2);
            }
            out = args[++i];
        };
        if (a == "--seed") {
            std::string v;
            value(v);
            if (!parse_u64(v, ro.seed)) {
                std::cerr << "tz2sim: --seed needs a number, found '" << v << "'\n";
                return 2;
            }
            so.seed = ro.seed;
        } else if (a == "--vcd") {
            value(ro.vcd);
            so.vcd = ro.vcd;
        } else if (a == "--junit") {
            value(ro.junit);
        } else if (a == "--module") {
            value(ro.module_path);
            so.module_path = ro.module_path;
        } else if (a == "--quiet" || a == "-q") {
            ro.detail = so.detail = Detail::Quiet;
        } else if (a == "--verbose" || a == "-v") {
            ro.detail = so.detail = Detail::Verbose;
        } else if (a == "--pace") {
            std::string v;
            value(v);
            so.pace = parse_pace(v);
            if (so.pace < 0) {
                std::cerr << "tz2sim: --pace needs 'real', a factor such as 10x, or 'off'\n";
                return 2;
            }
        } else if (a == "--loopback") {
            so.loopback = true;
        } else if (a == "--reader") {
            so.reader = true;
        } else if (a == "--no-prompt") {
            so.prompt = false;
        } else if (a == "--mount") {
            value(bo.mount);
        } else if (a == "--control") {
            value(bo.control);
        } else if (a == "--panel") {
            std::string v;
            value(v);
            std::uint64_t port = 0;
            if (!parse_u64(v, port) || port > 65535) {
                std::cerr << "tz2sim: --panel needs a port number (0 picks a free one)\n";
                return 2;
            }
            panel_port = static_cast<int>(port);
        } else if (a == "--panel-bind") {
            value(panel_opts.bind);
        } else if (a == "--speed") {
            std::string v;
            value(v);
            bo.speed = parse_pace(v);
            if (!(bo.speed > 0)) {
                std::cerr << "tz2sim: --speed needs 'real' or a factor such as 1 or 10x\n";
                return 2;
            }
        } else if (!a.empty() && a[0] == '-' && a != "-") {
            std::cerr << "tz2sim: unknown option " << a << "\n" << kUsage;
            return 2;
        } else {
            files.push_back(a);
        }
    }
    if (ro.module_path.empty()) ro.module_path = so.module_path = installed_module_path();
    if (cmd == "run") return run_files(files, ro, std::cout, std::cerr);
    if (cmd == "serve") {
        if (!files.empty()) {
            std::cerr << "tz2sim serve: unexpected argument '" << files[0] << "'\n" << kUsage;
            return 2;
        }
        bo.shell = so;
        if (panel_port < 0) return run_bridge(bo, std::cout, std::cerr);
        if (const std::string why = Panel::unavailable(); !why.empty()) {
            std::cerr << "tz2sim serve: " << why << "\n";
            return 2;
        }
        panel_opts.port = panel_port;
        Panel panel(panel_opts);
        bo.attachment = &panel;
        return run_bridge(bo, std::cout, std::cerr);
    }
    if (cmd == "check") {
        int status = 0;
        ParseOptions po;
        po.line_exists = board_line_exists;
        for (const auto &f : files) {
            ParseResult r = parse_scenario_file(f, po);
            for (const auto &e : r.errors) std::cerr << e.text() << "\n";
            if (!r.ok()) status = 2;
        }
        return files.empty() ? 2 : status;
    }
    if (cmd == "shell") return run_shell_fd(STDIN_FILENO, std::cout, so);
    if (cmd == "lines") {
        for (const BoardLine &l : board_line_pins())
            std::cout << l.name << " (" << sim::pin_name(l.pin) << "): " << l.role << "\n";
        for (unsigned p = 0; p < 16; ++p)
            std::cout << expander_pin_name(p) << " (keypad expander port " << p / 8 << " bit "
                      << p % 8 << ")\n";
        std::cout
            << "switches: hook (GPF1), xin0 (GPG9), xin1 (GPG10), tamper (GPF3), bracket (GPF5)\n";
        return 0;
    }
    std::cerr << "tz2sim: unknown command '" << cmd << "'\n" << kUsage;
    return 2;
}
