// Generated sequences of whole-view updates around the path limit (a view
// path of 1023 bytes at most), walked from random seeds instead of cases
// written one by one.
//
// The view has two or three load rules: /alpha/src and /alpha/dst, each
// holding a chain of directories of 250-byte names that ends near the
// limit, and on odd seeds /beta/docs. Each step of a seed now and then
// hijacks a file the last update loaded, with the user's bytes; changes
// the server (directories renamed so that their own path or their files'
// paths land just below, at or just past the limit, renamed back or to a
// third name, moved within and across the rules of their VOB, removed; files and
// directories added, some with names at the limit; new versions of
// files); and runs an Update: plain, forced, with a write of its commit
// failing (EIO or ENOSPC at a random write transaction), or with its
// stream cut (and, half the time, the agent killed: either the scopes left
// as an agent killed in that update leaves them, or every write of the
// database failing from a random write transaction of the update on, so
// that its files hold what had committed; then the database started again
// as the next agent's start does).
//
// After every update the view is compared with what the server's model says
// it must hold, computed here from the model alone: every name of a rule's
// tree whose path fits, files with the server's bytes (a hijacked file
// with the user's, marked hijacked; a server's rename of a directory takes
// the user's files below it along), and nothing past the limit in a
// listing, a lookup or a read. An update answers "Succeeded" only when the
// view is so and nothing is past the limit; a failing one names every name
// past the limit and every path where the view differs (an update whose
// commit or stream was made to fail may differ without naming it, the next
// one may not). No reply advises a Restore, the database's tables keep
// their invariants and no directory of it lies below itself. The user's
// hijacked files are never removed by the server, nor the directories that
// hold them: what the view keeps of those is another walk's.
//
// The damage walks, which share this walk's fixture, are damage_walk_test.cpp's.
//
// Every step is printed as it runs: a failing seed replays alone with
//   KORVID_UPDATE_WALK_SEED=S <build>/tests/sync_update_walk_tests
//       --gtest_filter='Seeds/PathWalk.*/0'
// CI runs a few fixed seeds of each generator. A longer run, one command:
//   scripts/update-walk-long [SEEDS] [BUILD_DIR]
// (seeds 1..SEEDS of every generator, the damage walks' too, one process a
// seed).
// KORVID_UPDATE_WALK_REACH=N fails a write or kills the agent anywhere in
// an update's first N write transactions instead of its first few.
#include "update_walk_fixture.h"

namespace {

using namespace update_walk_test;

class PathWalk : public UpdateWalk {};

TEST_P(PathWalk, EveryUpdateLeavesTheServersViewOrNamesWhatDiffers)
{
    walk_paths(16);
}

// The same walk with its faults anywhere in an update's first 40 write
// transactions (KORVID_UPDATE_WALK_REACH=40 when unset): the stops between
// two rules' ends and at the view's number. Replay one with
//   KORVID_UPDATE_WALK_SEED=S <build>/tests/sync_update_walk_tests
//       --gtest_filter='FarSeeds/PathWalkFar.*/0'
class PathWalkFar : public UpdateWalk {
protected:
    void SetUp() override
    {
        UpdateWalk::SetUp();
        if (fault_reach() == 0)
            reach_ = 40;
    }
};

TEST_P(PathWalkFar, EveryUpdateLeavesTheServersViewOrNamesWhatDiffers)
{
    walk_paths(16);
}

// The same walk as a hostile operator runs it: the agent killed in most
// updates (KORVID_UPDATE_WALK_KILLS=80 when unset) anywhere in their first
// 40 write transactions, and its starts after a kill killed again, in the
// reload of the database or the settling, twice in a row at most. Replay
// one with
//   KORVID_UPDATE_WALK_SEED=S <build>/tests/sync_update_walk_tests
//       --gtest_filter='KillSeeds/PathWalkKills.*/0'
class PathWalkKills : public UpdateWalk {
protected:
    void SetUp() override
    {
        UpdateWalk::SetUp();
        if (fault_reach() == 0)
            reach_ = 40;
        if (kill_share() < 0)
            kills_ = 80;
    }
};

TEST_P(PathWalkKills, EveryUpdateLeavesTheServersViewOrNamesWhatDiffers)
{
    walk_paths(16);
}

// The same walk widened: the server also renames, moves and removes files,
// the user's hijacked ones too (the user's bytes stay at their path); its
// first step adds files at the limit exactly and a byte past it; a directory
// moves into another rule between an update's two passes (that update may
// end behind the server, but "Succeeded" only with every directory's
// entries; the last update leaves no difference at all); a
// SetConfigSpec now and then drops a load rule, adds one back or is refused;
// half the updates fail a write at each of their first 40 write
// transactions in turn over the seeds, the others run with listings,
// lookups and reads of the view on a second thread (what they find past the
// limit fails the CI seeds, and a seed given in the environment only with
// KORVID_UPDATE_WALK_STRICT_READERS=1, as the long run sets it). Replay one with
//   KORVID_UPDATE_WALK_SEED=S <build>/tests/sync_update_walk_tests
//       --gtest_filter='WideSeeds/WideWalk.*/0'
class WideWalk : public UpdateWalk {
protected:
    void SetUp() override
    {
        wide_ = true;
        UpdateWalk::SetUp();
    }
};

TEST_P(WideWalk, EveryUpdateLeavesTheServersViewOrNamesWhatDiffers)
{
    walk_paths(16);
}

// The seeds CI walks: each ends as the server's model says today, so a
// change that breaks what they walk fails here. The long run
// (scripts/update-walk-long) walks the rest.
INSTANTIATE_TEST_SUITE_P(Seeds, PathWalk, ::testing::Values(1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 11u, 13u, 16u, 23u, 24u, 27u, 34u, 41u, 42u, 46u, 47u, 51u, 54u, 55u, 63u, 69u, 70u, 73u, 77u, 93u, 103u, 110u, 120u, 154u, 177u, 180u, 235u, 281u, 350u, 375u, 492u, 566u, 737u, 808u, 810u, 1066u, 1378u, 1499u, 1600u, 1625u));
INSTANTIATE_TEST_SUITE_P(KillSeeds, PathWalkKills, ::testing::Values(18u, 53u, 65u, 113u, 172u, 199u, 212u, 431u));
INSTANTIATE_TEST_SUITE_P(WideSeeds, WideWalk, ::testing::Values(1u, 2u, 3u, 4u, 5u, 6u, 7u, 10u, 11u, 17u, 21u, 59u, 72u, 97u, 147u));
INSTANTIATE_TEST_SUITE_P(FarSeeds, PathWalkFar, ::testing::Values(5u, 43u, 128u, 139u, 196u, 269u, 296u));

} // namespace
