#!/usr/bin/env python3
"""Lists the outside commands that the test and benchmark scripts, and the tests they run, call.

Usage: called_commands.py ROOT    prints "COMMAND<TAB>FILE:LINE" per call found

Shell files: the words in a command's place (line start, after | && || ; $( and the wrappers
env, timeout, exec, command -v ...). C++ tests: the first word of an argument vector handed to
the test helpers that start programs (run_command, ChildProcess, start_server, DesktopProgram,
std::system). Repository files, shell builtins and the scripts' own functions (with those of the
repository files they source) are left out.
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(sys.argv[1])

SHELL_FILES = ["scripts/test", "scripts/bench", "scripts/check-commands", "scripts/testenv", "scripts/with-fresh-home",
               "scripts/mic-wait-idle", "web/bench/bench_pages"]
SHELL_GLOBS = ["tests/**/*.sh", "bench/**/*.sh"]
CPP_GLOBS = ["tests/**/*.cpp", "tests/**/*.h", "bench/**/*.cpp", "bench/**/*.h"]

BUILTINS = set("""
alias bg bind break builtin caller cd command compgen complete continue declare dirs disown echo
enable eval exec exit export false fc fg getopts hash help history jobs kill let local logout
mapfile popd printf pushd pwd read readarray readonly return set shift shopt source suspend test
times trap true type typeset ulimit umask unalias unset wait
if then else elif fi case esac for select while until do done in function time coproc
""".split()) | {"[", "[[", "]]", "{", "}", "!", ".", ":", "(", ")", "((", "))"}
# Words after which the next word is again a command.
WRAPPERS = {"env", "exec", "timeout", "command", "nice", "nohup", "setsid", "xargs", "then", "do",
            "else", "if", "while", "until", "!", "time", "elif", "{", "("}
KEYWORD_AFTER = {"if", "then", "else", "elif", "do", "while", "until", "!", "{", "(", "time"}


def is_command_word(word):
    return re.fullmatch(r"[A-Za-z][A-Za-z0-9_.+-]*", word) is not None


def shell_words(text):
    """Splits shell text into (word, line) pairs and ";" for the ends of commands. A quoted word
    keeps its text; the text of `bash -c '...'` and `sh -c '...'` is split in turn."""
    out, i, n, line = [], 0, len(text), 1
    while i < n:
        c = text[i]
        if c == "\n":
            out.append((";", line))
            line += 1
            i += 1
        elif c == "#" and (i == 0 or text[i - 1] in " \t\n;|&("):
            while i < n and text[i] != "\n":
                i += 1
        elif c in " \t":
            i += 1
        elif text.startswith("\\\n", i):
            line += 1
            i += 2
        elif text.startswith("$((", i) or text.startswith("((", i):
            i += text[i] == "$"
            depth = 0
            while i < n:
                depth += text[i] == "("
                depth -= text[i] == ")"
                i += 1
                if depth == 0:
                    break
            out.append(("$arith", line))
        elif text.startswith("$(", i) or text.startswith("<(", i) or text.startswith(">(", i):
            out.append((";", line))
            i += 2
        elif c in ";|&()`":
            out.append((";", line))
            i += 1
        else:
            word, at = "", line
            while i < n and text[i] not in " \t\n;|&()`":
                ch = text[i]
                if ch in "'\"":
                    j = i + 1
                    while j < n and text[j] != ch:
                        j += 2 if ch == '"' and text[j] == "\\" else 1
                    word += text[i + 1:j]
                    line += text.count("\n", i, j)
                    i = j + 1
                elif ch == "\\":
                    word += text[i + 1:i + 2]
                    i += 2
                elif ch == "$" and text.startswith("${", i):
                    j = text.find("}", i)
                    word += text[i:j + 1]
                    i = j + 1
                else:
                    word += ch
                    i += 1
            if len(out) >= 2 and out[-1][0] == "-c" and out[-2][0] in ("bash", "sh"):
                out += [(w, at + l - 1) for w, l in shell_words(word)] + [(";", line)]
                continue
            out.append((word, at))
            # Command substitutions inside the word ("$(mktemp -d)", "${X:-$(nproc)}").
            for sub in substitutions(word):
                out += [(";", at)] + [(w, at + l - 1) for w, l in shell_words(sub)] + [(";", at)]
    return out


def substitutions(word):
    """The texts of the $( ... ) inside a word."""
    subs, i = [], word.find("$(")
    while i >= 0:
        if word.startswith("$((", i):
            i = word.find("$(", i + 3)
            continue
        depth, j = 0, i + 1
        while j < len(word):
            depth += word[j] == "("
            depth -= word[j] == ")"
            if depth == 0:
                break
            j += 1
        subs.append(word[i + 2:j])
        i = word.find("$(", j)
    return subs


def drop_heredocs(text):
    """Blanks the bodies of here-documents, keeping the line count."""
    lines, out, end = text.split("\n"), [], None
    for l in lines:
        if end is not None:
            out.append("")
            if l.strip() == end:
                end = None
            continue
        m = re.search(r"(?<!<)<<-?\s*['\"]?(\w+)['\"]?", l)
        if m:
            end = m.group(1)
            l = l[:m.start()]
        out.append(l)
    return "\n".join(out)


def defined_functions(text):
    return set(re.findall(r"^\s*(?:function\s+)?([A-Za-z_][\w-]*)\s*\(\)", text, re.M))


def shell_calls(path):
    text = drop_heredocs(path.read_text())
    functions = defined_functions(text)
    # A repository file it sources defines functions too.
    for sourced in re.findall(r"^\s*(?:source|\.)\s+\"?\$ROOT/([^\"\s]+)", text, re.M):
        if (ROOT / sourced).is_file():
            functions |= defined_functions((ROOT / sourced).read_text())
    calls, at_command, skip_next = [], True, 0
    for w, no in shell_words(text):
        if w == ";":
            at_command, skip_next = True, 0
            continue
        if not at_command:
            continue
        if skip_next:
            skip_next -= 1
            continue
        if re.fullmatch(r"[A-Za-z_]\w*(\[[^]]*\])?\+?=.*", w, re.S) or w.startswith("-"):
            continue  # an assignment before the command, or an option of a wrapper
        if w in KEYWORD_AFTER or w in ("exec", "command", "nohup", "setsid", "nice"):
            continue
        if w == "xargs":
            calls.append((w, no))
            continue
        if re.search(r"(^|/)scripts/(testenv|with-fresh-home)$", w):
            continue  # runs the command that follows
        if w in ("env", "timeout"):
            calls.append((w, no))
            skip_next = w == "timeout"
            continue
        at_command = False
        if w in BUILTINS or w in functions or not is_command_word(w):
            continue
        calls.append((w, no))
    return calls


# Where the tests hand an argument vector (or a program file) to a helper that starts it.
CPP_START = re.compile(r"run_command\s*\(\s*\{|start_server\s*\(\s*\{|DesktopProgram>\s*\("
                       r"\s*std::vector<std::string>\s*\{|std::vector<std::string>\s+argv?s?\s*=\s*\{"
                       r"|\.executable\s*=")
# A command line for std::system.
CPP_SYSTEM = re.compile(r"command\s*=\s*std::string\(\"([A-Za-z][\w.+-]*) ")


def cpp_elements(text, i):
    """The top-level elements of the braced list (or the one expression) starting at text[i]."""
    elements, depth, cur = [], 0, ""
    while i < len(text):
        c = text[i]
        if c == '"':
            j = i + 1
            while text[j] != '"':
                j += 2 if text[j] == "\\" else 1
            cur += text[i:j + 1]
            i = j + 1
            continue
        if c in "({[":
            depth += 1
        elif c in ")}]":
            if depth == 0:
                break
            depth -= 1
        elif c == "," and depth == 0:
            elements.append(cur.strip())
            cur = ""
            i += 1
            continue
        cur += c
        i += 1
    elements.append(cur.strip())
    return elements


def cpp_calls(path):
    text = path.read_text()
    calls = []
    for m in CPP_START.finditer(text):
        no = text.count("\n", 0, m.start()) + 1
        elements = cpp_elements(text, m.end())
        while elements:
            e = elements.pop(0)
            lit = re.fullmatch(r'"([^"]*)"', e)
            word = lit.group(1) if lit else None
            if word in ("env", "timeout"):
                calls.append((word, no))
                if word == "timeout" and elements:
                    elements.pop(0)
                while word == "env" and elements and re.match(r'"[A-Za-z_]\w*=', elements[0]):
                    elements.pop(0)
                continue
            if word and re.fullmatch(r"/(usr/)?bin/[^/]+", word):
                word = word.rsplit("/", 1)[-1]
            if word and is_command_word(word):
                calls.append((word, no))
            break
    for m in CPP_SYSTEM.finditer(text):
        calls.append((m.group(1), text.count("\n", 0, m.start()) + 1))
    return calls


def main():
    found = []
    files = [ROOT / f for f in SHELL_FILES]
    for g in SHELL_GLOBS:
        files += sorted(ROOT.glob(g))
    for f in files:
        if f.is_file():
            found += [(c, f, no) for c, no in shell_calls(f)]
    for g in CPP_GLOBS:
        for f in sorted(ROOT.glob(g)):
            found += [(c, f, no) for c, no in cpp_calls(f)]
    for c, f, no in found:
        print(f"{c}\t{f.relative_to(ROOT)}:{no}")


main()
