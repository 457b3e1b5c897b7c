"""The test harness itself: a wait for a server's ports ends as soon as the server has ended,
with its log, rather than at the deadline."""
import threading
import unittest

import harness


class WaitPortsTest(unittest.TestCase):
    def test_a_server_that_has_ended_fails_the_wait_at_once_with_its_log(self):
        s = harness.Server()
        self.addCleanup(s.close)
        # In place of ostelsrv (the argument $0 of the shell), a start that fails at once.
        s.start(wrapper=("sh", "-c", 'echo "<3>[SYSTEM] cannot start: test" >&2; exit 3'))
        raised = []

        def wait():
            try:
                # Far beyond the deadline this test waits for the call to return.
                s.wait_ports(harness.free_port(), timeout=100 * harness.DEADLINE)
            except RuntimeError as e:
                raised.append(str(e))

        t = threading.Thread(target=wait, daemon=True)
        t.start()
        t.join(harness.DEADLINE)
        self.assertFalse(t.is_alive(), "wait_ports waits on for a server that has ended")
        self.assertEqual(len(raised), 1)
        self.assertIn("ostelsrv ended with status 3", raised[0])
        self.assertIn("<3>[SYSTEM] cannot start: test", raised[0])


if __name__ == "__main__":
    unittest.main()
