#include "odfs/tarn_agent/TNAgent_View.h"

#include "odfs/tarn_agent/TNAgent_Status.h"
#include "odfs/tarn_agent/TraceScope.h"

namespace {
// Every path the view writes uses '/'; input may use either separator.
const char kSep = '/';
} // namespace

TNAgent_View::TNAgent_View(const std::string &storage) : storage_(storage), uuid_(TBS_UUID_NULL)
{
    set_paths();
}

TNAgent_View *TNAgent_View::open_storage(const std::string &storage)
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_View", "ctor-viewstorage");
    return new TNAgent_View(storage);
}

TNAgent_View *TNAgent_View::create_new(const std::string &storage, const std::string &cache_dir,
                                       const std::string &uuid_text, const std::string &server_tag,
                                       const std::string &text_mode, const std::string &view_type,
                                       int preserve_vob_mtime)
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_View", "ctor-list");
    TNAgent_View *v = new TNAgent_View(storage);
    v->cache_dir_ = cache_dir;
    v->server_tag_ = server_tag;
    v->text_mode_ = text_mode;
    v->view_type_ = view_type;
    v->preserve_vob_mtime_ = preserve_vob_mtime ? 1 : 0;
    v->cache_size_ = 4194304;
    v->set_view_uuid(uuid_text);
    return v;
}

TNAgent_View::TNAgent_View(const TNAgent_View &other)
    : storage_(other.storage_), cache_dir_(other.cache_dir_), server_tag_(other.server_tag_),
      text_mode_(other.text_mode_), uuid_text_(other.uuid_text_), uuid_(other.uuid_),
      view_type_(other.view_type_), preserve_vob_mtime_(other.preserve_vob_mtime_),
      cache_size_(other.cache_size_)
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_View", "ctor-copy");
    set_paths();
}

TNAgent_View &TNAgent_View::operator=(const TNAgent_View &other)
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_View", "operator=");
    if (this != &other) {
        storage_ = other.storage_;
        cache_dir_ = other.cache_dir_;
        server_tag_ = other.server_tag_;
        text_mode_ = other.text_mode_;
        uuid_text_ = other.uuid_text_;
        uuid_ = other.uuid_;
        view_type_ = other.view_type_;
        preserve_vob_mtime_ = other.preserve_vob_mtime_;
        cache_size_ = other.cache_size_;
        set_paths();
    }
    return *this;
}

TNAgent_View::~TNAgent_View() = default;

void TNAgent_View::set_paths()
{
    lock_path_ = storage_ + kSep + ".pid";
    metadata_path_ = storage_ + kSep + ".tarn";
    ipc_path_ = storage_ + kSep + ".tipc";
}

int TNAgent_View::set_view_uuid(const std::string &text)
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_View", "set_view_uuid");
    uuid_text_ = text;
    tbs_uuid_t u;
    if (tbs_str_to_uuid(text.c_str(), &u) != 0) {
        ts.trace(1, "Invalid view UUID %s", text.c_str());
        return TNA_E_VIEW_INVALID;
    }
    uuid_ = u;
    return 0;
}
