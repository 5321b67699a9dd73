"""What "cmake --install" puts where: the daemon and its check tool, the man
page and the init integration by default, all under the install's prefix
(also one given with --prefix; the init script under /etc for /usr), the
stand-ins only as their own component, and never over a worker or status
tool that is already there."""

import os
import tempfile

import pkgtest


def content(path):
    """What a symlink points at, or what a file holds."""
    if os.path.islink(path):
        return b"-> " + os.readlink(path).encode()
    with open(path, "rb") as f:
        return f.read()


def main():
    args = pkgtest.parse_args()
    checks = pkgtest.Checks()
    build = args.build_dir
    configured = pkgtest.install_prefix(build)
    prefix = configured
    worker = f"{prefix}/bin/loadbalance"
    status = "/usr/bin/status"
    rel = lambda path: path.lstrip("/")  # noqa: E731

    with tempfile.TemporaryDirectory(prefix="quorlink-install-") as tmp:
        # The configured prefix, and others given to "cmake --install
        # --prefix": every file goes under the prefix the install has, the
        # init script under /etc for the prefix /usr. Staged through DESTDIR,
        # so that a file meant for the live system shows up in the stage.
        # given prefix, unit directory, init script directory (the defaults)
        cases = ((None, f"{configured}/lib/systemd/system", f"{configured}/etc/init.d"),
                 ("/srv/quorlink", "/srv/quorlink/lib/systemd/system", "/srv/quorlink/etc/init.d"),
                 ("/usr", "/usr/lib/systemd/system", "/etc/init.d"))
        for given, unit_dir, initd_dir in cases:
            where = given or configured
            stage = os.path.join(tmp, "default" if given is None else given.strip("/").replace("/", "-"))
            pkgtest.staged_install(build, stage, prefix=given)
            executables = {f"{where}/bin/quorLinkd", f"{where}/bin/quorLinkd-check", f"{initd_dir}/quorLinkd",
                           f"{where}/share/procd/quorLinkd"}
            expected = executables | {f"{where}/share/man/man8/quorLinkd.8", f"{unit_dir}/quorLinkd.service"}
            found = pkgtest.files_under(stage)
            checks.check(found == {rel(p) for p in expected},
                         f"install under {where}: got {sorted(found)}, expected {sorted(rel(p) for p in expected)}")
            if given not in (None, "/usr"):
                checks.check(all(path.startswith(rel(given) + "/") for path in found),
                             f"install with --prefix {given} wrote outside it: {sorted(found)}")
            for path in executables:
                checks.check(os.access(pkgtest.in_stage(stage, path), os.X_OK), f"not executable: {path}")
            # What the files name is fixed when configuring.
            if os.path.exists(pkgtest.in_stage(stage, f"{initd_dir}/quorLinkd")):
                with open(pkgtest.in_stage(stage, f"{initd_dir}/quorLinkd")) as f:
                    checks.check(f"DAEMON={configured}/bin/quorLinkd\n" in f.read(),
                                 "the init script does not name the configured daemon")

        if not args.standin_worker:
            print("note: no stand-in worker target, stand-in install not checked")
            checks.finish()
            return

        # Asked for by name, into an empty tree: both stand-ins arrive.
        stage = os.path.join(tmp, "standins")
        pkgtest.staged_install(build, stage, component="standins")
        found = pkgtest.files_under(stage)
        checks.check(found == {rel(worker), rel(status)}, f"standins component installs {sorted(found)}")
        for path in (worker, status):
            checks.check(os.access(pkgtest.in_stage(stage, path), os.X_OK), f"stand-in not executable: {path}")

        # Into a tree that has a real worker and status tool (a file, or a
        # symlink that may even dangle): nothing is replaced.
        for kind in ("file", "symlink", "dangling symlink"):
            stage = os.path.join(tmp, kind.replace(" ", "-"))
            for path in (worker, status):
                target = pkgtest.in_stage(stage, path)
                os.makedirs(os.path.dirname(target), exist_ok=True)
                if kind == "file":
                    with open(target, "w") as f:
                        f.write("the real one\n")
                else:
                    os.symlink("/nonexistent/real" if kind == "dangling symlink" else "/bin/true", target)
            before = {p: content(pkgtest.in_stage(stage, p)) for p in (worker, status)}
            output = pkgtest.staged_install(build, stage, component="standins")
            for path in (worker, status):
                checks.check(content(pkgtest.in_stage(stage, path)) == before[path],
                             f"{kind}: the existing {path} was replaced")
            checks.check(output.count("Keeping the existing") == 2, f"{kind}: install does not say what it kept:\n{output}")

    checks.finish()


if __name__ == "__main__":
    main()
