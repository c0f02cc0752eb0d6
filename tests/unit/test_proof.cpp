// The proof a datagram of a closed community carries, the sealed link secret, the site key text,
// and the replay window, from tables of cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "common/platform/secure_random.h"
#include "common/wire/packet.h"
#include "common/wire/proof.h"
#include "common/wire/replay_window.h"

namespace brisel {
namespace {

Secret secretOf(std::uint8_t seed) {
    Secret s{};
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(seed + i);
    return s;
}

std::vector<std::uint8_t> proven(Bytes body, const Secret& key, std::uint64_t counter) {
    std::vector<std::uint8_t> out(body.begin(), body.end());
    out.resize(body.size() + kProofSize);
    writeProof(out, body.size(), key, counter);
    return out;
}

TEST(Proof, AProvenDatagramOpensToItsBodyAndCounterUnderItsKeyOnly) {
    PeerInfo alpha;
    alpha.name = SiteName("Alpha");
    const BasicPacket login = build(Opcode::Login, 0, alpha);
    const Secret key = purposeKey(secretOf(1), KeyPurpose::SiteToServer);
    const std::vector<std::uint8_t> datagram = proven(login, key, 0x0102030405060708ull);
    ASSERT_EQ(datagram.size(), login.size() + 24);
    // The counter is little-endian right after the body.
    EXPECT_EQ(datagram[120], 0x08);
    EXPECT_EQ(datagram[127], 0x01);
    // The fixed shape is the open community's, byte for byte.
    EXPECT_TRUE(std::equal(login.begin(), login.end(), datagram.begin()));
    EXPECT_EQ(check(datagram)->opcode, Opcode::Login);

    const auto opened = openProof(datagram, key);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->counter, 0x0102030405060708ull);
    EXPECT_TRUE(std::equal(opened->body.begin(), opened->body.end(), login.begin(),
                           login.end()));

    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        Secret key;
    };
    std::vector<Case> refused;
    refused.push_back({"another member's key", datagram,
                       purposeKey(secretOf(2), KeyPurpose::SiteToServer)});
    refused.push_back({"the same secret, the other direction", datagram,
                       purposeKey(secretOf(1), KeyPurpose::ServerToSite)});
    for (std::size_t at : {std::size_t{4}, std::size_t{35}, std::size_t{120}, std::size_t{143}}) {
        std::vector<std::uint8_t> flipped = datagram;
        flipped[at] ^= 0x01;
        refused.push_back({"a flipped byte", flipped, key});
    }
    refused.push_back({"no proof at all", std::vector<std::uint8_t>(login.begin(), login.end()),
                       key});
    refused.push_back({"cut short", std::vector<std::uint8_t>(datagram.begin(), datagram.end() - 1),
                       key});
    refused.push_back({"too short for a proof", std::vector<std::uint8_t>(23, 0), key});
    for (const Case& c : refused) EXPECT_FALSE(openProof(c.bytes, c.key)) << c.what;
}

TEST(Proof, EachPurposeHasItsOwnKey) {
    const Secret secret = secretOf(7);
    const std::vector<Secret> keys = {
        purposeKey(secret, KeyPurpose::SiteToServer), purposeKey(secret, KeyPurpose::ServerToSite),
        purposeKey(secret, KeyPurpose::Sealing), purposeKey(secret, KeyPurpose::Link)};
    for (std::size_t i = 0; i < keys.size(); ++i) {
        EXPECT_NE(keys[i], secret);
        for (std::size_t j = i + 1; j < keys.size(); ++j) EXPECT_NE(keys[i], keys[j]);
    }
    EXPECT_EQ(purposeKey(secret, KeyPurpose::Link), keys[3]);  // the same on both sides
}

TEST(Proof, ASealedSecretOpensUnderItsSealingKeyOnly) {
    const Secret link = randomSecret();
    const Secret sealing = purposeKey(secretOf(3), KeyPurpose::Sealing);
    const SealedSecret sealed = sealSecret(link, sealing, randomNonce());
    const auto opened = openSealedSecret(sealed, sealing);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, link);
    // The secret does not stand in the sealed bytes.
    EXPECT_EQ(std::search(sealed.begin(), sealed.end(), link.begin(), link.end()), sealed.end());
    EXPECT_FALSE(openSealedSecret(sealed, purposeKey(secretOf(4), KeyPurpose::Sealing)));
    SealedSecret flipped = sealed;
    flipped[40] ^= 0x80;
    EXPECT_FALSE(openSealedSecret(flipped, sealing));
    EXPECT_FALSE(openSealedSecret(Bytes(sealed.data(), sealed.size() - 1), sealing));
    // Two seals of one secret differ (a fresh nonce each).
    EXPECT_NE(sealSecret(link, sealing, randomNonce()), sealed);
}

// Secrets and nonces from the threads' batches: every one new, across batches and threads (a
// batch handed out twice, or a slot of it never filled, would repeat a value).
TEST(BatchedRandom, EverySecretAndNonceIsNewAcrossBatchesAndThreads) {
    constexpr int kThreads = 4;
    constexpr int kEach = 100;  // three batches and some
    std::vector<std::vector<Secret>> secrets(kThreads);
    std::vector<std::vector<SealNonce>> nonces(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                secrets[t].push_back(batchedSecret());
                nonces[t].push_back(batchedNonce());
            }
        });
    }
    for (std::thread& t : threads) t.join();
    std::set<Secret> allSecrets;
    std::set<SealNonce> allNonces;
    for (int t = 0; t < kThreads; ++t) {
        allSecrets.insert(secrets[t].begin(), secrets[t].end());
        allNonces.insert(nonces[t].begin(), nonces[t].end());
    }
    EXPECT_EQ(allSecrets.size(), std::size_t{kThreads * kEach});
    EXPECT_EQ(allNonces.size(), std::size_t{kThreads * kEach});
    EXPECT_EQ(allSecrets.count(Secret{}), 0u);
}

TEST(SiteKeyText, RoundTripsAndRefusesWhatIsNotAKey) {
    SiteKey key{SiteName("Studio B - Main"), secretOf(9)};
    const std::string text = siteKeyText(key);
    EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                     "0123456789-_"),
              std::string::npos);
    for (const std::string& written : {text, "  " + text + "\n", text + "\r\n"}) {
        const auto read = parseSiteKey(written);
        ASSERT_TRUE(read) << written;
        EXPECT_EQ(read->name, key.name);
        EXPECT_EQ(read->secret, key.secret);
    }
    const SiteKey longest{SiteName(std::string(31, 'n')), secretOf(1)};
    EXPECT_EQ(parseSiteKey(siteKeyText(longest))->name, longest.name);

    const std::string nameless = siteKeyText(SiteKey{SiteName(""), secretOf(1)});
    for (const std::string& bad :
         {std::string(), std::string("   "), nameless, text.substr(0, 40), text + "=",
          text.substr(0, 10) + "*" + text.substr(11), text + " " + text}) {
        EXPECT_FALSE(parseSiteKey(bad)) << bad;
    }
}

TEST(ProofCounter, GrowsWhenTheClockStandsOrGoesBack) {
    ProofCounter counter;
    EXPECT_EQ(counter.next(1'000), 1'000u);
    EXPECT_EQ(counter.next(1'000), 1'001u);
    EXPECT_EQ(counter.next(500), 1'002u);  // set back: one more than the last
    EXPECT_EQ(counter.next(5'000), 5'000u);
    EXPECT_GT(counter.next(), 5'000u);      // the real clock is far ahead
}

TEST(ReplayWindow, TakesEachCounterOnceFromATable) {
    using V = ReplayWindow::Verdict;
    constexpr std::uint64_t kNow = 1'800'000'000'000'000ull;  // microseconds, in 2027
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    struct Step {
        std::uint64_t counter;
        std::uint64_t nowUs;
        V verdict;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"in order", {{kNow, kNow, V::Taken}, {kNow + 1, kNow, V::Taken}, {kNow + 9, kNow, V::Taken}}},
        {"again", {{kNow, kNow, V::Taken}, {kNow, kNow, V::Replayed}}},
        {"a reordered one, once",
         {{kNow + 10, kNow, V::Taken}, {kNow + 20, kNow, V::Taken}, {kNow + 15, kNow, V::Taken},
          {kNow + 15, kNow, V::Replayed}}},
        {"older than the first", {{kNow, kNow, V::Taken}, {kNow - 1, kNow, V::TooOld}}},
        {"first one a minute and more old",
         {{kNow - kProofFreshnessUs - 1, kNow, V::Stale}, {kNow - kProofFreshnessUs, kNow, V::Taken}}},
        {"first one from the future", {{kNow + kProofFreshnessUs + 1, kNow, V::Stale}}},
        {"the receiver's clock jumps an hour after the first",
         {{kNow, kNow, V::Taken}, {kNow + 5, kNow + 3'600'000'000ull, V::Taken},
          {kNow + 6, kNow - 3'600'000'000ull, V::Taken}}},
        {"the sender's clock went back: its counter goes on from the last",
         {{kNow, kNow, V::Taken}, {kNow + 1, kNow - 3'600'000'000ull, V::Taken}}},
        {"zero is never a counter", {{0, 0, V::TooOld}}},
        {"a counter that wraps to zero after the last", {{kMax, kMax, V::Taken}, {0, kMax, V::TooOld}}},
        {"a counter that wraps to a low value", {{kMax - 1, kMax, V::Taken}, {5, kMax, V::TooOld}}},
    };
    for (const Case& c : cases) {
        ReplayWindow window;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            EXPECT_EQ(window.take(s.counter, s.nowUs), s.verdict) << c.what << ", step " << i;
        }
    }
}

TEST(ReplayWindow, ACounterThatLeftTheKeptOnesIsRefusedAndNothingBelowItIsTaken) {
    constexpr std::uint64_t kNow = 1'800'000'000'000'000ull;
    ReplayWindow window;
    // Every second counter: the gaps could still come (reordered) while they are kept.
    for (std::uint64_t i = 0; i < ReplayWindow::kKept; ++i) {
        ASSERT_EQ(window.take(kNow + 2 * i, kNow), ReplayWindow::Verdict::Taken) << i;
    }
    EXPECT_EQ(window.take(kNow + 1, kNow), ReplayWindow::Verdict::Taken);  // a gap, still kept
    // One more pushes the lowest out: it and the gaps below it are refused from now on.
    ASSERT_EQ(window.take(kNow + 1'000, kNow), ReplayWindow::Verdict::Taken);
    EXPECT_EQ(window.take(kNow, kNow), ReplayWindow::Verdict::TooOld);
    EXPECT_EQ(window.take(kNow + 1, kNow), ReplayWindow::Verdict::TooOld);
    EXPECT_EQ(window.take(kNow + 2, kNow), ReplayWindow::Verdict::Replayed);
    EXPECT_EQ(window.take(kNow + 3, kNow), ReplayWindow::Verdict::Taken);
}

// The window against the plainest statement of its rule (keep the highest kKept counters taken;
// the highest one let go is the floor), over counters that mostly grow, with reordering, repeats
// and gaps of every size: the two agree on every verdict.
TEST(ReplayWindow, AgreesWithThePlainRuleOverReorderedAndRepeatedCounters) {
    constexpr std::uint64_t kNow = 1'800'000'000'000'000ull;
    struct Plain {
        std::set<std::uint64_t> kept;
        std::uint64_t floor = 0;
        ReplayWindow::Verdict take(std::uint64_t counter) {
            using V = ReplayWindow::Verdict;
            if (kept.empty()) {
                floor = counter - 1;
                kept.insert(counter);
                return V::Taken;
            }
            if (counter <= floor) return V::TooOld;
            if (kept.count(counter) != 0) return V::Replayed;
            kept.insert(counter);
            if (kept.size() > ReplayWindow::kKept) {
                floor = *kept.begin();
                kept.erase(kept.begin());
            }
            return V::Taken;
        }
    };
    std::mt19937_64 random(20261220);
    for (int run = 0; run < 200; ++run) {
        ReplayWindow window;
        Plain plain;
        std::uint64_t next = kNow;
        std::vector<std::uint64_t> sent;
        // How far apart the counters lie (a sender's clock: one microsecond to a few hundred).
        const std::uint64_t spread = std::uint64_t{1} << (run % 9);
        for (int i = 0; i < 600; ++i) {
            std::uint64_t counter = 0;
            switch (random() % 8) {
                case 0: {  // one sent before, again
                    const std::uint64_t back = std::min<std::uint64_t>(sent.size(), spread * 16);
                    counter = back == 0 ? next : sent[sent.size() - 1 - random() % back];
                    break;
                }
                case 1:  // one held back (reordered), from among the kept ones or below them
                    counter = next - random() % (spread * 200);
                    break;
                default:  // the next one
                    next += 1 + random() % (spread * 3);
                    counter = next;
                    break;
            }
            sent.push_back(counter);
            ASSERT_EQ(window.take(counter, kNow), plain.take(counter))
                << "run " << run << ", step " << i;
        }
    }
}

}  // namespace
}  // namespace brisel
