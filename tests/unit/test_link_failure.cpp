// Why a direct link failed, in plain words, and whether the relay is offered: one row per case
// of router kinds, path tried, peer heard or not, peer listed or not, and the relay's state.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "client/link_failure.h"

namespace brisel {
namespace {

// One row of the table: the facts handed to explainLinkFailure() and what must come out. The text
// is checked by pieces, so a row pins only the wording that sets its case apart from its
// neighbours.
struct Case {
    const char* what;
    LinkFailureFacts facts;
    std::vector<std::string> says;     // pieces the text must hold
    // Guards against a neighbouring explanation being chosen or added; for example, the row with
    // only the peer's router changing ports must not say "Both".
    std::vector<std::string> notSays;  // pieces it must not hold
    bool relayOffered;
};

// The defaults describe a listed peer that was not heard, whose router kind is not known and whose
// relay has not answered, so a row spells out only what differs from that.
LinkFailureFacts facts(LinkPath path, NatKind own, std::optional<NatKind> peer = std::nullopt,
                       bool heard = false, bool listed = true,
                       RelayAnswer relay = RelayAnswer::Unknown) {
    // The struct takes listed before heard, the reverse of this function's parameters. Both are
    // bool, so swapping them would still compile and quietly test the wrong case.
    return LinkFailureFacts{"Bravo", path, own, peer, listed, heard, relay};
}

// The closing words of the text whenever the relay is offered. Rows list it under says when they
// expect the offer, and the refused row lists it under notSays.
constexpr const char* kRelay = "routes with Bravo will use the server's relay.";

TEST(LinkFailure, EachCaseIsSaidInPlainWordsWithTheRelayOffer) {
    // The rows also fix which fact wins. Symmetric and Sequential both count as a new port per
    // destination, while PortChanged and NewPortUnsure do not. An unlisted peer outranks the
    // router kinds: with Symmetric on both sides the text speaks of the server's list and never of
    // a relay. A refused relay keeps the router explanation and replaces only the offer, and a
    // granted one reads the same as an unknown one.
    const Case cases[] = {
        {"both routers change their port for every destination",
         facts(LinkPath::Public, NatKind::Symmetric, NatKind::Sequential),
         {"Both routers, this site's and Bravo's, change their port for every destination",
          kRelay},
         {"lets in only"},
         true},
        {"this site's router changes ports, the peer's filters by port",
         facts(LinkPath::Public, NatKind::Symmetric, NatKind::PortKept),
         {"This site's router changes its port for every destination, and Bravo's router lets "
          "in only the ports it has sent to",
          kRelay},
         {},
         true},
        {"this site's router counts its ports, the peer's kind not known",
         facts(LinkPath::Public, NatKind::Sequential),
         {"This site's router changes its port for every destination", kRelay},
         {},
         true},
        {"the peer's router changes ports, this site's filters by port",
         facts(LinkPath::Public, NatKind::PortKept, NatKind::Symmetric),
         {"Bravo's router changes its port for every destination, and this site's router lets "
          "in only the ports it has sent to",
          kRelay},
         {"Both"},
         true},
        {"the peer never answered",
         facts(LinkPath::Public, NatKind::PortKept),
         {"Bravo never answered the probes: its router or firewall drops them, or it is offline",
          kRelay},
         {"not known"},
         true},
        {"the peer was heard but not answered",
         facts(LinkPath::Public, NatKind::PortKept, std::nullopt, true),
         {"Bravo was heard, but this site's answers did not get through to it", kRelay},
         {"never answered"},
         true},
        {"this site's kind is not known",
         facts(LinkPath::Public, NatKind::Unknown),
         {"Bravo never answered the probes, and how this site's router treats new destinations "
          "is not known yet",
          kRelay},
         {},
         true},
        {"a port that changed once is not a port per destination",
         facts(LinkPath::Public, NatKind::PortChanged, NatKind::NewPortUnsure),
         {"Bravo never answered the probes"},
         {"changes its port"},
         true},
        {"this site's port changed, per destination not seen yet",
         facts(LinkPath::Public, NatKind::NewPortUnsure),
         {"Bravo never answered the probes; this site's router gave the server's flow a new "
          "port and may give every destination one of its own",
          kRelay},
         {},
         true},
        {"the LAN path",
         facts(LinkPath::Lan, NatKind::None),
         {"Bravo did not answer on this LAN, also when asked through the server", kRelay},
         {},
         true},
        {"one carrier-grade NAT in front of both sites",
         facts(LinkPath::SharedPublicIp, NatKind::PortKept),
         {"Bravo is behind the same public address as this site (a carrier-grade NAT", kRelay},
         {},
         true},
        {"the peer left the server's list",
         facts(LinkPath::Public, NatKind::Symmetric, NatKind::Symmetric, false, false),
         {"Bravo is no longer in the server's list",
          "a route with Bravo waits until it is logged in again."},
         {"relay"},
         false},
        {"the relay refused the last route",
         facts(LinkPath::Public, NatKind::Symmetric, NatKind::Symmetric, false, true,
               RelayAnswer::Refused),
         {"Both routers", "the server's relay refused the last route (no relay port free)"},
         {kRelay},
         false},
        {"the relay granted the last route",
         facts(LinkPath::Public, NatKind::PortKept, std::nullopt, false, true,
               RelayAnswer::Granted),
         {kRelay},
         {},
         true},
    };
    for (const Case& c : cases) {
        // The result is checked in three ways: the full text by its pieces, the relayOffered flag
        // by itself, and why as the start of the text.
        const LinkFailureReason r = explainLinkFailure(c.facts);
        const std::string text = r.text();
        for (const std::string& piece : c.says) {
            // find() gives npos when a piece is missing, so the failure message adds the row's
            // name and the whole text to show what was said instead.
            EXPECT_NE(text.find(piece), std::string::npos) << c.what << ": " << text;
        }
        for (const std::string& piece : c.notSays) {
            EXPECT_EQ(text.find(piece), std::string::npos) << c.what << ": " << text;
        }
        // Checked apart from the wording, since the flag and the sentence could otherwise disagree
        // about the relay.
        EXPECT_EQ(r.relayOffered, c.relayOffered) << c.what;
        // Position 0 means the text opens with the cause; what happens to the routes comes after
        // it.
        EXPECT_EQ(text.find(r.why), 0u) << c.what;
    }
}

TEST(LinkFailure, TheTextIsOneSentence) {
    const LinkFailureReason r =
        explainLinkFailure(facts(LinkPath::Public, NatKind::Symmetric, NatKind::Symmetric));
    // The only comparison of a complete text: it pins what the pieces above leave open, namely the
    // semicolon that joins the cause to the relay offer and the single full stop at the end.
    EXPECT_EQ(r.text(),
              "Both routers, this site's and Bravo's, change their port for every destination, "
              "so the probes cannot meet; routes with Bravo will use the server's relay.");
}

}  // namespace
}  // namespace brisel
