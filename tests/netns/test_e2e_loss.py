"""End to end with loss: 10 % of the packets are dropped at random, both ways, on the WAN links
of both sites. The logins (three tries each) and the direct link (sweeps of probes, and the
client's own retries) still come up, and a route's audio arrives with its samples intact: the
stream from A's router to B's loses about a fifth of its packets (10 % leaving A's site, 10 %
entering B's), which shows as gaps and underruns, never as wrong samples.

The client list 'h' goes out once per login, logout or time-out and is never repeated, so a
site whose copy was lost does not list the other until the next change. A user then logs in
again (ends the client and starts it); so does this test, at most twice."""

import sys

sys.dont_write_bytecode = True

import unittest  # noqa: E402

import testbed  # noqa: E402
from device_bed import AudioLimits, check_audio  # noqa: E402
from world import World  # noqa: E402

LOSS_PERCENT = 10
# About 19 % of the stream's packets are lost: each loss is one gap and may leave the playout
# buffer empty for a tick; a stream with reordered or doubled blocks goes far beyond these.
LOSSY = AudioLimits(gaps=0.4, repeats=0.02, underruns=0.5, slack=3)


class EndToEndLoss(unittest.TestCase):
    def test_login_and_direct_link_under_loss(self):
        with World("loss") as w:
            server = w.add_server(relay=False)
            a = w.add_client_site("a", "Alpha")
            b = w.add_client_site("b", "Bravo")
            for s in (a, b):
                s.router.set_loss(LOSS_PERCENT)

            w.step(f"both sites log in with {LOSS_PERCENT} % loss on their WAN links")
            w.log_in(a)
            w.log_in(b)
            for attempt in range(3):
                try:
                    a.wait_peers(["Bravo"], timeout=5)
                    break
                except TimeoutError:
                    if attempt == 2:
                        raise
                    w.step("A's copy of the client list was lost: B logs in again")
                    b.exit()
                    b.start()
                    w.log_in(b)
            testbed.wait_for(lambda: set(server.clients()) == {"Alpha", "Bravo"}, 10, 0.3,
                             "both sites registered")

            w.step("A connects to B")
            since = a.console.mark()
            a.select("Bravo")
            a.console.send("connect")
            # Up to four rounds of sweeps (a lost request makes a round fail) with new logins.
            a.console.wait(r"^p2p button: Disconnect$|^message: Failed to connec to Bravo$",
                           120, since)
            self.assertEqual(a.caption(), "Disconnect", a.console.messages(since))
            w.step(f"linked after {len(server.log(r'p2p_connect', 0))} connect request(s)")
            b.wait_caption("Disconnect")

            w.step("A routes its channel 1 to B's channel 3: the audio under loss")
            origin = a.device.source(1)
            for attempt in range(3):
                a.route("Alpha", "Bravo", [(1, 3)], "Interpolation")
                try:
                    b.device.wait_plays(3, origin, 10)
                    break
                except TimeoutError:
                    if attempt == 2:
                        raise
                    w.step("the route's request to B was lost: Clear Route, Set Route again")
                    a.clear_route()
            state = check_audio(b.device, 3, origin, window=2.0, limits=LOSSY)
            self.assertEqual(state["from"], a.router.wan_ip)
            w.step(f"B's channel 3: {state['packetsReceived']} blocks, "
                   f"{state['sequenceGaps']} gaps, {state['underruns']} underruns")


if __name__ == "__main__":
    testbed.main()
