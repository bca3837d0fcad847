// Evaluation: plain lists by names and by SIDs (the resolved view), SID
// lists by client and by whole credentials, and the decision trace.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "acl_support.h"
#include "ks/credutl_client.h"
#include "ks/ks_rpc_auth.h"
#include "ks/ks_rpc_msg.h"
#include "tbs/tbs_acl_eval.h"

using namespace tbs_acl_test;

namespace {

// A client of either credential form: names (the product's own record)
// or SIDs (an ONC call with the SID flavour).
struct Client {
    // The client member and the parameter block hold pointers to other members of the same object.
    // A Client must therefore stay where it was built: a copy would still point into the first
    // one.
    credutl_auth_quorvel_t names{};
    ks_svc_req req{};
    ks_authsid_parms parms{};
    char machname[64] = "corp/host";
    // There is room for four listed groups, and the constructor fills one slot per name in
    // group_names, so a caller in the SID form passes at most four.
    unsigned char user[NT_SID_MAX_BYTES], group[NT_SID_MAX_BYTES], groups[4][NT_SID_MAX_BYTES];
    void *group_ptrs[4];
    credutl_client_t client{};

    // With sid_form false the account names go into the product's record as they are. With true
    // they are looked up and passed as raw NT SIDs in an ONC request. Either way client ends up
    // with the matching family and a pointer to the filled record.
    Client(bool sid_form, const char *user_name, const char *group_name, std::vector<const char *> group_names,
           const char *domain = "corp")
    {
        if (!sid_form) {
            names.kind = 1;
            std::snprintf(names.domain, sizeof names.domain, "%s", domain);
            std::snprintf(names.host, sizeof names.host, "host");
            // The record keeps these pointers, so the strings must outlive the Client. The casts
            // only satisfy its char * fields; the tests pass literals, which must not be written
            // to.
            names.creds.user = const_cast<char *>(user_name);
            names.creds.group = const_cast<char *>(group_name);
            names.creds.ngroups = int(group_names.size());
            for (size_t i = 0; i < group_names.size(); i++)
                names.creds.groups[i] = const_cast<char *>(group_names[i]);
            // The arrays that hold the SIDs are left unset in this form.
            client = {CREDUTL_AUTH_FAMILY_QUORVEL, &names};
            return;
        }
        // This is the one place where the SID form carries the client's domain, which the test of
        // Domain entries relies on.
        std::snprintf(machname, sizeof machname, "%s/host", domain);
        raw(user_name, user);
        raw(group_name, group);
        for (size_t i = 0; i < group_names.size(); i++) {
            raw(group_names[i], groups[i]);
            group_ptrs[i] = groups[i];
        }
        parms.as_machname = machname;
        parms.as_user = user;
        parms.as_group = group;
        parms.as_ngroups = u_int(group_names.size());
        parms.as_groups = group_ptrs;
        req.rq_cred.oa_flavor = KS_AUTH_SID;
        req.rq_clntcred = &parms;
        client = {CREDUTL_AUTH_FAMILY_ONC, &req};
    }
    static void raw(const char *qualified, unsigned char *out)
    {
        // Only the part after the backslash is looked up: "CORP\\alice" gives "alice". The input
        // must contain a backslash, because the result of strchr is used unchecked.
        credutl_sid_t s = sid(std::strchr(qualified, '\\') + 1);
        credutl_sid_to_nt_sid(&s, NT_SID_MAX_BYTES, out);
    }
};

// Keeps one list in two forms, acl_ by names and sacl_ by SIDs. plain() builds both from the same
// text, ask() puts one question to them in three ways, and TearDown releases the last pair.
class AclEval : public AclTest {
protected:
    void TearDown() override
    {
        imsg_set_trace_verbosity(0);
        imsg_set_trace_subsys(nullptr);
        tbs_acl_free(&acl_);
        tbs_sid_acl_free(&sacl_);
        AclTest::TearDown();
    }
    void plain(std::vector<std::pair<const char *, uint32_t>> entries)
    {
        // A test may call this several times, so the list of the previous call goes first. An
        // ASSERT that fails in this helper leaves only the helper, and the test itself goes on.
        tbs_acl_free(&acl_);
        ASSERT_EQ(0, tbs_acl_create(&acl_));
        for (auto &e : entries) {
            tbs_acl_id_t id;
            ASSERT_EQ(0, tbs_acl_utl_id_from_str(e.first, &id));
            ASSERT_EQ(0, tbs_acl_set_entry(acl_, &id, e.second)) << e.first;
            tbs_acl_free_id(&id);
        }
        // The same list in SID form (Domain entries kept by hand).
        tbs_sid_acl_free(&sacl_);
        ASSERT_EQ(0, tbs_sid_acl_create(&sacl_));
        for (auto &e : entries) {
            if (std::strncmp(e.first, "Domain:", 7) == 0) {
                // The text after the 7 characters of "Domain:" becomes the domain. The entry is
                // stored so that the SID evaluator has one to pass over.
                SidId d(TBS_ACL_ID_KIND_DOMAIN, CREDUTL_SID_NOBODY, e.first + 7);
                ASSERT_EQ(0, tbs_sid_acl_set_entry(sacl_, &d.id, e.second));
                continue;
            }
            tbs_sid_acl_id_t id;
            // For an account such as ghost the two lists differ on purpose: the plain list keeps
            // the name, and the SID list has no entry for it.
            if (tbs_sid_acl_utl_id_from_str(e.first, &id) != 0)
                continue; // accounts that do not exist have no SID entry
            ASSERT_EQ(0, tbs_sid_acl_set_entry(sacl_, &id, e.second)) << e.first;
            tbs_sid_acl_free_id(&id);
        }
    }
    // Answers of the plain evaluator by names and by SIDs, and of the SID
    // evaluator: "ggd" for granted, granted, denied.
    std::string ask(const char *user, const char *group, std::vector<const char *> groups, uint32_t requested,
                    bool is_owner = false, bool in_owner_group = false, const credutl_sid_t *owner_user = nullptr,
                    const credutl_sid_t *owner_group = nullptr)
    {
        std::string out;
        for (bool sid_form : {false, true}) {
            Client c(sid_form, user, group, groups);
            // Starting at -1 lets an answer that was never stored show as '?' and not pass for a
            // denial.
            int granted = -1;
            // Ownership reaches the plain evaluator as two flags, while the SID evaluator below
            // compares the owner SIDs itself. A caller must pass both in agreement to expect three
            // equal letters.
            EXPECT_EQ(0, tbs_acl_check_permission(acl_, requested, &c.client, is_owner, in_owner_group, &granted));
            out += granted == 1 ? 'g' : granted == 0 ? 'd' : '?';
        }
        Client c(true, user, group, groups);
        int granted = -1;
        EXPECT_EQ(0, tbs_sid_acl_check_permission(sacl_, requested, &c.client, owner_user, owner_group, &granted));
        out += granted == 1 ? 'g' : granted == 0 ? 'd' : '?';
        return out;
    }
    tbs_acl_h_t acl_ = nullptr;
    tbs_sid_acl_h_t sacl_ = nullptr;
};

TEST_F(AclEval, BitsAddUpAcrossEntries)
{
    plain({{"Everyone:", 0x1}, {"User:CORP\\alice", 0x2}});
    // Neither entry covers 0x3 alone: 0x1 comes from Everyone and 0x2 from alice's own entry.
    EXPECT_EQ("ggg", ask("CORP\\alice", "CORP\\dev", {}, 0x3));
    EXPECT_EQ("ggg", ask("CORP\\bob", "CORP\\dev", {}, 0x1));
    // Level 2 must give the details of a denial, while the grant further down must leave them out
    // at this level.
    imsg_set_trace_verbosity(2);
    imsg_set_trace_subsys("tbs_acl");
    capture_.clear();
    // bob has only the 0x1 of Everyone, so 0x2 is both what he asks for and what is missing.
    EXPECT_EQ("ddd", ask("CORP\\bob", "CORP\\dev", {"CORP\\ops"}, 0x2));
    std::string t = capture_.text();
    EXPECT_NE(std::string::npos, t.find("ACL permission is NOT granted.")) << t;
    EXPECT_NE(std::string::npos, t.find("Missing:   0x00000002.")) << t;
    EXPECT_NE(std::string::npos, t.find("Requested: 0x00000002.")) << t;
    EXPECT_NE(std::string::npos, t.find("Allowed:   0x00000001.")) << t;
    EXPECT_NE(std::string::npos, t.find("Client: corp CORP\\bob,CORP\\dev,CORP\\ops\n")) << t;
    EXPECT_NE(std::string::npos, t.find("Client: <<no domain>> ")) << t; // the SID evaluator
    // The denial above has left "Missing" in the capture, so it is emptied before checking that a
    // grant does not write it.
    capture_.clear();
    EXPECT_EQ("ggg", ask("CORP\\alice", "CORP\\dev", {}, 0x3));
    EXPECT_EQ(std::string::npos, capture_.text().find("Missing")) << "a grant details only at level 3";
}

TEST_F(AclEval, OwnerAndGroupEntries)
{
    plain({{"Owner-User:", 0x4}, {"Owner-Group:", 0x8}, {"Group:CORP\\ops", 0x10}});
    credutl_sid_t alice = sid("alice"), ops = sid("ops");
    EXPECT_EQ("ggg", ask("CORP\\alice", "CORP\\dev", {}, 0x4, true, false, &alice));
    // The same user without ownership gets nothing from Owner-User: the entry counts only when the
    // caller states who owns the object.
    EXPECT_EQ("ddd", ask("CORP\\alice", "CORP\\dev", {}, 0x4, false, false, nullptr));
    EXPECT_EQ("ddd", ask("CORP\\bob", "CORP\\dev", {}, 0x4, false, false, &alice));
    // The group ops is only a listed group of bob, which is enough to match the owning group. The
    // 0x8 can come from Owner-Group alone, as the entry for ops itself gives 0x10.
    EXPECT_EQ("ggg", ask("CORP\\bob", "CORP\\dev", {"CORP\\ops"}, 0x8, false, true, nullptr, &ops));
    EXPECT_EQ("ggg", ask("CORP\\bob", "CORP\\ops", {}, 0x10)); // the primary group
    EXPECT_EQ("ggg", ask("CORP\\bob", "CORP\\dev", {"CORP\\ops"}, 0x10)); // a listed group
    EXPECT_EQ("ddd", ask("CORP\\bob", "CORP\\dev", {}, 0x10));
}

TEST_F(AclEval, UnknownAccountsMatchNothing)
{
    plain({{"User:CORP\\ghost", 0x1}, {"Everyone:", 0x2}});
    // An entry whose account cannot be found must not make the whole evaluation fail: the 0x2 of
    // Everyone still counts.
    EXPECT_EQ("ggg", ask("CORP\\alice", "CORP\\dev", {}, 0x2));
    EXPECT_EQ("ddd", ask("CORP\\alice", "CORP\\dev", {}, 0x1));
}

TEST_F(AclEval, DomainEntriesCountOnlyForPlainLists)
{
    plain({{"Domain:CORP", 0x10}});
    // The plain evaluator matches "CORP" with "corp" in both credential forms. The SID evaluator
    // denies although its list holds the entry.
    EXPECT_EQ("ggd", ask("CORP\\alice", "CORP\\dev", {}, 0x10)); // client domain "corp"
}

TEST_F(AclEval, EmptyRequests)
{
    plain({});
    // A request for no bits is granted by the plain evaluator even on an empty list. The SID
    // evaluator wants at least one entry that applies to the client, so its letter turns to 'g'
    // only with Everyone below.
    EXPECT_EQ("ggd", ask("CORP\\alice", "CORP\\dev", {}, 0));
    plain({{"User:CORP\\bob", 0x1}});
    EXPECT_EQ("ggd", ask("CORP\\alice", "CORP\\dev", {}, 0)); // no entry applies to alice
    plain({{"Everyone:", 0x1}});
    EXPECT_EQ("ggg", ask("CORP\\alice", "CORP\\dev", {}, 0));
}

TEST_F(AclEval, ResolvedViewLivesUntilTheListChanges)
{
    plain({{"User:CORP\\alice", 0x2}});
    // Both clients are the same user, so a difference in the cached view can come only from the
    // form of the credentials.
    Client names(false, "CORP\\alice", "CORP\\dev", {}), sids(true, "CORP\\alice", "CORP\\dev", {});
    int granted = 0;
    ASSERT_EQ(0, tbs_acl_check_permission(acl_, 0x2, &names.client, 0, 0, &granted));
    EXPECT_EQ(nullptr, acl_->sid_view); // name evaluations do not build it
    ASSERT_EQ(0, tbs_acl_check_permission(acl_, 0x2, &sids.client, 0, 0, &granted));
    ASSERT_NE(nullptr, acl_->sid_view);
    // The view keeps the position of the entry, and holds the account's SID in place of its name.
    EXPECT_TRUE(same(acl_->sid_view->info->entries[0].id.sid, sid("alice")));
    tbs_acl_h_t copy = nullptr;
    ASSERT_EQ(0, tbs_acl_copy(acl_, &copy));
    EXPECT_NE(nullptr, copy->sid_view);
    tbs_acl_free(&copy);
    Id bob(TBS_ACL_ID_KIND_USER, "CORP", "bob");
    // The view was resolved before bob was added and would not know him, so a change to the list
    // must drop it. The next evaluation by SIDs can then build a new one.
    ASSERT_EQ(0, tbs_acl_set_entry(acl_, &bob, 0x4));
    EXPECT_EQ(nullptr, acl_->sid_view);
}

} // namespace
