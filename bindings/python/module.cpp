// tz2sim._tz2sim: the virtual terminal for Python. A thin layer over
// core.h: arguments checked and converted, errors raised as Python's own
// (OSError with the errno, as `os` does) or as the package's, with the
// scenario language's words.
#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <dlfcn.h>

#include <cerrno>
#include <cstring>

#include "core.h"
#include "tz2/tz2_keypad.h"

namespace py = pybind11;
using tz2py::Core;
using tz2py::Time;

namespace {

// The package's exceptions, made in init (tz2sim.Error and its kin).
PyObject *g_error = nullptr;
PyObject *g_statement_error = nullptr;
PyObject *g_statement_failed = nullptr;
PyObject *g_state_error = nullptr;
PyObject *g_call_timeout = nullptr;

PyObject *new_exception(py::module_ &m, const char *name, std::initializer_list<PyObject *> bases,
                        const char *doc) {
    py::tuple b(bases.size());
    std::size_t i = 0;
    for (PyObject *base : bases) b[i++] = py::reinterpret_borrow<py::object>(base);
    const std::string qualified = std::string("tz2sim.") + name;
    PyObject *e = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, b.ptr(), nullptr);
    if (e == nullptr) throw py::error_already_set();
    m.add_object(name, py::reinterpret_borrow<py::object>(e));
    return e;
}

// A system call's negative result as `os` raises it: OSError(errno, text),
// which Python turns into its subclass (PermissionError, ...). The kernel's
// ERESTARTSYS (512), which a user program sees here as the driver returns
// it, is an InterruptedError carrying 512.
void raise_errno(long result, const std::string &call) {
    const int e = static_cast<int>(-result);
    PyObject *type = PyExc_OSError;
    std::string text;
    if (e == 512) {
        type = PyExc_InterruptedError;
        text = "ERESTARTSYS: the " + call + " was interrupted by a signal";
    } else {
        text = std::strerror(e);
        if (!call.empty()) text += " (" + call + ")";
    }
    py::object err = py::reinterpret_steal<py::object>(
        PyObject_CallFunction(type, "is", e, text.c_str()));
    if (!err) throw py::error_already_set();
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(err.ptr())), err.ptr());
}

void translate(std::exception_ptr p) {
    try {
        if (p) std::rethrow_exception(p);
    } catch (const tz2py::StatementError &e) {
        PyErr_SetString(g_statement_error, e.what());
    } catch (const tz2py::FailedStatement &e) {
        PyErr_SetString(g_statement_failed, e.what());
    } catch (const tz2py::StateError &e) {
        PyErr_SetString(g_state_error, e.what());
    } catch (const tz2py::CallTimeout &e) {
        PyErr_SetString(g_call_timeout, e.what());
    } catch (const tz2py::SysError &e) {
        raise_errno(e.result, e.what());
    } catch (const sim::NotRetained &e) {
        PyErr_SetString(g_state_error, e.what());
    }
}

// A time in nanoseconds from Python: an int, never negative, within 64 bits.
Time to_time(const py::handle &h, const char *what = "a time") {
    if (!PyLong_Check(h.ptr()) || PyBool_Check(h.ptr()))
        throw py::type_error(std::string("expected ") + what +
                             " in nanoseconds as an int (tz2sim.ms(40) is 40 ms), found " +
                             std::string(py::str(py::type::of(h).attr("__name__"))));
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(h.ptr(), &overflow);
    const std::string text = overflow != 0 ? std::string(py::str(h)) : std::to_string(v);
    return Core::checked_time(overflow < 0 ? -1 : v, overflow > 0, what, text);
}

std::optional<Time> to_opt_time(const py::object &h, const char *what = "a time") {
    if (h.is_none()) return std::nullopt;
    return to_time(h, what);
}

std::string ns_text(Time t) { return std::to_string(t) + "ns"; }

// Keys as the language writes them: a string, escaped.
std::string keys_text(const std::string &keys) { return tz2sim::quote(keys); }

std::string bounce_text(const std::optional<bool> &b) {
    if (!b) return "";
    return *b ? " bounce on" : " bounce off";
}

// A Python-side process or call keeps its terminal alive.
struct PyProcess {
    std::shared_ptr<Core> core;
    tz2py::Process *p;
};
struct PyCall {
    std::shared_ptr<Core> core;
    tz2py::PendingCall c;
};

std::string bytes_of(const py::object &data) {
    if (py::isinstance<py::str>(data)) return data.cast<std::string>();
    if (py::isinstance<py::bytes>(data) || py::isinstance<py::bytearray>(data) ||
        py::isinstance<py::memoryview>(data))
        return py::bytes(data).cast<std::string>();
    throw py::type_error("expected bytes or str to write");
}

unsigned flags_of(const py::object &flags) {
    if (py::isinstance<py::int_>(flags)) return flags.cast<unsigned>();
    const std::string f = flags.cast<std::string>();
    if (f == "rdonly") return 0;
    if (f == "wronly") return 1;
    if (f == "rdwr") return 2;
    if (f == "ioctl-only") return 3;
    throw tz2py::StatementError("expected open flags: rdonly, wronly, rdwr or ioctl-only, found '" +
                                f + "'");
}

}  // namespace

PYBIND11_MODULE(_tz2sim, m) {
    // The module object the kernel model loads resolves its kernel symbols
    // against libtz2sim's exports, which Python's own dlopen of this module
    // (RTLD_LOCAL) leaves out of the global scope: bring them into it.
    Dl_info where{};
    if (dladdr(reinterpret_cast<void *>(&sim::Terminal::default_module_path), &where) != 0 &&
        where.dli_fname != nullptr)
        dlopen(where.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_GLOBAL);
    m.doc() = "The tz2_keypad virtual terminal: the driver on a simulated board, in simulated time.";

    g_error = new_exception(m, "Error", {PyExc_Exception}, "Every error of tz2sim's own.");
    g_statement_error = new_exception(
        m, "StatementError", {g_error, PyExc_ValueError},
        "A key, line name, time, card or statement the scenario language refuses; the message "
        "is the language's own.");
    g_statement_failed = new_exception(
        m, "StatementFailed", {g_error, PyExc_RuntimeError},
        "A stimulus that could not be carried out on this board (expected ..., instead ...).");
    g_state_error = new_exception(
        m, "StateError", {g_error, PyExc_RuntimeError},
        "A call the terminal's state does not allow: it is closed, the module is not loaded "
        "(or loaded already), or a run_until predicate called back into it.");
    g_call_timeout = new_exception(
        m, "CallTimeout", {g_error, PyExc_TimeoutError},
        "A blocking system call that had not returned by its simulated deadline.");
    py::register_exception_translator(translate);

    m.attr("NODE") = TZ2_NODE_PATH;
    m.attr("IOCTL_WIEGAND_TIMING") = TZ2_IOCTL_WIEGAND_TIMING;
    m.attr("KEYS") = TZ2_KEYMAP;
    m.def("have_arm_cpu", &Core::have_arm_cpu, "Whether this build has the emulated ARM CPU.");

    py::class_<tz2py::LineInfo>(m, "Line", "A board line of the wiring table.")
        .def_readonly("name", &tz2py::LineInfo::name)
        .def_readonly("alias", &tz2py::LineInfo::alias)
        .def_readonly("pin", &tz2py::LineInfo::pin)
        .def_readonly("description", &tz2py::LineInfo::description)
        .def_readonly("on_expander", &tz2py::LineInfo::on_expander)
        .def("__repr__", [](const tz2py::LineInfo &l) { return "<Line " + l.name + " " + l.pin + ">"; });

    py::class_<tz2py::ToneInfo>(m, "Tone", "A bell tone as the probe on BELL_TONE heard it.")
        .def_readonly("start", &tz2py::ToneInfo::start)
        .def_readonly("end", &tz2py::ToneInfo::end)
        .def_readonly("frequency_hz", &tz2py::ToneInfo::frequency_hz)
        .def_readonly("ringing", &tz2py::ToneInfo::ringing)
        .def("__repr__", [](const tz2py::ToneInfo &t) {
            return "<Tone " + std::to_string(static_cast<long>(t.frequency_hz + 0.5)) + " Hz at " +
                   std::to_string(t.start) + "ns>";
        });

    py::class_<sim::LogLine>(m, "LogLine", "A line of the kernel log.")
        .def_readonly("time", &sim::LogLine::time)
        .def_readonly("text", &sim::LogLine::text)
        .def_readonly("from_model", &sim::LogLine::from_model)
        .def("__repr__", [](const sim::LogLine &l) {
            return "<LogLine " + std::to_string(l.time) + "ns " + tz2sim::quote(l.text) + ">";
        });

    py::class_<tz2py::ScenarioOutcome>(m, "ScenarioResult", "What a scenario file's run gave.")
        .def_readonly("passed", &tz2py::ScenarioOutcome::passed)
        .def_readonly("failures", &tz2py::ScenarioOutcome::failures)
        .def_readonly("held", &tz2py::ScenarioOutcome::held)
        .def_readonly("output", &tz2py::ScenarioOutcome::output)
        .def_readonly("simulated", &tz2py::ScenarioOutcome::simulated)
        .def("__bool__", [](const tz2py::ScenarioOutcome &o) { return o.passed; });

    m.def(
        "run_scenario",
        [](const std::string &path, std::uint64_t seed, const std::string &cpu,
           const std::optional<std::string> &module, const std::optional<std::string> &vcd,
           const std::optional<std::string> &svg) {
            if (Core::one_open()) py::module_::import("gc").attr("collect")();
            return Core::run_scenario(path, seed, cpu, module.value_or(""), vcd.value_or(""),
                                      svg.value_or(""));
        },
        py::arg("path"), py::kw_only(), py::arg("seed") = 1, py::arg("cpu") = "host",
        py::arg("module") = py::none(), py::arg("vcd") = py::none(), py::arg("svg") = py::none(),
        "Runs a .tz2 scenario file on a fresh terminal as `tz2sim run` does; with vcd (and its "
        ".gtkw beside it) and svg traces.");

    py::class_<PyCall>(m, "Call", "A system call started and not waited for.")
        .def_property_readonly("done", [](const PyCall &c) { return c.c.call->done; })
        .def_property_readonly("result", [](const PyCall &c) -> py::object {
            if (!c.c.call->done) return py::none();
            return py::int_(c.c.call->result);
        }, "The call's result once done (negative: the error), else None.")
        .def_property_readonly("data", [](const PyCall &c) { return py::bytes(c.c.call->data); },
                               "What a read delivered.")
        .def_property_readonly("finished", [](const PyCall &c) -> py::object {
            if (!c.c.call->done) return py::none();
            return py::int_(c.c.call->finished);
        }, "When it returned (ns), else None.")
        .def(
            "wait",
            [](PyCall &c, const py::object &timeout) -> py::object {
                const long r = c.c.wait(to_time(timeout, "a timeout"));
                tz2py::PendingCall &pc = c.c;
                if (pc.what == "read") return py::bytes(pc.call->data);
                return py::int_(r);
            },
            py::arg("timeout") = py::int_(sim::seconds(1)),
            "Runs until the call returns: what a read read, another call's result; OSError on an "
            "error, CallTimeout at the deadline.");

    py::class_<PyProcess>(m, "Process",
                          "A user process: system calls on the device node, signals. A blocking "
                          "call runs the simulation until it returns or its timeout passes.")
        .def_property_readonly("pid", [](const PyProcess &p) { return p.p->pid(); })
        .def_property_readonly("uid", [](const PyProcess &p) { return p.p->uid(); })
        .def_property_readonly("name", [](const PyProcess &p) { return p.p->name(); })
        .def_property_readonly("busy", [](const PyProcess &p) { return p.p->busy(); },
                               "In a system call, or with calls queued.")
        .def_property_readonly("open_files", [](const PyProcess &p) { return p.p->open_files(); })
        .def(
            "open",
            [](PyProcess &p, const std::string &path, const py::object &flags,
               const py::object &timeout) {
                return p.p->open(path, flags_of(flags), to_time(timeout, "a timeout"));
            },
            py::arg("path") = TZ2_NODE_PATH, py::arg("flags") = 2,
            py::arg("timeout") = py::int_(sim::seconds(1)),
            "open(2): the file descriptor. flags: os.O_RDONLY, O_WRONLY, O_RDWR or 3, or "
            "'rdonly', 'wronly', 'rdwr', 'ioctl-only'.")
        .def(
            "read",
            [](PyProcess &p, int fd, std::size_t count, const py::object &timeout) {
                return py::bytes(p.p->read(fd, count, to_time(timeout, "a timeout")));
            },
            py::arg("fd"), py::arg("count") = 300, py::arg("timeout") = py::int_(sim::seconds(1)),
            "read(2): the bytes read. A read that outlives its timeout (CallTimeout) stays in "
            "flight, and the next read of the same file waits for it.")
        .def(
            "write",
            [](PyProcess &p, int fd, const py::object &data, const py::object &timeout) {
                return p.p->write(fd, bytes_of(data), to_time(timeout, "a timeout"));
            },
            py::arg("fd"), py::arg("data"), py::arg("timeout") = py::int_(sim::seconds(1)),
            "write(2): the count written.")
        .def(
            "ioctl",
            [](PyProcess &p, int fd, unsigned cmd, unsigned long arg, const py::object &timeout) {
                return p.p->ioctl(fd, cmd, arg, to_time(timeout, "a timeout"));
            },
            py::arg("fd"), py::arg("cmd"), py::arg("arg") = 0,
            py::arg("timeout") = py::int_(sim::seconds(1)), "ioctl(2): its result.")
        .def(
            "close",
            [](PyProcess &p, int fd, const py::object &timeout) {
                return p.p->close(fd, to_time(timeout, "a timeout"));
            },
            py::arg("fd"), py::arg("timeout") = py::int_(sim::seconds(1)), "close(2).")
        .def(
            "signal", [](PyProcess &p, int sig) { p.p->signal(sig); }, py::arg("sig"),
            "Sends a signal: it ends the call in progress (a blocked read returns ERESTARTSYS); "
            "between calls it stays pending until the next call's first interruptible sleep.")
        .def(
            "start_read",
            [](PyProcess &p, int fd, std::size_t count) {
                return PyCall{p.core, p.p->start_read(fd, count)};
            },
            py::arg("fd"), py::arg("count") = 300, "A read started and not waited for.")
        .def(
            "start_write",
            [](PyProcess &p, int fd, const py::object &data) {
                return PyCall{p.core, p.p->start_write(fd, bytes_of(data))};
            },
            py::arg("fd"), py::arg("data"), "A write started and not waited for.")
        .def(
            "start_ioctl",
            [](PyProcess &p, int fd, unsigned cmd, unsigned long arg) {
                return PyCall{p.core, p.p->start_ioctl(fd, cmd, arg)};
            },
            py::arg("fd"), py::arg("cmd"), py::arg("arg") = 0, "An ioctl started and not waited for.")
        .def("__repr__", [](const PyProcess &p) {
            if (p.core->closed()) return std::string("<Process " + p.p->name() + ", closed>");
            return "<Process " + p.p->name() + " pid " + std::to_string(p.p->pid()) + ">";
        });

    py::class_<Core, std::shared_ptr<Core>>(
        m, "Terminal",
        "A virtual terminal: the board, the SoC, the kernel model and the module, in simulated "
        "time (integer nanoseconds); one at a time in a process (the kernel model is one). "
        "Stimuli take the scenario language's words and refuse "
        "what it refuses. reader: a card reader on the Wiegand input from power-on (else the "
        "first card plugs it in, and its card follows 50 ms later); loopback: the Wiegand "
        "output wired to the input; history: how much simulated past the records and traces "
        "keep (None: all).")
        .def(py::init([](std::uint64_t seed, const std::string &cpu,
                         const std::optional<std::string> &module, bool load, bool reader,
                         bool loopback, const py::object &history, std::size_t timeline_lines) {
                 tz2py::Options o;
                 o.seed = seed;
                 o.cpu = cpu;
                 o.module_path = module.value_or("");
                 o.load = load;
                 o.reader = reader;
                 o.loopback = loopback;
                 o.history = to_opt_time(history, "a history length");
                 o.timeline_lines = timeline_lines;
                 // One that nothing refers to any more may still wait for the collector.
                 if (Core::one_open()) py::module_::import("gc").attr("collect")();
                 return std::make_shared<Core>(o);
             }),
             py::kw_only(), py::arg("seed") = 1, py::arg("cpu") = "host",
             py::arg("module") = py::none(), py::arg("load") = false,
             py::arg("reader") = false, py::arg("loopback") = false, py::arg("history") = py::int_(sim::seconds(60)), py::arg("timeline_lines") = 2000)
        .def("close", &Core::close,
             "Ends the processes' calls, closes their files and unloads the module; the problems "
             "found (model errors, leaks, a refused unload), empty when there were none.")
        .def_property_readonly("closed", &Core::closed)
        .def("__enter__", [](const std::shared_ptr<Core> &c) { return c; })
        .def("__exit__",
             [](Core &c, const py::object &type, const py::object &, const py::object &) {
                 // Problems found at the close fail the block, unless it fails already.
                 const std::vector<std::string> problems = c.close();
                 if (!problems.empty() && type.is_none()) {
                     std::string m = "the terminal reported problems at its close:";
                     for (const std::string &p : problems) m += "\n  " + p;
                     PyErr_SetString(g_error, m.c_str());
                     throw py::error_already_set();
                 }
                 return false;
             })
        .def(
            "load", [](Core &c, const py::object &timeout) { return c.load(to_time(timeout)); },
            py::arg("timeout") = py::int_(sim::seconds(30)),
            "Loads the module in a loader process: init_module's result (0, or the negative error).")
        .def(
            "unload", [](Core &c, const py::object &timeout) { return c.unload(to_time(timeout)); },
            py::arg("timeout") = py::int_(sim::seconds(30)),
            "Unloads the module: 0, or the negative error (-EBUSY while a file is open).")
        .def_property_readonly("loaded", &Core::loaded)
        .def_property_readonly("now", &Core::now, "Simulated time since power-on, in nanoseconds.")
        .def(
            "run_for",
            [](Core &c, const py::object &d) {
                // A long run in simulated seconds, so that Ctrl-C ends it at
                // the next one (the run stays where it got to).
                Time left = to_time(d, "a duration");
                c.later(left);
                while (left > 0) {
                    const Time step = std::min(left, sim::seconds(1));
                    c.run_for(step);
                    left -= step;
                    if (left > 0 && PyErr_CheckSignals() != 0) throw py::error_already_set();
                }
            },
            py::arg("duration"),
            "Runs the simulation for that long (ns); Ctrl-C stops it within a simulated second.")
        .def(
            "run_until",
            [](Core &c, const py::object &what, const py::object &timeout) -> bool {
                const Time t = to_time(timeout, "a timeout");
                if (py::isinstance<py::str>(what))
                    return c.wait_for(what.cast<std::string>(), t, nullptr).has_value();
                if (!PyCallable_Check(what.ptr()))
                    throw py::type_error("expected a callable or a happening's text");
                // A predicate that raises stops the run; its error is raised here.
                std::optional<py::error_already_set> failed;
                const bool held = c.run_until(
                    [&]() -> bool {
                        try {
                            return py::bool_(what());
                        } catch (py::error_already_set &e) {
                            failed.emplace(std::move(e));
                            return true;
                        }
                    },
                    t);
                if (failed) throw std::move(*failed);
                return held;
            },
            py::arg("what"), py::arg("timeout"),
            "Runs until `what` holds, or `timeout` (ns) has passed: whether it did. `what` is a "
            "callable (checked after every event) or a happening as `expect` writes it ('bell', "
            "'log \"Intercom Call\"', 'pin OUT_R low', 'receiver'), seen within a millisecond.")
        .def(
            "expect",
            [](Core &c, const std::string &what, const py::object &within) {
                std::string instead;
                const auto at = c.wait_for(what, to_time(within, "a timeout"), &instead);
                if (!at) {
                    PyErr_SetString(PyExc_AssertionError,
                                    ("expected " + what + " within " +
                                     std::to_string(to_time(within)) + "ns; instead " + instead)
                                        .c_str());
                    throw py::error_already_set();
                }
                return *at;
            },
            py::arg("what"), py::arg("within"),
            "Like run_until with a happening, but an AssertionError (with what happened instead) "
            "when it is not seen; the time it was decided.")
        .def("statement", &Core::statement, py::arg("text"),
             "Carries out one statement of the scenario language now ('set hook low', 'fault i2c "
             "corrupt 3', 'type 1234 gap 50ms').")
        // ---- stimuli ----
        .def(
            "press",
            [](Core &c, const std::string &keys, std::optional<bool> bounce) {
                c.statement("press " + keys_text(keys) + bounce_text(bounce));
            },
            py::arg("keys"), py::arg("bounce") = py::none(),
            "Presses keys of the matrix (several at once: '*c').")
        .def(
            "release",
            [](Core &c, const std::optional<std::string> &keys, std::optional<bool> bounce) {
                c.statement("release " + (keys ? keys_text(*keys) : std::string("all")) +
                            bounce_text(bounce));
            },
            py::arg("keys") = py::none(), py::arg("bounce") = py::none(),
            "Releases keys; every key that is down by default.")
        .def(
            "hold",
            [](Core &c, const std::string &keys, const py::object &duration,
               std::optional<bool> bounce) {
                c.statement("hold " + keys_text(keys) + " for " +
                            ns_text(to_time(duration, "a duration")) + bounce_text(bounce));
            },
            py::arg("keys"), py::arg("duration"), py::arg("bounce") = py::none(),
            "Presses keys now and releases them after `duration` (ns); returns at once.")
        .def(
            "type",
            [](Core &c, const std::string &keys, const py::object &hold, const py::object &gap,
               std::optional<bool> bounce) {
                std::string s = "type " + keys_text(keys);
                if (auto h = to_opt_time(hold)) s += " hold " + ns_text(*h);
                if (auto g = to_opt_time(gap)) s += " gap " + ns_text(*g);
                c.statement(s + bounce_text(bounce));
            },
            py::arg("keys"), py::arg("hold") = py::none(), py::arg("gap") = py::none(),
            py::arg("bounce") = py::none(),
            "Types keys one after the other (each held 100 ms, 100 ms apart by default); returns "
            "at once, the keys follow as time runs.")
        .def(
            "card",
            [](Core &c, const py::object &format, std::optional<std::uint32_t> facility,
               std::optional<std::uint32_t> number, const std::optional<std::string> &bits,
               bool parity_bad, const py::object &pulse, const py::object &interval,
               const py::object &jitter) {
                std::string s = "card ";
                if (bits) {
                    s += "bits " + tz2sim::quote(*bits);
                } else {
                    const std::string f = py::str(format);
                    s += f + (f == "35" ? " company " : " facility ") +
                         std::to_string(facility.value_or(0)) + " number " +
                         std::to_string(number.value_or(0));
                    if (parity_bad) s += " parity bad";
                }
                if (auto p = to_opt_time(pulse)) s += " pulse " + ns_text(*p);
                if (auto i = to_opt_time(interval)) s += " interval " + ns_text(*i);
                if (auto j = to_opt_time(jitter)) s += " jitter " + ns_text(*j);
                c.statement(s);
            },
            py::arg("format") = "H10301", py::kw_only(), py::arg("facility") = py::none(),
            py::arg("number") = py::none(), py::arg("bits") = py::none(),
            py::arg("parity_bad") = false, py::arg("pulse") = py::none(),
            py::arg("interval") = py::none(), py::arg("jitter") = py::none(),
            "Presents a card to the Wiegand reader: format 'H10301' (26), 34, 35 (facility is the "
            "company), 37 (H10304), or raw bits ('+_+' or '0101'); pulse width and bit interval "
            "(ns; 50 us every 2 ms by default).")
        .def(
            "drive",
            [](Core &c, const std::string &line, const py::object &level) {
                std::string l = "released";
                if (!level.is_none()) {
                    const int v = level.cast<int>();
                    if (v != 0 && v != 1)
                        throw tz2py::StatementError(
                            "expected a level: 'low', 'high' or 'released', found '" +
                            std::to_string(v) + "'");
                    l = v ? "high" : "low";
                }
                c.check_line(line);
                c.statement("set " + line + " " + l);
            },
            py::arg("line"), py::arg("level"),
            "Sets a switch or input (hook, xin0, xin1, tamper, bracket) or any GPIO line by name "
            "to 0 or 1, or lets go of it (None).")
        .def(
            "intercom_call",
            [](Core &c, int caller_id, std::optional<int> repeat) {
                c.statement("intercom id " + std::to_string(caller_id) +
                            (repeat ? " repeat " + std::to_string(*repeat) : ""));
            },
            py::arg("caller_id"), py::arg("repeat") = py::none(),
            "The intercom line sends a caller ID (7 frames by default; seven equal frames confirm "
            "it).")
        .def(
            "expander_absent",
            [](Core &c, bool absent) {
                c.statement(absent ? "fault expander absent" : "fault expander present");
            },
            py::arg("absent") = true, "The keypad expander stops (or starts again) answering.")
        .def(
            "corrupt_i2c",
            [](Core &c, int count, std::optional<double> rate) {
                c.statement(rate ? "fault i2c corrupt rate " + std::to_string(*rate)
                                 : "fault i2c corrupt " + std::to_string(count));
            },
            py::arg("count") = 1, py::arg("rate") = py::none(),
            "A read byte of each of the next `count` I2C transfers has a bit flipped; or every "
            "read byte with the chance `rate`.")
        .def(
            "hold_i2c_clock",
            [](Core &c, const py::object &duration) {
                auto d = to_opt_time(duration, "a duration");
                c.statement("fault i2c stuck" + (d ? " for " + ns_text(*d) : std::string()));
            },
            py::arg("duration") = py::none(), "A device holds SCL low (until cleared, or for duration).")
        .def(
            "clear_faults", [](Core &c) { c.statement("fault clear"); }, "All faults off.")
        .def(
            "fail_load",
            [](Core &c, const std::string &step, std::optional<int> irq,
               std::optional<long> result) {
                std::string s = "fault load " + step;
                if (irq) s += " " + std::to_string(*irq);
                if (result) s += " " + std::to_string(*result);
                c.statement(s);
            },
            py::arg("step"), py::arg("irq") = py::none(), py::arg("result") = py::none(),
            "The next load finds a kernel service failing: step 'irq' or 'external-irq' (with "
            "irq), 'chrdev' or 'thread', with `result` (a negative errno) or its default.")
        // ---- lines and records ----
        .def("level", &Core::level, py::arg("line"),
             "A line's level (0 or 1) by its board name, alias or pin name.")
        .def(
            "history",
            [](const Core &c, const std::string &line) {
                std::vector<std::pair<Time, int>> v;
                for (const sim::LevelChange &ch : c.history(line)) v.emplace_back(ch.time, ch.level);
                return v;
            },
            py::arg("line"),
            "A line's changes as (time, level), the first its level at the start of what is kept.")
        .def_static("lines", &Core::lines, "The board's lines, in the wiring table's order.")
        .def(
            "outputs",
            [](const Core &c) {
                std::map<std::string, int> v;
                for (const tz2py::LineInfo &l : Core::lines())
                    if (l.name.rfind("OUT_", 0) == 0 || l.name.rfind("USB_PWR", 0) == 0 ||
                        l.name == "RF_PWR" || l.name == "BELL_ON")
                        v[l.name] = c.level(l.name);
                return v;
            },
            "The switched outputs, USB power, RF_PWR and BELL_ON by name, with their levels.")
        .def_property_readonly("rf_power", &Core::rf_power,
                               "The keypad expander's RF power bit (KP_RF_ON).")
        .def_property_readonly("indicators", &Core::indicators,
                               "The expander's indicator bits (mask 0x0C of port 0).")
        .def("bell_tones", &Core::bell_tones, "The bell's tones heard so far (of what is kept).")
        .def("receiver_frames", &Core::receiver_frames,
             "The door controller's Wiegand receiver's frames as (time, bits '+'/'_').")
        .def("log", &Core::log, "The kernel log: the module's printk lines and the model's own.")
        .def(
            "log_text",
            [](const Core &c) {
                std::string s;
                for (const sim::LogLine &l : c.log()) s += l.text;
                return s;
            },
            "The kernel log's text.")
        .def("timeline", &Core::timeline,
             "The timeline's lines kept so far (the last `timeline_lines`), as tz2sim run prints them.")
        .def("errors", &Core::errors, "Model errors so far: each one must fail a test.")
        .def("register", &Core::soc_register, py::arg("name"),
             "A SoC register by name as the model holds it (no read side effect), or None.")
        .def(
            "spawn",
            [](const std::shared_ptr<Core> &c, int uid, const std::string &name) {
                return PyProcess{c, &c->spawn(uid, name)};
            },
            py::arg("uid") = 0, py::arg("name") = "app", "A user process with that user id.")
        .def("write_vcd", &Core::write_vcd, py::arg("path"),
             "Writes the kept records as a VCD trace and its GTKWave save file beside it: the two "
             "paths.")
        .def("write_svg", &Core::write_svg, py::arg("path"),
             "Writes the kept records and the timeline as an SVG picture: its path.")
        .def("__repr__", [](const Core &c) {
            if (c.closed()) return std::string("<Terminal, closed>");
            return "<Terminal at " + std::to_string(c.now()) + "ns, module " +
                   (c.loaded() ? "loaded" : "not loaded") + ">";
        });
}
