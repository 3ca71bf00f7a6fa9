#!/usr/bin/env python3
"""Checks that a module object is something the kernel can load.

The module is freestanding C++: the kernel resolves its undefined symbols
against its own exports and knows nothing of a C++ runtime, static
constructors or unwinding. The compiler can bring those in behind our back,
so this looks at the object the way the loader would: its symbols, sections,
relocations, architecture attributes and instructions. Every offence is
printed; the exit status is 1 if there is one.

With --expect-failure the meaning is inverted, for the self-test on a
deliberately bad object: exit 0 only if the check fails and every given
pattern appears in what it reported.
"""

import argparse
import os
import re
import subprocess
import sys

# Helpers the kernel exports besides the platform layer: the compiler emits
# calls to these for struct copies, zeroing and 32-bit division.
ALWAYS_ALLOWED = {"memcpy", "memset", "memmove"}
ARM_DIVISION_HELPERS = {"__aeabi_idiv", "__aeabi_idivmod", "__aeabi_uidiv", "__aeabi_uidivmod"}

# (regex on the symbol name, what it means)
FORBIDDEN_SYMBOLS = [
    (r"^__cxa_", "C++ runtime"),
    (r"^__gxx_personality", "exception personality"),
    (r"^_Unwind_", "unwinder"),
    (r"^_Zn[wa]", "operator new"),
    (r"^_Zd[la]", "operator delete"),
    (r"^_ZT[IS]", "typeinfo"),
    (r"^__stack_chk_", "stack protector"),
    (r"^__sync_", "atomic helper"),
    (r"^__atomic_", "atomic helper"),
    (r"^__dso_handle$", "static destructor registration"),
    (r"^atexit$", "static destructor registration"),
    (r"^__aeabi_u?ldivmod$", "64-bit division helper (not exported by the kernel)"),
]

COMMON_FORBIDDEN_SECTIONS = {
    ".init_array": "static constructors",
    ".fini_array": "static destructors",
    ".ctors": "static constructors",
    ".dtors": "static destructors",
    ".eh_frame": "unwinding tables",
    ".eh_frame_hdr": "unwinding tables",
    ".ARM.exidx": "ARM unwinding index",
    ".ARM.extab": "ARM unwinding tables",
    ".tdata": "thread-local data",
    ".tbss": "thread-local data",
}
ARM_FORBIDDEN_SECTIONS = {
    ".got": "global offset table (position-independent code)",
    ".plt": "procedure linkage table (position-independent code)",
}

ARM_ALLOWED_RELOCATIONS = {
    "R_ARM_NONE",
    "R_ARM_ABS32",
    "R_ARM_CALL",
    "R_ARM_JUMP24",
    "R_ARM_PC24",
    "R_ARM_V4BX",
}

CONDITIONS = "eq|ne|cs|hs|cc|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le|al"

# ARM-state mnemonics of ARMv4T as GNU objdump prints them (UAL and the
# older divided syntax). A mnemonic not built from these is newer or not ARM
# code at all; the explicit list below only gives the usual offenders a
# clearer message.
V4T_BASES = {
    # data processing, optional S and condition
    "and", "eor", "sub", "rsb", "add", "adc", "sbc", "rsc", "orr", "mov", "bic", "mvn",
    "lsl", "lsr", "asr", "ror", "rrx",
    "mul", "mla", "umull", "umlal", "smull", "smlal",
}
V4T_NO_S = {
    "tst", "teq", "cmp", "cmn", "b", "bl", "bx", "mrs", "msr", "swp", "swpb",
    "swi", "svc", "cdp", "mrc", "mcr", "ldc", "stc", "push", "pop", "nop",
}
V4T_MEMORY = {
    "ldr": {"", "b", "h", "sb", "sh", "t", "bt"},
    "str": {"", "b", "h", "t", "bt"},
    "ldm": {"", "ia", "ib", "da", "db", "fd", "fa", "ed", "ea"},
    "stm": {"", "ia", "ib", "da", "db", "fd", "fa", "ed", "ea"},
}
# Encodings that are permanently undefined in every architecture version: a
# deliberate trap (__builtin_trap), not a newer instruction.
ALWAYS_UNDEFINED = {"udf"}
DATA_DIRECTIVES = {".word", ".short", ".byte"}

NEWER_THAN_V4T = [
    (r"^clz", "clz (ARMv5)"),
    (r"^blx", "blx (ARMv5)"),
    (r"^bkpt", "bkpt (ARMv5)"),
    (r"^(ldc|stc|cdp|mcr|mrc)2", "coprocessor *2 form (ARMv5)"),
    (r"^(mcrr|mrrc)", "mcrr/mrrc (ARMv5TE)"),
    (r"^(ldrd|strd)", "doubleword load/store (ARMv5TE)"),
    (r"^ldr(" + CONDITIONS + ")d$", "doubleword load (ARMv5TE)"),
    (r"^str(" + CONDITIONS + ")d$", "doubleword store (ARMv5TE)"),
    (r"^pl[di]", "preload (ARMv5TE)"),
    (r"^smul[bt][bt]|^smulw[bt]", "DSP multiply (ARMv5TE)"),
    (r"^smla[bt][bt]|^smlaw[bt]|^smlal[bt][bt]", "DSP multiply-accumulate (ARMv5TE)"),
    (r"^(qadd|qsub|qdadd|qdsub)", "saturating arithmetic (ARMv5TE)"),
    (r"^(ldrex|strex|clrex)", "exclusive access (ARMv6)"),
    (r"^(dmb|dsb|isb)", "barrier (ARMv6/7)"),
    (r"^(movw|movt)", "wide move (ARMv6T2)"),
    (r"^(sdiv|udiv)", "hardware division (ARMv7)"),
    (r"^(rev|rbit|[su]xt|sel|[su]sat|pkh|ubfx|sbfx|bfi|bfc|mls)", "ARMv6+ data processing"),
    (r"^v[a-z]", "VFP/NEON"),
]


def run(tool, args):
    proc = subprocess.run([tool] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True)
    if proc.returncode != 0:
        sys.exit("check_module_object: %s %s failed:\n%s" % (tool, " ".join(args), proc.stderr))
    return proc.stdout


# ---- the platform layer's symbols ---------------------------------------------------

def strip_comments_and_preprocessor(text):
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    text = re.sub(r"//[^\n]*", " ", text)
    text = re.sub(r"\\\n", " ", text)  # continued #define lines
    return "\n".join(l for l in text.split("\n") if not l.lstrip().startswith("#"))


def remove_balanced(text, opener, closer, prefix=""):
    """Removes every `prefix opener ... closer` group, nesting included."""
    out = []
    i = 0
    while i < len(text):
        if text.startswith(prefix + opener, i):
            depth = 0
            j = i + len(prefix)
            while j < len(text):
                if text[j] == opener:
                    depth += 1
                elif text[j] == closer:
                    depth -= 1
                    if depth == 0:
                        break
                j += 1
            out.append(" ")
            i = j + 1
        else:
            out.append(text[i])
            i += 1
    return "".join(out)


IDENT = r"[A-Za-z_][A-Za-z_0-9]*"


def declared_name(statement):
    """The C name a declaration statement declares, or None."""
    statement = re.sub(r"__attribute__\s*", "__attribute__", statement)
    statement = remove_balanced(statement, "(", ")", prefix="__attribute__")
    statement = " ".join(statement.split())
    if not statement or statement.startswith(("typedef", "using", "static", "enum", "namespace")):
        return None
    if "(" in statement:
        # A function: the identifier just before its parameter list. A
        # function pointer variable would read "(*name)", which is skipped.
        m = re.search(r"(" + IDENT + r")\s*\($", statement[: statement.index("(") + 1])
        return m.group(1) if m else None
    if statement.startswith("extern "):
        m = re.search(r"(" + IDENT + r")\s*(\[[^\]]*\])?\s*$", statement)
        return m.group(1) if m else None
    return None


def platform_symbols(header_dir):
    names = set()
    headers = sorted(f for f in os.listdir(header_dir) if f.endswith(".h"))
    if not headers:
        sys.exit("check_module_object: no headers in %s" % header_dir)
    for header in headers:
        with open(os.path.join(header_dir, header)) as f:
            text = strip_comments_and_preprocessor(f.read())
        pos = 0
        for m in re.finditer(r'extern\s+"C"\s*', text):
            if m.start() < pos:
                continue
            rest = text[m.end():]
            if rest.startswith("{"):
                # The block's body, with struct and enum bodies taken out so
                # that only its own declarations are left.
                depth = 0
                for k, ch in enumerate(rest):
                    depth += ch == "{"
                    depth -= ch == "}"
                    if depth == 0:
                        break
                body = remove_balanced(rest[1:k], "{", "}")
                pos = m.end() + k + 1
                statements = body.split(";")
            else:
                # `extern "C" T name;` alone declares (it does not define).
                end = rest.find(";")
                statements = ["extern " + rest[:end]]
                pos = m.end() + end + 1
            for statement in statements:
                name = declared_name(statement)
                if name:
                    names.add(name)
    return names


# ---- reading the object ---------------------------------------------------------------

def elf_machine(readelf, path):
    m = re.search(r"Machine:\s*(.*)", run(readelf, ["-h", "-W", path]))
    return m.group(1).strip() if m else ""


def sections(readelf, path):
    """name -> (size, flags)"""
    result = {}
    for line in run(readelf, ["-S", "-W", path]).splitlines():
        m = re.match(r"\s*\[\s*\d+\]\s+(\S+)\s+\S+\s+[0-9a-f]+\s+[0-9a-f]+\s+([0-9a-f]+)\s+"
                     r"[0-9a-f]+\s+([A-Za-z]*)\s", line)
        if m:
            result[m.group(1)] = (int(m.group(2), 16), m.group(3))
    return result


def symbols(nm, path, dynamic):
    """[(name, type letter)] of the symbol table (the dynamic one if stripped)."""
    rows = []
    args = ["-D", path] if dynamic else [path]
    proc = subprocess.run([nm] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True)
    if proc.returncode != 0 and "no symbols" not in proc.stderr:
        sys.exit("check_module_object: %s failed:\n%s" % (nm, proc.stderr))
    for line in proc.stdout.splitlines():
        parts = line.split()
        if len(parts) == 3:
            rows.append((parts[2], parts[1]))
        elif len(parts) == 2:
            rows.append((parts[1], parts[0]))
    return rows


# ---- the checks ---------------------------------------------------------------------

def check(args):
    problems = []
    path = args.file
    if not os.path.isfile(path):
        return ["%s does not exist (was it built?)" % path]

    machine = elf_machine(args.readelf, path)
    is_arm_elf = machine == "ARM"
    if args.kind == "arm" and not is_arm_elf:
        problems.append("not an ARM object: Machine is %r" % machine)

    allowed = platform_symbols(args.platform_headers) | ALWAYS_ALLOWED | set(args.allow)
    if is_arm_elf:
        allowed |= ARM_DIVISION_HELPERS

    secs = sections(args.readelf, path)
    syms = symbols(args.nm, path, dynamic=False)
    if not syms and ".dynsym" in secs:
        syms = symbols(args.nm, path, dynamic=True)

    for name, kind in sorted(set(syms)):
        if kind in ("U", "w", "v") and name not in allowed:
            problems.append("undefined symbol not exported by the kernel: %s" % name)
        for pattern, why in FORBIDDEN_SYMBOLS:
            if re.search(pattern, name):
                problems.append("forbidden symbol %s (%s, %s)" %
                                (name, why, "undefined" if kind in "Uwv" else "defined"))

    forbidden_sections = dict(COMMON_FORBIDDEN_SECTIONS)
    if args.kind == "arm":
        forbidden_sections.update(ARM_FORBIDDEN_SECTIONS)
    eh_frame_size = secs.get(".eh_frame", (0, ""))[0]
    for name, (size, _flags) in sorted(secs.items()):
        base = name if name in forbidden_sections else None
        if base is None:
            # .init_array.00100, .ARM.exidx.text.foo and the like
            for f in forbidden_sections:
                if name.startswith(f + "."):
                    base = f
        if base is None:
            continue
        # The host linker makes an empty .eh_frame (and maybe its index) even
        # when no input has one; only unwinding data of our own code counts.
        if args.kind == "host" and base == ".eh_frame" and size == 0:
            continue
        if args.kind == "host" and base == ".eh_frame_hdr" and eh_frame_size == 0:
            continue
        problems.append("forbidden section %s (%s, %d bytes)" %
                        (name, forbidden_sections[base], size))

    if ".modinfo" not in secs:
        problems.append("no .modinfo section (module tags missing)")
    elif secs[".modinfo"][0] == 0:
        problems.append(".modinfo section is empty")

    if args.kind == "arm":
        problems += check_arm(args, path, secs)
    return problems


def check_arm(args, path, secs):
    problems = []

    # Relocations the kernel's loader must apply: those of loaded sections.
    bad = {}
    current = None
    for line in run(args.readelf, ["-r", "-W", path]).splitlines():
        m = re.match(r"Relocation section '([^']+)'", line)
        if m:
            target = re.sub(r"^\.rela?", "", m.group(1))
            current = m.group(1) if "A" in secs.get(target, (0, ""))[1] else None
            continue
        fields = line.split()
        if current and len(fields) >= 3 and re.match(r"^[0-9a-f]+$", fields[0]):
            rtype = fields[2]
            if rtype not in ARM_ALLOWED_RELOCATIONS:
                sym = fields[4] if len(fields) > 4 else "?"
                bad.setdefault((current, rtype), []).append("%s at 0x%s" % (sym, fields[0]))
    for (section, rtype), where in sorted(bad.items()):
        problems.append("relocation %s in %s (%d, e.g. %s)" %
                        (rtype, section, len(where), ", ".join(where[:3])))

    attrs = run(args.readelf, ["-A", path])
    m = re.search(r"Tag_CPU_arch:\s*(\S+)", attrs)
    if not m:
        problems.append("readelf -A shows no Tag_CPU_arch")
    elif m.group(1) != "v4T":
        problems.append("Tag_CPU_arch is %s, not v4T" % m.group(1))

    cond = "(" + CONDITIONS + ")?"
    function = "?"
    newer = []
    for line in run(args.objdump, ["-d", "--no-show-raw-insn", path]).splitlines():
        m = re.match(r"^[0-9a-f]+ <(.*)>:$", line)
        if m:
            function = m.group(1)
            continue
        m = re.match(r"^\s*([0-9a-f]+):\s+(\S+)(.*)$", line)
        if not m:
            continue
        address, mnemonic, operands = m.group(1), m.group(2).lower(), m.group(3)
        if mnemonic in DATA_DIRECTIVES:
            continue
        if v4t_mnemonic(mnemonic, cond) and not (mnemonic == "nop" and "{" in operands):
            continue
        why = "not an ARMv4T instruction"
        for pattern, what in NEWER_THAN_V4T:
            if re.search(pattern, mnemonic):
                why = what
                break
        newer.append("%s in %s at 0x%s: %s%s" % (why, function, address, mnemonic,
                                                 operands.split("@")[0].rstrip()))
    problems += ["instruction newer than ARMv4T: " + n for n in newer]
    return problems


def v4t_mnemonic(mnemonic, cond):
    if mnemonic in ALWAYS_UNDEFINED:
        return True
    for base in V4T_BASES:
        if re.fullmatch(re.escape(base) + "(s" + cond + "|" + cond + "s?)", mnemonic):
            return True
    for base in V4T_NO_S:
        if re.fullmatch(re.escape(base) + cond, mnemonic):
            return True
    for base, suffixes in V4T_MEMORY.items():
        alt = "|".join(sorted((re.escape(s) for s in suffixes), key=len, reverse=True))
        # UAL puts the suffix before the condition, the divided syntax after.
        if re.fullmatch(re.escape(base) + "(" + alt + ")" + cond, mnemonic) or \
                re.fullmatch(re.escape(base) + cond + "(" + alt + ")", mnemonic):
            return True
    return False


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("file")
    parser.add_argument("--kind", choices=["host", "arm"], required=True)
    parser.add_argument("--nm", required=True)
    parser.add_argument("--readelf", required=True)
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--platform-headers", required=True,
                        help="directory of the platform layer's headers")
    parser.add_argument("--allow", action="append", default=[],
                        help="another symbol the kernel exports")
    parser.add_argument("--expect-failure", action="append", metavar="PATTERN",
                        help="self-test: succeed only if the check fails and reports PATTERN")
    parser.add_argument("--print-allowed", action="store_true",
                        help="print the symbols the module may leave undefined, then stop")
    args = parser.parse_args()

    if args.print_allowed:
        for name in sorted(platform_symbols(args.platform_headers)):
            print(name)
        return 0

    problems = check(args)
    label = "%s (%s)" % (args.file, args.kind)
    for p in problems:
        print("%s: %s" % (label, p))

    if args.expect_failure is not None:
        if not problems:
            print("%s: SELF-TEST FAILED: the check passed a bad object" % label)
            return 1
        missing = [p for p in args.expect_failure
                   if not any(re.search(p, problem) for problem in problems)]
        if missing:
            print("%s: SELF-TEST FAILED: not reported: %s" % (label, ", ".join(missing)))
            return 1
        print("%s: self-test ok, the check rejected the bad object (%d findings)"
              % (label, len(problems)))
        return 0

    if problems:
        print("%s: FAILED, %d problem(s)" % (label, len(problems)))
        return 1
    print("%s: ok" % label)
    return 0


if __name__ == "__main__":
    sys.exit(main())
