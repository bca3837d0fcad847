// A view database holding a small VOB name space, built through the one-call
// wrappers as view synchronisation builds it:
//
//   root (dir version, default scope)
//   +- "src"   directory version of element src_elem_   (default scope)
//   |  +- "a.c"  version of element a_elem_              (scope2_)
//   |  +- "b.c"  version of element b_elem_              (default scope)
//   |  +- "lnk"  symbolic link to "a.c"                  (scope2_)
//   +- "a_hard" the same version as src/a.c (a hard link, default scope)
//
// scope2_ is a second load-rule scope named "/vob/src". Every test's end runs
// the invariant checker over the tables. Link tnadb, tnadb_fake_ns.cpp and
// tnadb_vns_checker.
#ifndef TNADB_VNS_FIXTURE_H
#define TNADB_VNS_FIXTURE_H

#include <cstring>
#include <string>

#include "odfs/tnadb/tarn_db_vns.h"
#include "odfs/tnadb/tnadb_schema.h"
#include "odfs/tnadb/tnagent_orla_db.h"
#include "odfs/tnadb/tnagent_orla_utls.h"
#include "tnadb_fake_ns.h"
#include "tnadb_fixture.h"
#include "vns_checker.h"

namespace tnadbtest {

// Distinct oids: n in the first word, a fixed node byte so none is null.
inline tbs_oid_t vns_oid(uint32_t n)
{
    tbs_oid_t o;
    std::memset(&o, 0, sizeof o);
    o.time_low = n;
    o.node[0] = 0x5A;
    return o;
}

inline tbs_fstat_db_t vns_attrs(uint32_t type, uint32_t mode = 0644)
{
    tbs_fstat_db_t f{};
    f.type = type;
    f.mode = mode;
    f.nlink = 1;
    f.usid = CREDUTL_SID_DONTCARE;
    f.gsid = CREDUTL_SID_DONTCARE;
    f.size = 100;
    f.mtime = {2000, 0};
    return f;
}

class VnsTest : public ViewDbTest {
protected:
    // Oids of the fixture's objects.
    enum : uint32_t {
        ROOT_ELEM = 1, ROOT_VER, SRC_ELEM, SRC_VER, A_ELEM, A_VER, B_ELEM, B_VER, LNK, SCOPE2,
        FIRST_FREE_OID = 100 // tests take their own oids from here
    };

    void SetUp() override
    {
        ViewDbTest::SetUp();
        create();
        reset_fake();
        ASSERT_EQ(tarn_db_create_def_scope(), 0);
        ASSERT_EQ(tarn_db_get_def_scope_gn(&def_gn_), 0);
        std::memset(&vob_uuid_, 0, sizeof vob_uuid_);
        vob_uuid_.time_low = 0xB0B;
        // The VOB's database id is its handle (bit 31 set).
        ASSERT_EQ(tna_db_trans_start(1), 0);
        ASSERT_EQ(tna_db_vob_create(&vob_uuid_, ":", &vob_), 0);
        ASSERT_EQ(tna_db_trans_end(1), 0);
        ASSERT_NE(vob_ & TNA_DB_DBID_BIT, 0u);
        vob_dba_ = vob_ & ~TNA_DB_DBID_BIT;

        scope2_ = vns_oid(SCOPE2);
        ASSERT_EQ(tarn_db_create_lr_scope(&scope2_, 1, "/vob/src"), 0);
        ASSERT_EQ(tarn_db_get_lr_scope_gn(&scope2_, &scope2_gn_), 0);

        root_elem_ = elem(ROOT_ELEM, 2);
        src_elem_ = elem(SRC_ELEM, 2);
        a_elem_ = elem(A_ELEM, 5);
        b_elem_ = elem(B_ELEM, 5);

        tbs_oid_t rv = vns_oid(ROOT_VER), re = vns_oid(ROOT_ELEM);
        tbs_fstat_db_t dir = vns_attrs(TBS_FTYPE_DIR, 0755);
        ASSERT_EQ(tarn_db_create_root_dir(vob_, &rv, &re, &time_, &dir, nullptr, def_gn_, 0, &root_), 0);
        src_ = version(root_, SRC_VER, SRC_ELEM, 3, "src", nullptr, def_gn_);
        a_ = version(src_, A_VER, A_ELEM, 6, "a.c", &scope2_, scope2_gn_);
        b_ = version(src_, B_VER, B_ELEM, 6, "b.c", nullptr, def_gn_);
        tbs_oid_t lo = vns_oid(LNK);
        tbs_fstat_db_t lf = vns_attrs(TBS_FTYPE_LNK);
        ASSERT_EQ(tarn_db_create_slink(vob_, src_, &lo, &time_, "lnk", "a.c", &lf, &scope2_, scope2_gn_, &lnk_,
                                       nullptr),
                  0);
        ASSERT_EQ(version(root_, A_VER, A_ELEM, 6, "a_hard", nullptr, def_gn_), a_);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_NE(root_, 0u);
        ASSERT_NE(lnk_, 0u);
    }
    void TearDown() override
    {
        if (db_state[0] != '\0') {
            EXPECT_EQ(vns_check_invariants(), "");
        }
        reset_fake();
        ViewDbTest::TearDown();
    }

    // An element of meta-type mtype (2 directory, 5 file); its node id.
    uint32_t elem(uint32_t oid, vob_mtype_t mtype)
    {
        tbs_oid_t o = vns_oid(oid);
        tbs_fstat_db_t f = vns_attrs(mtype == 2 ? TBS_FTYPE_DIR : TBS_FTYPE_REG);
        uint32_t id = 0;
        EXPECT_EQ(tarn_db_create_vns_elem(vob_, &o, &time_, &f, mtype, 0, &id), 0);
        return id;
    }
    // A version (6) or directory version (3) named name in parent; its node
    // id (0 on failure, which the expectation reports).
    uint32_t version(uint32_t parent, uint32_t ver, uint32_t elem_oid, vob_mtype_t mtype, const char *name,
                     const tbs_oid_t *scope, uint32_t gn, int load_kind = 0)
    {
        tbs_oid_t v = vns_oid(ver), e = vns_oid(elem_oid);
        tbs_fstat_db_t f = vns_attrs(mtype == 3 ? TBS_FTYPE_DIR : TBS_FTYPE_REG);
        uint32_t id = 0;
        EXPECT_EQ(tarn_db_create_version(vob_, parent, &v, &e, mtype, &time_, name, &f, scope, gn, load_kind, &id,
                                         nullptr, nullptr),
                  0)
            << name;
        return id;
    }

    tbs_uuid_t vob_uuid_{};
    uint32_t vob_dba_ = 0; // VOB record address
    uint32_t vob_ = 0;     // VOB handle (bit 31 set)
    uint32_t def_gn_ = 0, scope2_gn_ = 0;
    tbs_oid_t scope2_{};
    ks_timeval_t time_{3000, 0};
    uint32_t root_elem_ = 0, src_elem_ = 0, a_elem_ = 0, b_elem_ = 0;
    uint32_t root_ = 0, src_ = 0, a_ = 0, b_ = 0, lnk_ = 0;
};

} // namespace tnadbtest

#endif
