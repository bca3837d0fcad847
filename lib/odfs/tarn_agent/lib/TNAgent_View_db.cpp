#include "odfs/tarn_agent/TNAgent_View_db.h"

#include <atomic>
#include <cerrno>
#include <unistd.h>

#include "odfs/tarn_agent/TNAgent_Util.h"
#include "odfs/tarn_agent/TraceScope.h"
#include "tbs/tbs_status.h"

namespace {

int stand_in_start(TNAgent_View_db *db)
{
    if (db->enter_storage() != 0) {
        // Saved first, because the calls below may overwrite errno before it is turned into a
        // status.
        const int err = errno;
        db->set_message(TNAgent_Util::own_file_refusal(db->storage(), err));
        return tbs_errno2status(err);
    }
    return 0;
}

int stand_in_close(TNAgent_View_db *)
{
    return 0;
}

int stand_in_create_vns_view(TNAgent_View_db *, const tbs_uuid_t *, unsigned)
{
    return 0;
}

int stand_in_get_gn(TNAgent_View_db *, unsigned *gn)
{
    *gn = 0;
    return 0;
}

const TNAgent_View_db_Hooks stand_ins = {stand_in_start, stand_in_close, stand_in_create_vns_view,
                                         stand_in_get_gn, nullptr};
std::atomic<const TNAgent_View_db_Hooks *> g_hooks{&stand_ins};

const TNAgent_View_db_Hooks *hooks()
{
    return g_hooks.load(std::memory_order_acquire);
}

} // namespace

void tna_set_view_db_hooks(const TNAgent_View_db_Hooks *h)
{
    g_hooks.store(h != nullptr ? h : &stand_ins, std::memory_order_release);
}

std::string tna_view_db_write_refusal()
{
    const TNAgent_View_db_Hooks *h = hooks();
    return h->write_refusal != nullptr ? h->write_refusal() : std::string();
}

TNAgent_View_db::TNAgent_View_db(const std::string &storage, const std::string &uuid_text)
    : storage_(storage), uuid_text_(uuid_text)
{
}

TNAgent_View_db::~TNAgent_View_db() = default;

int TNAgent_View_db::enter_storage() const
{
    if (!storage_held_)
        return chdir(storage_.c_str());
    // A held directory without a valid descriptor fails with EBADF instead of falling back to the
    // path, which could name a different directory.
    if (!storage_dir_.valid()) {
        errno = EBADF;
        return -1;
    }
    return fchdir(storage_dir_.get());
}

int TNAgent_View_db::start_db()
{
    TraceScope ts(TNA_SUBSYS_DB, "TNAgent_View_db", "start_db");
    return hooks()->start_db(this);
}

int TNAgent_View_db::close_db()
{
    TraceScope ts(TNA_SUBSYS_DB, "TNAgent_View_db", "close_db");
    return hooks()->close_db(this);
}

int TNAgent_View_db::create_vns_view(const tbs_uuid_t &uuid, unsigned gn)
{
    return hooks()->create_vns_view(this, &uuid, gn);
}

int TNAgent_View_db::get_vns_view_gn(unsigned *gn)
{
    return hooks()->get_vns_view_gn(this, gn);
}
