"""End to end: the daemon's log datagrams are the C library's.

The daemon sends its lines itself, without blocking, instead of through
syslog(); a logger must not see a difference. Here the C library's syslog()
(glibc's, in a helper opened as the daemon used to open its log) and the
daemon send the same texts to the same kind of socket at /dev/log, and the
datagrams must be the same bytes once the time stamp and the pid are put
aside. Run against a router build (musl, another CPU under qemu-user), this
shows that build's datagrams are glibc's too.

# not tested:
# - a stream logger: the unit tests of the sender cover it; the sandbox's
#   logger is a datagram socket.
"""

import os
import re
import unittest

import sandbox_fixture
from sandbox_fixture import Sandbox, settings_text

_stamp_and_pid = re.compile(rb"^(<\d+>)[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d (quorLinkd)\[\d+\](: .*)$", re.S)


def c_library_syslog():
    build = os.path.dirname(os.path.dirname(sandbox_fixture.paths["worker"]))
    path = os.path.join(build, "test-helpers", "c_library_syslog")
    if not os.path.exists(path):
        raise AssertionError(f"the syslog() helper is not built: {path}")
    return path


def without_stamp_and_pid(raw):
    match = _stamp_and_pid.match(raw)
    return b"".join(match.groups()) if match else raw


class LogFormat(unittest.TestCase):

    def test_datagrams_are_the_c_librarys(self):
        sb = Sandbox(self, settings=settings_text(SLAVEID=1))
        start = sb.wait_worker_start()
        sb.stop_and_check(start)
        ours = [line.raw for line in sb.log_lines()]

        for raw in ours:
            text = _stamp_and_pid.match(raw).group(3)[2:].decode()
            with self.subTest(text):
                reference = Sandbox(self, settings=None, start=False)
                reference.start([c_library_syslog(), text])
                self.assertEqual(reference.wait_exit(), 0, reference.describe())
                theirs = [line.raw for line in reference.log_lines()]
                self.assertEqual(len(theirs), 1, reference.describe())
                self.assertEqual(without_stamp_and_pid(raw), without_stamp_and_pid(theirs[0]),
                                 f"the daemon's {raw!r}, the C library's {theirs[0]!r}")
                # The stamp has the same form: the same length, blanks where
                # the C library puts them.
                self.assertEqual(re.sub(rb"[0-9]", b"0", raw.split(b" quorLinkd[")[0]),
                                 re.sub(rb"[0-9]", b"0", theirs[0].split(b" quorLinkd[")[0]), sb.describe())


if __name__ == "__main__":
    unittest.main()
