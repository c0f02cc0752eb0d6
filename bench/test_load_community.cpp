// The load programs' closed community against the server's own members: the members file they
// write is the one the server reads, what their sites prove the server takes, and the server's
// proofs are what they check. Memory only (a members file in a fresh directory), no sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/stat.h>

#include <filesystem>
#include <vector>

#include "bench/load_support.h"
#include "common/platform/secure_random.h"
#include "common/wire/packet.h"
#include "server/member_proofs.h"

namespace brisel::bench {
namespace {

const std::vector<std::string> kNames{"load0000", "load0001", "load0002"};

struct Bed {
    Bed() : dir(makeTempDir("brisel-community-test-")) {
        writeMembersFile(dir + "/" + kMembersFileName, community.membersFileText());
        loaded = members.load(std::filesystem::path(dir) / kMembersFileName);
    }
    ~Bed() { removeTree(dir); }
    BasicPacket keepAlive(std::size_t site) const {
        return build(Opcode::KeepAlive, 0, loadSiteRecord(kNames[site]));
    }
    MemberProofs::Opened atServer(Bytes datagram, std::size_t site) {
        return members.open(datagram, siteAddressNet(site), 4000, realTimeUs());
    }

    std::string dir;
    Community community{kNames};
    MemberProofs members;
    MemberProofs::LoadResult loaded = MemberProofs::LoadResult::Open;
};

TEST(LoadCommunity, TheServerReadsItsMembersFileWithEveryName) {
    Bed bed;
    ASSERT_EQ(bed.loaded, MemberProofs::LoadResult::Closed);
    std::vector<std::string> names;
    for (const MemberProofs::MemberState& m : bed.members.members()) {
        EXPECT_FALSE(m.revoked);
        names.push_back(m.name.str());
    }
    EXPECT_EQ(names, kNames);
    struct stat st{};
    ASSERT_EQ(::stat((bed.dir + "/" + kMembersFileName).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(LoadCommunity, TheServerTakesWhatASiteProvesAndNothingElse) {
    Bed bed;
    std::vector<std::uint8_t> buffer(kBasicPacketSize + kProofSize);
    // Every datagram proven anew: each one is taken, with its body, again and again.
    for (int round = 0; round < 3; ++round) {
        for (std::size_t site = 0; site < kNames.size(); ++site) {
            const BasicPacket body = bed.keepAlive(site);
            const MemberProofs::Opened opened =
                bed.atServer(bed.community.prove(site, body, buffer), site);
            ASSERT_EQ(opened.verdict, ProofVerdict::Proven) << "site " << site;
            EXPECT_TRUE(std::equal(opened.body.begin(), opened.body.end(), body.begin(), body.end()));
        }
    }
    struct Case {
        const char* what;
        std::size_t prover;  // whose proof the datagram of site 0 carries
        bool wrongly;
    };
    for (const Case& c : {Case{"a stranger's tag", 0, true}, Case{"another member's tag", 1, false}}) {
        const BasicPacket body = bed.keepAlive(0);
        const Bytes d = c.wrongly ? bed.community.proveWrongly(c.prover, body, buffer)
                                  : bed.community.prove(c.prover, body, buffer);
        EXPECT_EQ(bed.atServer(d, 0).verdict, ProofVerdict::Unknown) << c.what;
    }
}

TEST(LoadCommunity, ASiteTakesOnlyTheServersProofForIt) {
    Bed bed;
    std::vector<std::uint8_t> buffer(kBasicPacketSize + kProofSize);
    for (std::size_t site = 0; site < kNames.size(); ++site) {
        ASSERT_EQ(bed.atServer(bed.community.prove(site, bed.keepAlive(site), buffer), site).verdict,
                  ProofVerdict::Proven);
    }
    const BasicPacket answer = build(Opcode::LoginAccepted, 0, loadSiteRecord(kNames[1]));
    std::vector<std::uint8_t> proven(answer.size() + kProofSize);
    ASSERT_EQ(bed.members.prove({siteAddressNet(1), 4000}, answer, proven), proven.size());

    const std::optional<Bytes> body = bed.community.opened(1, proven);
    ASSERT_TRUE(body);
    EXPECT_TRUE(std::equal(body->begin(), body->end(), answer.begin(), answer.end()));
    EXPECT_FALSE(bed.community.opened(0, proven)) << "proven for another site";
    EXPECT_FALSE(bed.community.opened(kNames.size(), proven)) << "no such site";
    std::vector<std::uint8_t> flipped = proven;
    flipped[10] ^= 1;
    EXPECT_FALSE(bed.community.opened(1, flipped));

    // As received: the site is the address it came to, and all of it must have been kept.
    Incoming in;
    in.localNet = siteAddressNet(1);
    in.length = proven.size();
    in.kept = proven;
    EXPECT_TRUE(bed.community.opened(in));
    in.localNet = siteAddressNet(2);
    EXPECT_FALSE(bed.community.opened(in)) << "to another site";
    in.localNet = siteAddressNet(1);
    in.length = proven.size() + 100;
    EXPECT_FALSE(bed.community.opened(in)) << "cut short by the slot";
}

}  // namespace
}  // namespace brisel::bench
