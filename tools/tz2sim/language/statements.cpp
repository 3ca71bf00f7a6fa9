// The statement table and the parse of each statement, system call and
// expectation it names.
#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "parser.h"
#include "board/wiring.h"

namespace tz2sim {

namespace {

Action only(Expectation what) {
    Expect e;
    e.what = std::move(what);
    return e;
}

}  // namespace

// ---- statements ---------------------------------------------------------------------

Action StatementParser::board() {
    LineParser &p = *p_;
    const int col = col_;
    if (!board_allowed_)
        p.fail_at(col,
                  "'board' options come before everything else: the board is set up at power-on");
    BoardOption b;
    if (p.accept("loopback")) {
        b.kind = BoardOption::Kind::Loopback;
    } else if (p.accept("reader")) {
        b.kind = BoardOption::Kind::Reader;
    } else if (p.accept("jiffies")) {
        b.kind = BoardOption::Kind::Jiffies;
        b.value =
            static_cast<std::uint64_t>(p.number("the jiffies value at power-on", 0, 0xFFFFFFFFLL));
    } else {
        p.fail("a board option: 'reader', 'loopback' or 'jiffies N'");
    }
    if (t_ != 0) p.fail_at(col, "'board' options hold from power-on: give them no time");
    return b;
}

Action StatementParser::process_decl() {
    LineParser &p = *p_;
    const Token *nt = p.peek();
    const int ncol = nt ? nt->column : p.end_column();
    ProcessDecl d;
    d.name = p.name("a process name (letters, digits, '_' and '-', starting with a letter)");
    if (keywords().count(lower(d.name)))
        p.fail_at(ncol, "'" + d.name + "' is a word of the language; choose another process name");
    if (procs_.count(d.name)) p.fail_at(ncol, "process '" + d.name + "' is declared already");
    if (p.accept("uid")) d.uid = static_cast<int>(p.number("a user id", 0, 65535));
    procs_[d.name] = d.uid;
    return d;
}

Action StatementParser::bounce() {
    LineParser &p = *p_;
    BounceDefault b;
    if (p.accept("on"))
        b.on = true;
    else if (!p.accept("off"))
        p.fail("'on' or 'off' after 'bounce'");
    return b;
}

Action StatementParser::press() {
    LineParser &p = *p_;
    KeyPress k;
    k.keys = p.keys();
    k.bounce = p.bounce_option();
    return k;
}

Action StatementParser::release() {
    LineParser &p = *p_;
    KeyRelease k;
    if (!p.accept("all")) k.keys = p.keys("keys to release, or 'all'");
    k.bounce = p.bounce_option();
    return k;
}

Action StatementParser::hold() {
    LineParser &p = *p_;
    KeyHold k;
    k.keys = p.keys();
    p.expect_word("for", " and how long the keys are held (hold K for 3s)");
    k.duration = p.time();
    k.bounce = p.bounce_option();
    return k;
}

Action StatementParser::type() {
    LineParser &p = *p_;
    KeyType k;
    const int keys_column = p.here();
    k.keys = p.keys();
    if (k.keys.size() > kMaxTypedKeys)
        p.fail_at(keys_column, "'type' takes at most " + std::to_string(kMaxTypedKeys) +
                                   " keys, found " + std::to_string(k.keys.size()) +
                                   " (split it, or use 'repeat')");
    for (;;) {
        if (p.accept("hold"))
            k.hold = p.time();
        else if (p.accept("gap"))
            k.gap = p.time();
        else if (p.peek_word("bounce"))
            k.bounce = p.bounce_option();
        else
            break;
    }
    if (k.hold == 0) p.fail_at(col_, "a key must be held for some time: 'hold' must not be 0");
    return k;
}

Action StatementParser::set() {
    LineParser &p = *p_;
    SetLine s;
    s.line = line_name("a switch (" + sim::wiring::switch_list() + ") or a board line");
    if (p.accept("low") || p.accept("0"))
        s.level = Level::Low;
    else if (p.accept("high") || p.accept("1"))
        s.level = Level::High;
    else if (p.accept("released"))
        s.level = Level::Released;
    else
        p.fail("a level: 'low', 'high' or 'released'");
    return s;
}

Action StatementParser::card() {
    LineParser &p = *p_;
    const int col = col_;
    PresentCard c;
    c.card = p.card();
    for (;;) {
        if (p.accept("pulse")) {
            const int tc = p.here();
            c.pulse = p.time("a pulse width (such as 50us)");
            if (*c.pulse == 0) p.fail_at(tc, "a pulse width must not be 0");
        } else if (p.accept("parity")) {
            if (p.accept("bad"))
                c.card.bad_parity = true;
            else if (!p.accept("good"))
                p.fail("'good' or 'bad' after 'parity'");
        } else if (p.accept("jitter")) {
            c.jitter = p.time("the most a pulse may move (such as 20us)");
        } else if (p.accept("interval")) {
            const int tc = p.here();
            c.interval = p.time("a bit interval (such as 2ms)");
            if (*c.interval == 0) p.fail_at(tc, "a bit interval must not be 0");
        } else {
            break;
        }
    }
    if (c.jitter && 2 * *c.jitter >= c.interval.value_or(sim::milliseconds(2)) -
                                         c.pulse.value_or(sim::microseconds(50)))
        p.fail_at(col, "the jitter (" + format_time(*c.jitter) +
                           ") must be less than half the quiet time between pulses");
    if (c.pulse && c.interval && *c.pulse >= *c.interval)
        p.fail_at(col, "the pulse (" + format_time(*c.pulse) +
                           ") must be shorter than the bit interval (" + format_time(*c.interval) +
                           ")");
    return c;
}

Action StatementParser::intercom() {
    LineParser &p = *p_;
    p.expect_word("id", " (intercom id N)");
    IntercomId i;
    i.id = static_cast<int>(p.number("a caller ID", 0, 4095));
    if (p.accept("repeat")) i.repeat = static_cast<int>(p.number("a repeat count", 1, 1000));
    return i;
}

Action StatementParser::fault() {
    LineParser &p = *p_;
    InjectFault f;
    if (p.accept("expander")) {
        if (p.accept("absent"))
            f.kind = InjectFault::Kind::ExpanderAbsent;
        else if (p.accept("present"))
            f.kind = InjectFault::Kind::ExpanderPresent;
        else
            p.fail("'absent' or 'present' after 'fault expander'");
    } else if (p.accept("i2c")) {
        if (p.accept("corrupt")) {
            f.kind = InjectFault::Kind::CorruptByte;
            if (p.accept("rate")) {
                const Token *rt = p.peek();
                char *end = nullptr;
                const double v = rt ? std::strtod(rt->text.c_str(), &end) : -1;
                if (!rt || end == nullptr || *end != 0 || v < 0 || v > 1)
                    p.fail("a chance from 0 to 1 (such as 0.01) after 'rate'");
                f.rate = v;
                p.take();
            } else if (p.peek() && p.number_token(*p.peek())) {
                f.count = static_cast<int>(p.number("a transfer count", 1, 1000000));
            }
        } else if (p.accept("stuck")) {
            f.kind = InjectFault::Kind::StuckBus;
            if (p.accept("for")) f.duration = p.time();
        } else {
            p.fail("'corrupt' or 'stuck' after 'fault i2c'");
        }
    } else if (p.accept("clear")) {
        f.kind = InjectFault::Kind::Clear;
    } else if (p.accept("load")) {
        LoadFault l;
        if (p.accept("irq")) {
            l.step = LoadFault::Step::RequestIrq;
            l.irq =
                static_cast<int>(p.number("the interrupt number request_irq is asked for", 0, 63));
        } else if (p.accept("external-irq")) {
            l.step = LoadFault::Step::ExternalIrq;
            l.irq = static_cast<int>(
                p.number("the interrupt number set_external_irq is asked for", 0, 63));
        } else if (p.accept("chrdev")) {
            l.step = LoadFault::Step::Chrdev;
        } else if (p.accept("thread")) {
            l.step = LoadFault::Step::Thread;
        } else {
            p.fail("a step of the load: 'irq N', 'external-irq N', 'chrdev' or 'thread'");
        }
        // The kernel's usual answer at each step, unless another is given.
        l.result = l.step == LoadFault::Step::Thread        ? -ENOMEM
                   : l.step == LoadFault::Step::ExternalIrq ? -EINVAL
                                                            : -EBUSY;
        if (!p.at_end()) l.result = p.value();
        if (l.result >= 0)
            p.fail_at(col_, "a load step fails with a negative error (such as EBUSY)");
        return l;
    } else {
        p.fail(
            "a fault: 'expander absent', 'expander present', 'i2c corrupt [N | rate P]', "
            "'i2c stuck [for TIME]', 'load STEP [RESULT]' or 'clear'");
    }
    return f;
}

Action StatementParser::load() {
    LoadModule l;
    if (p_->accept("returns")) l.result = p_->value();
    explicit_load = true;
    return l;
}

Action StatementParser::unload() {
    UnloadModule u;
    if (p_->accept("returns")) u.result = p_->value();
    return u;
}

Action StatementParser::replay() {
    LineParser &p = *p_;
    Replay r;
    r.path = p.string("the capture file in quotes (replay \"capture.vcd\" D0=xin0 D1=xin1)");
    while (!p.at_end()) {
        const Token &m = *p.peek();
        const auto eq = m.text.find('=');
        if (m.kind != Token::Kind::Word || eq == std::string::npos || eq == 0 ||
            eq + 1 == m.text.size())
            p.fail("a mapping SIGNAL=LINE (such as D0=xin0)");
        const std::string target = m.text.substr(eq + 1);
        check_line(target, m.column + static_cast<int>(eq) + 1);
        r.map.emplace_back(m.text.substr(0, eq), target);
        p.take();
    }
    if (r.map.empty()) p.fail("at least one mapping SIGNAL=LINE (such as D0=xin0)");
    return r;
}

Action StatementParser::expect() { return expectation(); }

Action StatementParser::let() {
    LineParser &p = *p_;
    if (t_ != cursor_) p.fail_at(col_, "'let' takes no time: it names a value for the lines below");
    // Any name will do, even a word of the language: it is only ever read as $NAME.
    const std::string name =
        p.name("a name for the value (letters, digits, '_' and '-', starting with a letter)");
    p.expect_word("=", " and the value (let GAP = 40ms)");
    if (p.at_end()) p.fail("a value: a time, a number, a word or a string");
    names_[name] = p.take();
    no_statement_ = true;
    return Advance{};
}

Action StatementParser::repeat() {
    LineParser &p = *p_;
    const std::int64_t n = p.number("how many times (repeat N {)", 1, 1000000);
    p.expect_word("{", " after the count: the lines up to '}' are the block (repeat 3 {)");
    repeat_ = n;
    no_statement_ = true;
    return Advance{};
}

// ---- system calls ---------------------------------------------------------------------

Action StatementParser::call_open() {
    LineParser &p = *p_;
    ProcCall c;
    c.op = ProcCall::Op::Open;
    if (p.peek() && p.peek()->kind == Token::Kind::String) c.path = p.string("a path");
    // 2.4's access modes (3: both permissions asked, neither granted) and
    // flags, numbered on ARM as on the host.
    static const std::pair<const char *, unsigned> modes[] = {
        {"rdonly", 0}, {"wronly", 1}, {"rdwr", 2}, {"ioctl-only", 3}};
    static const std::pair<const char *, unsigned> flags[] = {
        {"nonblock", 04000}, {"append", 02000}, {"sync", 010000}};
    bool mode_given = false;
    unsigned extra = 0;
    for (bool took = true; took;) {
        took = false;
        for (const auto &[name, value] : modes)
            if (!mode_given && p.accept(name)) {
                c.flags = value;
                mode_given = took = true;
            }
        for (const auto &[name, value] : flags)
            if (p.accept(name)) {
                extra |= value;
                took = true;
            }
    }
    if (!p.at_end())
        p.fail(
            "open flags: an access mode (rdonly, wronly, rdwr, ioctl-only) and nonblock, append "
            "or sync");
    c.flags |= extra;
    if (mode_given || extra != 0) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "0%o", c.flags);
        c.flags_text = buf;
    }
    return c;
}

namespace {

// "buffer unmapped|readonly|kernel": a buffer the kernel must refuse.
void buffer_option(LineParser &p, ProcCall &c) {
    if (!p.accept("buffer")) return;
    if (p.accept("unmapped"))
        c.buffer = ProcCall::Buffer::Unmapped;
    else if (p.accept("readonly"))
        c.buffer = ProcCall::Buffer::ReadOnly;
    else if (p.accept("kernel"))
        c.buffer = ProcCall::Buffer::Kernel;
    else
        p.fail("a buffer: 'unmapped', 'readonly' or 'kernel' (an address above user space)");
}

}  // namespace

Action StatementParser::call_read() {
    LineParser &p = *p_;
    ProcCall c;
    c.op = ProcCall::Op::Read;
    if (p.accept("loop")) c.op = ProcCall::Op::ReadLoop;
    if (p.peek() && !p.peek_word("buffer"))
        c.count = static_cast<std::size_t>(p.number("a byte count", 0, 65536));
    buffer_option(p, c);
    return c;
}

Action StatementParser::call_write() {
    LineParser &p = *p_;
    ProcCall c;
    c.op = ProcCall::Op::Write;
    c.bytes = p.string("the bytes to write, in quotes (escapes: \\n \\r \\t \\0 \\\\ \\\" \\xHH)");
    while (p.peek() && p.peek()->kind == Token::Kind::String) c.bytes += p.string("a string");
    if (c.bytes.size() > 65536) p.fail_at(col_, "a write holds at most 65536 bytes");
    buffer_option(p, c);
    return c;
}

Action StatementParser::call_ioctl() {
    LineParser &p = *p_;
    ProcCall c;
    c.op = ProcCall::Op::Ioctl;
    if (!p.peek_word("width")) {
        const Token *nt = p.peek();
        if (!nt || !p.number_token(*nt))
            p.fail("an ioctl command number (such as 0x89F2) or 'width'");
        c.cmd = static_cast<unsigned>(p.number("an ioctl command number", 0, 0xFFFFFFFFLL));
    }
    if (p.accept("width")) {
        const int wc = p.here();
        const Time wt = p.time("the pulse width (such as 40us)");
        p.expect_word("period", " and the bit period (ioctl width 40us period 10ms)");
        const int pc = p.here();
        const Time pt = p.time("the bit period (such as 10ms)");
        const auto us = [&](Time t, int col, const char *what) -> unsigned long {
            if (t % 1000 != 0)
                p.fail_at(col, std::string("the ") + what + " is given in whole microseconds");
            if (t / 1000 > 65535)
                p.fail_at(col, std::string("the ") + what + " must fit 16 bits: at most 65535us");
            return static_cast<unsigned long>(t / 1000);
        };
        const unsigned long wus = us(wt, wc, "width");
        const unsigned long pus = us(pt, pc, "period");
        c.arg = (pus << 16) | wus;
        c.arg_text = "width " + std::to_string(wus) + "us period " + std::to_string(pus) + "us";
    } else if (p.accept("arg")) {
        const Token *at = p.peek();
        c.arg = static_cast<unsigned long>(p.number("the argument", 0, 0xFFFFFFFFLL));
        c.arg_text = at->text;
    } else {
        c.arg = 0;
        c.arg_text = "0";
    }
    return c;
}

Action StatementParser::call_close() {
    ProcCall c;
    c.op = ProcCall::Op::Close;
    return c;
}

Action StatementParser::call_signal() {
    ProcCall c;
    c.op = ProcCall::Op::Signal;
    c.sig = p_->signal();
    return c;
}

// ---- expectations ---------------------------------------------------------------------

Action StatementParser::expect_reads() {
    LineParser &p = *p_;
    windowed_ = false;
    ExpectReads e;
    e.proc = proc_;
    if (p.accept("frame")) {
        e.of = ExpectReads::Of::Frame;
        e.text = p.bits();
    } else if (p.accept("card")) {
        e.of = ExpectReads::Of::Card;
        e.card = p.card();
    } else if (p.accept("error")) {
        e.of = ExpectReads::Of::Error;
        e.value = p.value();
    } else if (p.accept("anything") || p.at_end() || p.peek_word("within") || p.peek_word("for")) {
        e.of = ExpectReads::Of::Any;
    } else if (p.peek()->kind == Token::Kind::Word && p.number_token(*p.peek())) {
        e.of = ExpectReads::Of::Count;
        e.value = p.number("a count of deliveries", 1, 1000000);
    } else if (p.peek()->kind == Token::Kind::String) {
        const Token &s = *p.peek();
        if (s.text.size() >= 2 && s.text.front() == '[' && s.text.back() == ']') {
            e.of = ExpectReads::Of::Frame;
            e.text = p.bits();
        } else {
            e.of = ExpectReads::Of::Events;
            e.text = p.string("event characters");
            if (e.text.empty()) p.fail_at(s.column, "expected at least one event character");
        }
    } else {
        p.fail(
            "what the process reads: event characters in quotes (\"5\"), 'frame' BITS, "
            "'card' CARD, "
            "'error' RESULT, 'anything' or a count");
    }
    return only(e);
}

Action StatementParser::expect_returns() {
    windowed_ = false;
    return only(ExpectReturns{proc_, p_->value()});
}

Action StatementParser::expect_pin() {
    LineParser &p = *p_;
    ExpectPin e;
    e.line = line_name("a board line (a pin such as GPB0, a switch, or a board line name)");
    e.stays = p.accept("stays");
    if (p.accept("low") || p.accept("0"))
        e.level = Level::Low;
    else if (p.accept("high") || p.accept("1"))
        e.level = Level::High;
    else
        p.fail("a level: 'low' or 'high'");
    windowed_ = e.stays;
    return only(e);
}

Action StatementParser::expect_pulse() {
    LineParser &p = *p_;
    ExpectPulse e;
    if (p.accept("low"))
        e.polarity = Level::Low;
    else if (p.accept("high"))
        e.polarity = Level::High;
    p.expect_word("on", " and the line (expect pulse on GPB1 width 40us within 20ms)");
    e.line = line_name("a board line");
    if (p.accept("width")) {
        e.width = p.time("a pulse width (such as 40us)");
        if (p.accept("tolerance")) e.tolerance = p.time("a tolerance (such as 1us)");
    }
    return only(e);
}

Action StatementParser::expect_receiver() {
    LineParser &p = *p_;
    ExpectReceiver e;
    if (p.accept("frame")) {
        e.of = ExpectReceiver::Of::Frame;
        e.bits = p.bits();
    } else if (p.accept("card")) {
        e.of = ExpectReceiver::Of::Card;
        e.card = p.card();
    }
    windowed_ = false;
    return only(e);
}

Action StatementParser::expect_bell() { return only(ExpectBell{}); }

Action StatementParser::expect_reset() { return only(ExpectReset{}); }

Action StatementParser::expect_log() {
    LineParser &p = *p_;
    ExpectLog e;
    e.containing = p.accept("containing");
    e.text = p.string(
        "the log line in quotes, without its line end (expect log \"Intercom Call\" within "
        "10ms)");
    if (p.accept("count")) e.count = static_cast<int>(p.number("how many such lines", 0, 1000000));
    return only(e);
}

Action StatementParser::expect_lcd() {
    LineParser &p = *p_;
    ExpectLcd e;
    if (p.accept("open")) {
        e.entry = "open";
    } else if (p.accept("close")) {
        e.entry = "close";
    } else if (p.accept("write")) {
        e.entry = "write";
        e.first = static_cast<int>(p.number("the first byte", 0, 255));
        e.second = static_cast<int>(p.number("the second byte", 0, 255));
    } else {
        p.fail("'open', 'close' or 'write' BYTE BYTE after 'lcd'");
    }
    return only(e);
}

Action StatementParser::expect_one_of() {
    LineParser &p = *p_;
    p.expect_word("of", " and the processes (expect one of a b reads \"5\" within 100ms)");
    ExpectOneOf e;
    while (p.peek() && !p.peek_word("reads")) {
        const Token &t = *p.peek();
        if (t.kind != Token::Kind::Word || !procs_.count(t.text))
            p.fail("a declared process, or 'reads' after two or more of them");
        e.procs.push_back(t.text);
        p.take();
    }
    if (e.procs.size() < 2) p.fail("two or more declared processes before 'reads'");
    p.expect_word("reads");
    const int col = p.here();
    e.text = p.string("the event character in quotes (\"5\")");
    if (e.text.size() != 1) p.fail_at(col, "expected one event character");
    return only(e);
}

namespace {

// A value and its optional mask: VALUE [mask M].
void value_and_mask(LineParser &p, std::uint32_t &value, std::uint32_t &mask) {
    value = static_cast<std::uint32_t>(p.number("the value (such as 0x3F)", 0, 0xFFFFFFFFLL));
    if (p.accept("mask"))
        mask = static_cast<std::uint32_t>(p.number("the mask (such as 0xFF)", 0, 0xFFFFFFFFLL));
}

}  // namespace

Action StatementParser::expect_register() {
    LineParser &p = *p_;
    ExpectRegister e;
    e.name = p.name("a register's name (such as GPBDAT)");
    value_and_mask(p, e.value, e.mask);
    windowed_ = false;
    return only(e);
}

Action StatementParser::expect_expander() {
    LineParser &p = *p_;
    static const char *names[] = {"input0",    "input1",    "output0", "output1",
                                  "polarity0", "polarity1", "config0", "config1"};
    p.expect_word("register", " (expect expander register output0 0xFF)");
    ExpectRegister e;
    e.expander = true;
    const Token *t = p.peek();
    const std::string what =
        "an expander register: input0, input1, output0, output1, polarity0, polarity1, config0, "
        "config1 or its command 0 to 7";
    if (!t) p.fail(what);
    if (const auto n = p.number_token(*t); n && *n >= 0 && *n <= 7) {
        e.command = static_cast<unsigned>(*n);
    } else {
        const std::string w = lower(t->text);
        const auto it =
            std::find_if(std::begin(names), std::end(names), [&](const char *n) { return w == n; });
        if (it == std::end(names)) p.fail(what);
        e.command = static_cast<unsigned>(it - std::begin(names));
    }
    e.name = names[e.command];
    p.take();
    e.mask = 0xFF;
    value_and_mask(p, e.value, e.mask);
    windowed_ = false;
    return only(e);
}

Action StatementParser::expect_i2c() {
    LineParser &p = *p_;
    ExpectI2c e;
    if (p.accept("count")) {
        e.count = static_cast<int>(p.number("how many transfers", 0, 1000000));
    } else {
        e.containing = p.accept("containing");
        e.text = p.string(
            "a transfer as the timeline shows it, in quotes (\"S 40+ 02+ P\"), or 'count N'");
    }
    return only(e);
}

Action StatementParser::expect_thread() {
    ExpectThread e;
    const int col = p_->here();
    e.name = p_->string("the thread's name in quotes");
    if (e.name.empty() || e.name.size() > 15)
        p_->fail_at(col, "a thread's name has 1 to 15 characters");
    windowed_ = false;
    return only(e);
}

// ---- the statement table ----------------------------------------------------------------

const std::vector<StatementSyntax> &statement_table() {
    using G = StatementSyntax::Group;
    using S = StatementParser;
    static const std::string set_summary = "a switch or input: " +
                                           sim::wiring::switch_list(sim::wiring::SwitchText::Code) +
                                           ", or any board line by name or pin (`GPF1`)";
    static const std::vector<StatementSyntax> table = {
        {G::Statement, "press", nullptr, "press KEYS [bounce on|off]",
         "press keys; several keys in one statement are pressed together: `press \"*c\"`",
         [](S &s) { return s.press(); }},
        {G::Statement, "release", nullptr, "release KEYS|all [bounce on|off]", "release keys",
         [](S &s) { return s.release(); }},
        {G::Statement, "hold", nullptr, "hold KEYS for TIME [bounce on|off]",
         "press, and release after TIME", [](S &s) { return s.hold(); }},
        {G::Statement, "type", nullptr, "type KEYS [hold TIME] [gap TIME] [bounce on|off]",
         "one key after the other (default: each held 100 ms, 100 ms apart)",
         [](S &s) { return s.type(); }},
        {G::Statement, "bounce", nullptr, "bounce on|off",
         "the default for the key statements below", [](S &s) { return s.bounce(); }},
        {G::Statement, "set", nullptr, "set LINE low|high|released",
         set_summary.c_str(),
         [](S &s) { return s.set(); }},
        {G::Statement, "card", nullptr, "card CARD [pulse TIME] [interval TIME] [jitter TIME]",
         "present a card to the Wiegand reader (default 50 us pulses every 2 ms)",
         [](S &s) { return s.card(); }},
        {G::Statement, "intercom", nullptr, "intercom id N [repeat N]",
         "the intercom line sends caller ID N, 7 frames by default",
         [](S &s) { return s.intercom(); }},
        {G::Statement, "fault", nullptr,
         "fault expander absent|present / fault i2c corrupt [N | rate P] / fault i2c stuck [for "
         "TIME] / fault load irq N|external-irq N|chrdev|thread [RESULT] / fault clear",
         "a fault on the keypad expander or its I2C bus, a kernel service the load calls "
         "failing, or all faults off",
         [](S &s) { return s.fault(); }},
        {G::Statement, "replay", nullptr, "replay \"FILE.vcd\" SIGNAL=LINE ...",
         "drive lines from a logic-analyser capture's signals, from now",
         [](S &s) { return s.replay(); }},
        {G::Statement, "process", nullptr, "process NAME [uid N]",
         "declare a user process (uid 0 by default)", [](S &s) { return s.process_decl(); }},
        {G::Statement, "expect", nullptr, "expect [no] WHAT [within TIME | for TIME]",
         "what must be seen (or not seen) in the window", [](S &s) { return s.expect(); }},
        {G::Statement, "board", nullptr, "board reader|loopback|jiffies N",
         "a board option, before everything else", [](S &s) { return s.board(); }},
        {G::Statement, "load", nullptr, "load [returns RESULT]",
         "load the module (then not at the start): init_module must return 0, or RESULT",
         [](S &s) { return s.load(); }},
        {G::Statement, "unload", nullptr, "unload [returns RESULT]",
         "unload the module: it must go (refused with EBUSY while its node is open), or RESULT",
         [](S &s) { return s.unload(); }},
        {G::Statement, "repeat", nullptr, "repeat N { ... }",
         "the lines up to the `}` on a line of its own, N times over (`after` times add up)",
         [](S &s) { return s.repeat(); }},
        {G::Statement, "let", nullptr, "let NAME = VALUE",
         "a name for a time, a count or a word: `$NAME` below stands for VALUE",
         [](S &s) { return s.let(); }},

        {G::Call, "open", nullptr,
         "P open [\"PATH\"] [rdonly|wronly|rdwr|ioctl-only] [nonblock] [append] [sync]",
         "open the node (/dev/tzkeypad by default, read-write)",
         [](S &s) { return s.call_open(); }},
        {G::Call, "read", nullptr, "P read [loop] [COUNT] [buffer unmapped|readonly|kernel]",
         "one read, or reads until one fails (room for 300 bytes by default), into the "
         "process's memory or a bad buffer",
         [](S &s) { return s.call_read(); }},
        {G::Call, "write", nullptr, "P write \"BYTES\" ... [buffer unmapped|readonly|kernel]",
         "write the bytes (strings are joined), from the process's memory or a bad buffer",
         [](S &s) { return s.call_write(); }},
        {G::Call, "ioctl", nullptr, "P ioctl [NUMBER] [width TIME period TIME | arg NUMBER]",
         "an ioctl (0x89F2, the Wiegand timing, by default)", [](S &s) { return s.call_ioctl(); }},
        {G::Call, "close", nullptr, "P close", "close the file the process opened last",
         [](S &s) { return s.call_close(); }},
        {G::Call, "signal", nullptr, "P signal SIG",
         "send a signal: it interrupts the call in progress", [](S &s) { return s.call_signal(); }},

        {G::ProcessExpectation, "reads", nullptr,
         "expect P reads \"CHARS\" | frame BITS | card CARD | error RESULT | anything | N",
         "P reads these event characters in order, this frame or card, a failed read, "
         "anything, or N deliveries",
         [](S &s) { return s.expect_reads(); }},
        {G::ProcessExpectation, "returns", nullptr, "expect P returns RESULT",
         "the last call P made before this line returned RESULT",
         [](S &s) { return s.expect_returns(); }},
        {G::Expectation, "pin", "line", "expect pin LINE [stays] low|high",
         "the line is at that level (or stays at it for the window)",
         [](S &s) { return s.expect_pin(); }},
        {G::Expectation, "pulse", nullptr,
         "expect pulse [low|high] on LINE [width TIME [tolerance TIME]]",
         "the line leaves a level and comes back inside the window",
         [](S &s) { return s.expect_pulse(); }},
        {G::Expectation, "receiver", nullptr, "expect receiver [frame BITS | card CARD]",
         "the door controller's Wiegand receiver gets a frame",
         [](S &s) { return s.expect_receiver(); }},
        {G::Expectation, "bell", nullptr, "expect bell", "a bell tone begins",
         [](S &s) { return s.expect_bell(); }},
        {G::Expectation, "log", nullptr, "expect log [containing] \"TEXT\" [count N]",
         "a kernel log line is TEXT, or contains it (exactly N such lines in the window)",
         [](S &s) { return s.expect_log(); }},
        {G::Expectation, "reset", nullptr, "expect reset", "the watchdog resets the board",
         [](S &s) { return s.expect_reset(); }},
        {G::Expectation, "lcd", nullptr, "expect lcd open|close|write B1 B2",
         "the LCD panel driver's entry point is called", [](S &s) { return s.expect_lcd(); }},
        {G::Expectation, "one", nullptr, "expect one of P P ... reads \"C\"",
         "exactly one of these processes reads the event character (the others do not)",
         [](S &s) { return s.expect_one_of(); }},
        {G::Expectation, "register", nullptr, "expect register NAME VALUE [mask M]",
         "the SoC register (GPBDAT, TCON, ...) holds VALUE in the bits of the mask",
         [](S &s) { return s.expect_register(); }},
        {G::Expectation, "expander", nullptr, "expect expander register REG VALUE [mask M]",
         "the keypad expander's register (input0 ... config1, or 0 to 7) holds VALUE",
         [](S &s) { return s.expect_expander(); }},
        {G::Expectation, "i2c", nullptr, "expect i2c [containing] \"TRANSFER\" / i2c count N",
         "an I2C transfer as the verbose timeline writes it (\"S 40+ 00+ Sr 41+ FF- P\"), or "
         "exactly N transfers begun in the window",
         [](S &s) { return s.expect_i2c(); }},
        {G::Expectation, "thread", nullptr, "expect thread \"NAME\"",
         "a kernel thread of that name runs", [](S &s) { return s.expect_thread(); }},
    };
    return table;
}

std::string docs_line(const StatementSyntax &s) {
    std::string shape;
    for (const char *c = s.shape; *c != 0; ++c)
        shape += *c == '|' ? std::string("\\|") : std::string(1, *c);
    return "| `" + shape + "` | " + s.summary + " |";
}

const std::set<std::string> &keywords() {
    static const std::set<std::string> k = [] {
        // Besides the statements' and the expectations' own words.
        std::set<std::string> w = {"at", "after", "no", "within", "for", "on", "off", "all"};
        for (const StatementSyntax &s : statement_table())
            if (s.group != StatementSyntax::Group::Call) w.insert(s.keyword);
        return w;
    }();
    return k;
}

}  // namespace tz2sim
