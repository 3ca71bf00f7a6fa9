#!/usr/bin/env python3
"""Checks that a module object is something the kernel can load.

The module is freestanding C++: the kernel resolves its undefined symbols
against its own exports and knows nothing of a C++ runtime, static
constructors or unwinding. The compiler can bring those in behind our back,
so this looks at the object the way the loader would: its symbols, sections,
relocations, header flags, architecture attributes and instructions (the ELF
is read with pyelftools, the instructions are objdump's). Every offence is
printed; the exit status is 1 if there is one.

A host module may leave undefined only what the platform headers declare
(and a few compiler helpers); the ARM object only what a 2.4.18 ARM kernel
of the board exports, listed with their sources in --exports.

With --expect-failure the meaning is inverted, for the self-test on a
deliberately bad object: exit 0 only if the check fails and every given
pattern appears in what it reported.
"""

import argparse
import os
import re
import subprocess
import sys

try:
    from elftools.elf.descriptions import describe_reloc_type
    from elftools.elf.elffile import ELFFile
    from elftools.elf.sections import SymbolTableSection
    from elftools.common.exceptions import ELFError
except ImportError:
    sys.exit("check_module_object: needs pyelftools (Debian package python3-pyelftools)")

# Helpers the host kernel model exports besides the platform layer: the
# compiler emits calls to these for struct copies and zeroing.
ALWAYS_ALLOWED = {"memcpy", "memset", "memmove"}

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

# What the ARM insmod of modutils 2.4 applies to a module that has no GOT
# (obj/obj_arm.c: NONE, ABS32, PC24 and PLT32; its GOT relocations need a
# .got, which a kernel object must not have). EABI objects add R_ARM_CALL,
# R_ARM_JUMP24, R_ARM_V4BX and R_ARM_PREL31, which it rejects.
ARM_ALLOWED_RELOCATIONS = {
    "R_ARM_NONE",
    "R_ARM_ABS32",
    "R_ARM_PC24",
    "R_ARM_PLT32",
}
# e_flags: the EABI version lives in the top byte; an APCS object has 0 there.
EF_ARM_EABIMASK = 0xFF000000
# Tag_CPU_arch values of the ARM attributes section.
CPU_ARCH_NAMES = ["Pre-v4", "v4", "v4T", "v5T", "v5TE", "v5TEJ", "v6", "v6KZ", "v6T2", "v6K",
                  "v7", "v6-M", "v6S-M", "v7E-M", "v8"]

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


def read_exports(path):
    """The kernel's exports the module may use: the first word of every line
    that is not a comment; each line must also give the symbol's version (eight
    hex digits, or - for none) and name where the symbol comes from."""
    names = set()
    with open(path) as f:
        for number, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            fields = line.split()
            if len(fields) < 4 or not re.fullmatch(r"[0-9a-f]{8}|-", fields[1]):
                sys.exit("check_module_object: %s:%d: want `symbol version defined-in exported-by`"
                         % (path, number))
            names.add(fields[0])
    if not names:
        sys.exit("check_module_object: no symbols in %s" % path)
    return names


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
    for keyword in ("__attribute__", "__asm__"):
        statement = re.sub(keyword + r"\s*", keyword, statement)
        statement = remove_balanced(statement, "(", ")", prefix=keyword)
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

class Object:
    """What the checks look at, read once with pyelftools."""

    def __init__(self, path):
        with open(path, "rb") as f:
            elf = ELFFile(f)
            self.machine = elf["e_machine"]
            self.flags = elf.header["e_flags"]
            self.sections = {}   # name -> (size, flags)
            self.relocations = []  # (section, type name, symbol, offset)
            self.cpu_arch = None
            symtab = elf.get_section_by_name(".symtab") or elf.get_section_by_name(".dynsym")
            self.symbols = []  # (name, undefined)
            if isinstance(symtab, SymbolTableSection):
                for sym in symtab.iter_symbols():
                    if sym.name and sym["st_info"]["type"] not in ("STT_FILE", "STT_SECTION"):
                        self.symbols.append((sym.name, sym["st_shndx"] == "SHN_UNDEF"))
            all_sections = list(elf.iter_sections())
            for sec in all_sections:
                self.sections[sec.name] = (sec["sh_size"], sec["sh_flags"])
            for sec in all_sections:
                if sec["sh_type"] not in ("SHT_REL", "SHT_RELA"):
                    continue
                target = all_sections[sec["sh_info"]] if sec["sh_info"] < len(all_sections) else None
                # Only relocations of loaded sections are the loader's to apply.
                if target is None or not target["sh_flags"] & 0x2:
                    continue
                table = elf.get_section(sec["sh_link"])
                for rel in sec.iter_relocations():
                    name = describe_reloc_type(rel["r_info_type"], elf)
                    sym = table.get_symbol(rel["r_info_sym"]) if rel["r_info_sym"] else None
                    sym_name = (sym.name or "(section)") if sym is not None else "?"
                    self.relocations.append((target.name, name, sym_name, rel["r_offset"]))
            attrs = elf.get_section_by_name(".ARM.attributes")
            if attrs is not None and hasattr(attrs, "iter_subsections"):
                for sub in attrs.iter_subsections():
                    for subsub in sub.iter_subsubsections():
                        for attr in subsub.iter_attributes():
                            if attr.tag == "TAG_CPU_ARCH":
                                self.cpu_arch = attr.value


# ---- the checks ---------------------------------------------------------------------

def check(args):
    problems = []
    path = args.file
    if not os.path.isfile(path):
        return ["%s does not exist (was it built?)" % path]
    try:
        obj = Object(path)
    except ELFError as e:
        return ["not a readable ELF object: %s" % e]

    if args.kind == "arm":
        if obj.machine != "EM_ARM":
            problems.append("not an ARM object: Machine is %s" % obj.machine)
        allowed = read_exports(args.exports) | set(args.allow)
        why_not = "not exported by the 2.4.18 kernel (%s)" % os.path.basename(args.exports)
    else:
        allowed = platform_symbols(args.platform_headers) | ALWAYS_ALLOWED | set(args.allow)
        why_not = "not exported by the kernel"

    for name, undefined in sorted(set(obj.symbols)):
        # A kernel with symbol versions names an import name_R<8 hex digits>.
        plain = re.sub(r"_R[0-9a-f]{8}$", "", name) if args.kind == "arm" else name
        if undefined and plain not in allowed:
            problems.append("undefined symbol %s: %s" % (name, why_not))
        for pattern, why in FORBIDDEN_SYMBOLS:
            if re.search(pattern, name):
                problems.append("forbidden symbol %s (%s, %s)" %
                                (name, why, "undefined" if undefined else "defined"))

    forbidden_sections = dict(COMMON_FORBIDDEN_SECTIONS)
    if args.kind == "arm":
        forbidden_sections.update(ARM_FORBIDDEN_SECTIONS)
    secs = obj.sections
    eh_frame_size = secs.get(".eh_frame", (0, 0))[0]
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
        problems += check_arm(args, path, obj)
    return problems


def check_arm(args, path, obj):
    problems = []

    bad = {}
    for section, rtype, sym, offset in obj.relocations:
        if rtype not in ARM_ALLOWED_RELOCATIONS:
            bad.setdefault((section, rtype), []).append("%s at 0x%x" % (sym, offset))
    for (section, rtype), where in sorted(bad.items()):
        problems.append("relocation %s in %s (%d, e.g. %s)" %
                        (rtype, section, len(where), ", ".join(where[:3])))

    eabi = (obj.flags & EF_ARM_EABIMASK) >> 24
    if eabi != 0:
        problems.append("EABI version %d object (e_flags 0x%08x); the 2.4 kernel takes APCS objects"
                        % (eabi, obj.flags))

    if obj.cpu_arch is None:
        problems.append("no Tag_CPU_arch in .ARM.attributes")
    elif obj.cpu_arch != 2:
        name = CPU_ARCH_NAMES[obj.cpu_arch] if obj.cpu_arch < len(CPU_ARCH_NAMES) else obj.cpu_arch
        problems.append("Tag_CPU_arch is %s, not v4T" % name)

    function = "?"
    newer = []
    cond = "(" + CONDITIONS + ")?"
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
    parser.add_argument("--objdump", help="objdump of the ARM toolchain (for --kind arm)")
    parser.add_argument("--platform-headers",
                        help="directory of the platform layer's headers (for --kind host)")
    parser.add_argument("--exports",
                        help="the kernel's exports the ARM object may use (for --kind arm)")
    parser.add_argument("--allow", action="append", default=[],
                        help="another symbol the kernel exports")
    parser.add_argument("--expect-failure", action="append", metavar="PATTERN",
                        help="self-test: succeed only if the check fails and reports PATTERN")
    parser.add_argument("--print-allowed", action="store_true",
                        help="print the symbols the module may leave undefined, then stop")
    args = parser.parse_args()
    if args.kind == "arm" and not (args.objdump and args.exports):
        parser.error("--kind arm needs --objdump and --exports")
    if args.kind == "host" and not args.platform_headers:
        parser.error("--kind host needs --platform-headers")

    if args.print_allowed:
        names = read_exports(args.exports) if args.kind == "arm" else \
            platform_symbols(args.platform_headers)
        for name in sorted(names):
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
