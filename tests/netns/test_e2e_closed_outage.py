"""End to end, the outages of test_e2e_outage.py (a line cut for 40 s, a router rebooted with new
ports) in a closed community: A and B are members with their keys, every datagram is proven,
and both heal by themselves as in an open community."""

import sys

sys.dont_write_bytecode = True

import test_e2e_outage as outage  # noqa: E402
import testbed  # noqa: E402


class ClosedCommunityOutage(outage.EndToEndOutage):
    CLOSED = True


if __name__ == "__main__":
    testbed.main()
