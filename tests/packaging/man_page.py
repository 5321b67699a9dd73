"""The man page renders without a warning, and what it lists as exact texts
(settings keys, log messages, fixed paths, status commands) is what the built
daemon holds, so the page cannot drift from the code unnoticed; the check
tool's exit statuses are the same in its --help, the page and the README."""

import os
import re
import shutil

import pkgtest

# Placeholders of the LOG MESSAGES section and the conversions they stand for.
PLACEHOLDER_FORMAT = {"name": "%s", "pid": "%u", "number": "%d", "reason": "%s", "count": "%u"}


def sections(source):
    """Maps each .SH title to its lines."""
    result, title = {}, None
    for line in source.splitlines():
        if line.startswith(".SH "):
            title = line[4:].strip().strip('"')
            result[title] = []
        elif title:
            result[title].append(line)
    return result


def plain(line, placeholders=False):
    """The text of a man(7) font macro line without its markup. With
    placeholders, italic words become the conversions they stand for."""
    italic = (lambda word: PLACEHOLDER_FORMAT[word]) if placeholders else (lambda word: word)
    macro, _, rest = line.partition(" ")
    if macro == ".BI":  # alternating bold and italic words: "Found " name
        words = [w.strip('"') for w in re.findall(r'"[^"]*"|\S+', rest)]
        text = "".join(w if i % 2 == 0 else italic(w) for i, w in enumerate(words))
    else:
        text = re.sub(r"\\fI(\w+)\\fP", lambda m: italic(m.group(1)), rest.strip().strip('"'))
    for escape, char in (("\\-", "-"), ("\\(aq", "'"), ("\\(dq", '"'), ("\\fB", ""), ("\\fP", ""), ("\\fR", "")):
        text = text.replace(escape, char)
    return text


def tp_labels(lines):
    """The label line that follows each .TP (and .TQ)."""
    return [lines[i + 1] for i, line in enumerate(lines[:-1]) if line in (".TP", ".TQ")]


def binary_strings(path):
    with open(path, "rb") as binary:
        data = binary.read()
    return {s.decode() for s in re.findall(rb"[\x20-\x7e]{4,}(?=\x00)", data)}


def main():
    args = pkgtest.parse_args()
    page = os.path.join(args.source_dir, "packaging", "quorLinkd.8")
    with open(page) as f:
        source = f.read()
    checks = pkgtest.Checks()
    env = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80")

    groff = pkgtest.need_tool("groff")
    lint = pkgtest.run([groff, "-ww", "-z", "-man", "-Tutf8", page], env=env)
    checks.check(lint.returncode == 0 and not lint.stderr, f"groff -ww reports:\n{lint.stderr}")
    if shutil.which("man"):
        rendered = pkgtest.run(["man", "--warnings", "-l", page], env=env)
        checks.check(rendered.returncode == 0 and not rendered.stderr, f"man -l reports:\n{rendered.stderr}")
    if shutil.which("mandoc"):
        lint = pkgtest.run(["mandoc", "-T", "lint", page], env=env)
        checks.check(lint.returncode == 0 and not lint.stdout + lint.stderr,
                     f"mandoc -T lint reports:\n{lint.stdout}{lint.stderr}")
    else:
        print("note: mandoc is not installed, only groff checked the page")

    parts = sections(source)
    held = binary_strings(args.daemon)

    # Every key the daemon asks for is documented with its kind and default,
    # and the page names no key the daemon does not know.
    documented = {}
    for label in tp_labels(parts["SETTINGS"]):
        match = re.match(r'\.BR (MOD_QUORLINK_\w+) " \((number|text), default ([^)]+)\)"$', label)
        if checks.check(match, f"settings key label without kind and default: {label}"):
            documented[match.group(1)] = match.group(3)
    in_binary = {key for s in held for key in re.findall(r"MOD_QUORLINK_\w+", s)}
    checks.check(in_binary, "no settings key found in the daemon binary")
    checks.check(set(documented) == in_binary,
                 f"keys in the page {sorted(documented)} differ from the daemon's {sorted(in_binary)}")

    # Every log message the page lists is a text the daemon holds exactly.
    messages = [plain(label, placeholders=True) for label in tp_labels(parts["LOG MESSAGES"])]
    checks.check(len(messages) >= 9, f"too few log messages listed: {messages}")
    for message in messages:
        checks.check(message in held, f"log message not in the daemon: {message!r}")

    # The fixed paths the daemon opens or runs, and the two status commands.
    daemon_path = "/opt/quorLink/bin/quorLinkd"
    for label in tp_labels(parts["FILES"]):
        path = plain(label)
        if path in (daemon_path, "/dev/log"):
            continue  # the daemon's own path; the log socket is the C library's
        used = path in held
        checks.check(used, f"file not used by the daemon: {path}")
    commands = [plain(line) for line in parts["LINKS"] if line.startswith(".B /usr/bin/status")]
    checks.check(len(commands) == 2, f"expected two status commands, found {commands}")
    # The tool is run directly, so the daemon holds its words one by one: the
    # path among its texts, and the whole command, NUL-separated, in its data.
    with open(args.daemon, "rb") as binary:
        data = binary.read()
    for command in commands:
        words = command.split()
        checks.check(words[0] in held, f"status tool not in the daemon: {words[0]!r}")
        checks.check(all(w.encode() + b"\0" in data for w in words[1:]),
                     f"status command's words not in the daemon: {command!r}")

    # The check tool's exit statuses are the same in its --help, in the page
    # and in the README's table.
    check_tool = os.path.join(os.path.dirname(args.daemon), "quorLinkd-check")
    helped = pkgtest.run([check_tool, "--help"])
    checks.check(helped.returncode == 0, f"quorLinkd-check --help exits {helped.returncode}")
    in_help = set(re.findall(r"\b(\d+) ", helped.stdout.partition("Exit status:")[2].replace("\n", " ")))
    page_lines = parts.get("CHECKING THE SET-UP", [])
    in_page = set(tp_labels(page_lines))
    with open(os.path.join(args.source_dir, "README.md")) as f:
        readme = f.read()
    table = readme.partition("| Exit status | Meaning |")[2].partition("\n\n")[0]
    in_readme = set(re.findall(r"^\| (\d+) \|", table, re.M))
    checks.check(in_help and in_help == in_page == in_readme,
                 f"check tool exit statuses: --help {sorted(in_help)}, page {sorted(in_page)}, README {sorted(in_readme)}")

    checks.finish()


if __name__ == "__main__":
    main()
